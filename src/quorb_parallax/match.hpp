// Pairing detected stars with catalogued stars of the field, and the fallback background
// distance from the matched stars near a focus point.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorb/wcs.hpp"
#include "quorb_parallax/field_stars.hpp"
#include "quorb_stars/peak_star_detection.hpp"

namespace quorb_parallax::scene {

/// A detected star with its catalogue distance, when one was found.
struct Star {
  double x = 0.0;
  double y = 0.0;
  std::optional<double> distance_pc;
  /// No catalogue partner gave a distance; stays set when preparation later fills in the
  /// distance of the stars without one.
  bool unmatched = false;
};

}  // namespace quorb_parallax::scene

namespace quorb_parallax::field {

/// Gaia indices hashed by 16-pixel cells of their projected positions.
class Grid {
 public:
  static constexpr double kCell = 16.0;

  /// Enters every position with finite coordinates, in index order.
  explicit Grid(std::span<const std::pair<double, double>> positions);

  /// The indices in the cells of the square covering the circle of `radius` around (x, y):
  /// rows upwards, columns left to right, each cell in stored order. Distances are not tested.
  template <typename Fn>
  void near(double x, double y, double radius, Fn&& fn) const;

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& k) const noexcept {
      return std::hash<std::int64_t>{}(k.first) * 0x9E3779B97F4A7C15ULL ^
             std::hash<std::int64_t>{}(k.second);
    }
  };
  [[nodiscard]] static std::pair<std::int64_t, std::int64_t> key(double x, double y) noexcept;
  [[nodiscard]] static std::int64_t reach(double radius) noexcept;

  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::vector<std::uint32_t>, KeyHash>
      cells_;
};

/// What matching found: one Star per detected star, in order, and the Gaia stars taken.
struct Matches {
  std::vector<scene::Star> stars;
  std::uint64_t gaia_matches = 0;
};

/// Gives each detected star the distance of its catalogue partner: the nearest free Gaia star
/// for a small star, the brightest for a large one (which a much brighter Hipparcos star may
/// override).
[[nodiscard]] Matches match_distances(
    std::span<const quorb_stars::peak_star_detection::PeakStar> detected,
    std::span<const GaiaDistance> gaia, std::span<const HipparcosStar> hipparcos,
    double scale_arcsec_px, const quorb::wcs::Wcs& wcs);

/// The median distance (upper for an even count) of the stars with a distance within a fifth of
/// the image diagonal of (x, y).
[[nodiscard]] std::optional<double> median_distance_near(std::span<const scene::Star> stars,
                                                         double width, double height, double x,
                                                         double y);

template <typename Fn>
void Grid::near(double x, double y, double radius, Fn&& fn) const {
  const std::int64_t r = reach(radius);
  const auto [cx, cy] = key(x, y);
  for (std::int64_t row = cy - r; row <= cy + r; ++row) {
    for (std::int64_t col = cx - r; col <= cx + r; ++col) {
      const auto it = cells_.find({col, row});
      if (it == cells_.end()) continue;
      for (const std::uint32_t i : it->second) fn(i);
    }
  }
}

}  // namespace quorb_parallax::field
