// The rank-robust fallback search: quads of bright catalog stars tried against image star pairs
// of the hinted length, so that the image's brightness order matters little.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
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
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // An occupied cell: its key and the newest of its stars (the others through next_).
  struct Slot {
    Key key;
    std::uint32_t head = kNone;
  };
  [[nodiscard]] static std::uint64_t hash(const Key& k) noexcept;
  [[nodiscard]] std::size_t slot_of(const Key& k, std::uint64_t h) const noexcept;
  void grow();
  void mark(const Key& k, std::uint64_t h) noexcept;

  std::vector<std::pair<double, double>> positions_;
  std::vector<std::uint32_t> next_;
  // Open addressing with linear probing, at most half full; capacity a power of two.
  std::vector<Slot> slots_;
  std::size_t occupied_ = 0;
  // Bitmaps of hash values whose clear bits mark cells known to be empty (32 values per slot)
  // and cells whose whole 3 x 3 neighbourhood is known to be empty (128 per slot), so most
  // probes of empty sky never touch the table.
  std::vector<std::uint64_t> bits_;
  std::vector<std::uint64_t> halo_;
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
