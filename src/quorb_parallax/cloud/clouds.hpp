// Dark clouds on the star-count dust grid: labelling, their soft pixel regions, and dating their
// dust by where Gaia star counts inside fall behind those in clear sky.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "quorb_parallax/plane/region.hpp"
#include "quorb_parallax/scene_types.hpp"

namespace quorb_parallax::cloud {

/// The clouds found on one dust grid; per-cell tables in the grid's row-major order.
struct Clouds {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  std::vector<std::size_t> labels;                ///< cloud index per cell, kNone for no cloud
  std::vector<std::array<std::size_t, 4>> cells;  ///< x0, y0, x1, y1 of each cell, half-open
  std::vector<bool> clear;                        ///< value at least 0.9
  std::vector<bool> core;                         ///< in the darker half of its cloud
  std::size_t width = 0;
  std::size_t height = 0;
  double cell = 1.0;
  std::size_t columns = 0;
  std::size_t rows = 0;
  std::size_t count = 0;

  /// Labels the 8-connected groups of cells at or below 0.7.
  [[nodiscard]] static Clouds find(const scene::Dust& dust);
  /// The cloud's smoothed indicator sampled onto its pixel box, trimmed; none when nothing
  /// reaches 0.01.
  [[nodiscard]] std::optional<plane::Region> region(std::size_t label) const;
};

/// Where the dust of a cloud lies by star counts, and its plausible range.
struct StarCountDistance {
  double distance_pc = 0.0;
  double low_pc = 0.0;
  double high_pc = 0.0;
  std::size_t in_front = 0;
};

/// The distance at which the stars inside the cloud fall behind the clear sky's counts, scaled
/// by `area_ratio` (clear-sky area over the cloud's); none when the counts do not decide.
[[nodiscard]] std::optional<StarCountDistance> counted_distance(std::span<const double> in_cloud,
                                                                std::span<const double> clear,
                                                                double area_ratio);

}  // namespace quorb_parallax::cloud
