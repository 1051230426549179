// Which dark clouds and catalogued dark nebulae become depth planes in front of the focus
// object, under what names and at what distances.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "quorb_parallax/cloud/clouds.hpp"
#include "quorb_parallax/events.hpp"
#include "quorb_parallax/plane/region.hpp"

namespace quorb_parallax::pipeline {

/// A region waiting to become a depth plane.
struct PlaneToLift {
  std::string name;
  plane::Region region;
  std::string basis;
  std::optional<std::string> object;
  double distance_pc = 0.0;
  bool dark = false;
};

/// A catalogued dark nebula set aside for the dark-cloud planes.
struct DarkNebula {
  std::string name;
  plane::Region region;
  double distance_pc = 0.0;  ///< meaningful only with a basis
  std::optional<std::string> basis;
  bool focus_inside = false;
};

/// A Gaia star of the field with a distance: x, y in pixels, distance in parsecs.
using GaiaPoint = std::array<double, 3>;

/// The focus point in pixels and the distance of the object there, parsecs.
struct Focus {
  double x = 0.0;
  double y = 0.0;
  double distance_pc = 0.0;
};

/// The cloud planes first (largest cloud first), then the lone catalogued nebulae in input order.
[[nodiscard]] std::vector<PlaneToLift> cloud_planes(const cloud::Clouds* clouds,
                                                    std::vector<DarkNebula> dark_nebulae,
                                                    const std::vector<GaiaPoint>& stars,
                                                    const Focus& focus, const Reporter& reporter);

/// "A", "A and B", "A, B and C".
[[nodiscard]] std::string joined_names(const std::vector<std::string>& names);

}  // namespace quorb_parallax::pipeline
