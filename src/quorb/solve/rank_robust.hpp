// The rank-robust fallback search: quads of bright catalog stars tried against image star pairs
// of the hinted length, so that the image's brightness order matters little.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorb/catalog/star_catalog.hpp"
#include "quorb/detect.hpp"
#include "quorb/error.hpp"
#include "quorb/solve/records.hpp"
#include "quorb/solve/solution.hpp"

namespace quorb::solve {

/// Spatial hash of image star positions with 5-pixel cells and floored keys.
class ImageGrid {
 public:
  static constexpr double kCell = 5.0;
  using Key = std::pair<std::int64_t, std::int64_t>;

  void add(double x, double y);
  [[nodiscard]] const std::vector<std::pair<double, double>>& positions() const noexcept {
    return positions_;
  }
  /// True when some star lies within `radius` of (x, y).
  [[nodiscard]] bool hit(double x, double y, double radius) const;
  [[nodiscard]] static Key key(double x, double y) noexcept;

 private:
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return static_cast<std::size_t>(
          (static_cast<std::uint64_t>(k.first) * 0x9E3779B97F4A7C15ull) ^
          (static_cast<std::uint64_t>(k.second) * 0xC2B2AE3D27D4EB4Full));
    }
  };
  std::vector<std::pair<double, double>> positions_;
  std::unordered_map<Key, std::vector<std::uint32_t>, KeyHash> cells_;
};

/// One image star pair of the length table.
struct StarPair {
  float length = 0.0f;
  std::uint32_t first = 0;
  std::uint32_t second = 0;
};

/// Image-side tables of one star list, immutable after `build`.
struct RankRobustTables {
  /// Positions of the first min(count, 2500) stars.
  std::vector<std::pair<double, double>> points;
  /// Pairs of `points` longer than 8 pixels and at most the image diagonal, by length.
  std::vector<StarPair> pairs;
  /// Every star of the list.
  ImageGrid grid;

  [[nodiscard]] static RankRobustTables build(std::span<const detect::DetectedStar> stars,
                                              std::uint32_t width, std::uint32_t height);
};

/// Probe budget of one search.
inline constexpr std::uint64_t kProbeBudget = 200'000'000;

/// The fallback search from a hint; `tables` come from the same stars and size. A refined
/// solution is accepted only when it is beyond chance over the probes made so far times
/// `prior_trials`, the hypotheses the caller tried before this search.
[[nodiscard]] std::expected<Solution, Error> solve_rank_robust(
    std::span<const detect::DetectedStar> stars, const catalog::StarCatalog& catalog,
    const SolveHint& hint, std::uint32_t width, std::uint32_t height,
    const RankRobustTables& tables, double prior_trials = 1.0);

}  // namespace quorb::solve
