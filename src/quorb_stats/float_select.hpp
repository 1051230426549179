// Exact selection of single-precision values under the IEEE total order, on 32-bit order keys,
// with scratch kept from call to call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorb_stats {

/// The values of ranks k - 1 and k of an ascending IEEE total-order sort.
struct AdjacentRanksF {
  float below = 0.0f;  ///< rank k - 1; equal to `at` for k = 0
  float at = 0.0f;     ///< rank k
};

/// Selection for many small lists in a row (the tiles of an image): the input is only read and
/// nothing is allocated once the scratch has grown to the longest list. One branch-free pass
/// counts the keys under a lower pivot and keeps the keys up to an upper one, the pivots taken
/// from an evenly spaced sample so that they bracket the wanted ranks (when the sample misses,
/// the bracket opens on that side); histograms across the span of the kept keys then narrow it
/// 64-fold a round, and a comparison selection finishes the few keys left. The results are
/// those of a full total-order sort, bit for bit.
class FloatSelector {
 public:
  /// Ranks k - 1 and k of `values`. Requires k < values.size().
  [[nodiscard]] AdjacentRanksF adjacent(std::span<const float> values, std::size_t k);
  /// Ranks k - 1 and k of the values |v - centre| (the difference rounded to single precision).
  /// Requires k < values.size().
  [[nodiscard]] AdjacentRanksF adjacent_deviation(std::span<const float> values, float centre,
                                                  std::size_t k);
  /// What `median_in_place` gives for a copy of `values`: the middle value, or the mean of the
  /// two middle values in single precision. None when empty.
  [[nodiscard]] std::optional<float> median(std::span<const float> values);
  /// What `robust_sigma_in_place` gives for a copy of `values`: 1.4826 × the median of
  /// |v - centre|. None when empty.
  [[nodiscard]] std::optional<float> robust_sigma(std::span<const float> values, float centre);

 private:
  std::vector<std::int32_t> keys_;
};

}  // namespace quorb_stats
