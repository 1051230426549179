// The distance of the far field from the catalogued object at the focus point, and the
// catalogued galaxies worth lifting off the far field.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb/wcs.hpp"
#include "quorb_parallax/error.hpp"
#include "quorb_parallax/lift/extent.hpp"
#include "quorb_parallax/scene_options.hpp"

namespace quorb_parallax::pipeline {

/// The background distance proposed by the catalogued object around the focus point.
struct TargetDistance {
  std::string name;  ///< "primary (secondary)", or the primary name alone
  double distance_pc = 0.0;
  /// "given", "measured", "contained", "host-galaxy", "nearby-cloud" or "kind-default".
  std::string_view basis;
};

/// The distance of the most specific catalogued object holding the focus point (the smallest,
/// unless tiny), else of the nearest one within a twentieth of the diagonal; none without a
/// catalog, a distance file or a suitable object.
[[nodiscard]] std::expected<std::optional<TargetDistance>, Error> target_distance(
    const SceneOptions& options, const quorb::wcs::Wcs& wcs, std::uint32_t width,
    std::uint32_t height, const GivenDistances& given, std::pair<double, double> focus);

/// The catalogued galaxies to cut out of the far field, largest first (at most 200): at least
/// 4 pixels in semi-major radius, away from the focus point and from larger chosen galaxies.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, lift::Extent>>, Error>
galaxies_in_image(const SceneOptions& options, const quorb::wcs::Wcs& wcs, std::uint32_t width,
                  std::uint32_t height, std::pair<double, double> focus);

}  // namespace quorb_parallax::pipeline
