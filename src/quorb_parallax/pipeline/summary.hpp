// What scene preparation reports about one picture, as its video's summary shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorb_parallax::pipeline {

/// One depth plane actually lifted.
struct PlaneSummary {
  std::string name;
  std::string basis;
  std::optional<std::string> object;
  double distance_pc = 0.0;
  double coverage = 0.0;  ///< share of the image, a fraction
  bool dark = false;      ///< the plane carries a dust transmission
};

/// The counts and distances preparation finds.
struct Summary {
  std::string background_basis;
  std::vector<std::string> galaxies_lifted;
  std::vector<PlaneSummary> planes;
  std::uint64_t detected_stars = 0;
  std::uint64_t gaia_stars = 0;
  std::uint64_t hipparcos_stars = 0;
  std::uint64_t gaia_matches = 0;
  std::uint64_t with_distance = 0;
  double background_distance_pc = 0.0;
  std::pair<double, double> background_focus{0.0, 0.0};
  double unmatched_distance_pc = 0.0;
  std::uint64_t flying_stars = 0;
  /// Median and thickest transmission of the dust, when the scene has dust.
  std::optional<std::pair<float, float>> dust_transmission;
};

}  // namespace quorb_parallax::pipeline
