// Which catalogued nebulae of the picture become depth planes of their own, at what distance,
// on what evidence and over which pixels; catalogued dark nebulae are set aside for the
// dark-cloud planes.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorb/catalog/distances.hpp"
#include "quorb/wcs.hpp"
#include "quorb_parallax/error.hpp"
#include "quorb_parallax/light.hpp"
#include "quorb_parallax/pipeline/cloud_planes.hpp"
#include "quorb_parallax/scene_options.hpp"

namespace quorb_parallax::pipeline {

/// The glowing nebulae to lift and the dark nebulae for the dark-cloud planes, in the order
/// they were accepted.
struct CataloguedPlanes {
  std::vector<PlaneToLift> planes;
  std::vector<DarkNebula> dark;
};

/// The distance of a catalogued nebula and its basis text, from a distance entry; none when the
/// entry is not usable for it. `background_pc` is the background distance B.
[[nodiscard]] std::optional<std::pair<double, std::string>> entry_distance(
    const quorb::catalog::distances::DistanceRecord& entry, bool dark_nebula, double background_pc);

/// The catalogued nebulae of the picture that stand at a distance of their own. `far` is the
/// far field after the galaxies were lifted (only read); `focus` holds the focus point and B.
[[nodiscard]] std::expected<CataloguedPlanes, Error> catalogued_planes(const SceneOptions& options,
                                                                       const quorb::wcs::Wcs& wcs,
                                                                       const LightImage& far,
                                                                       const Focus& focus,
                                                                       const GivenDistances& given);

}  // namespace quorb_parallax::pipeline
