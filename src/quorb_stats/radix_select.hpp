// Selection of double-precision values by radix histograms of their total-order bit patterns.
#pragma once

#include <cstddef>
#include <span>

namespace quorb_stats {

/// The values of ranks k - 1 and k of an ascending IEEE total-order sort.
struct AdjacentRanks {
  double below = 0.0;  ///< rank k - 1; equal to `at` for k = 0
  double at = 0.0;     ///< rank k
};

/// Ranks k - 1 and k of `values` under the IEEE total order. Large inputs first try one pass
/// around two pivots from an evenly spaced sample (copying out only the keys between them);
/// otherwise histograms of 16-bit digits of the order-mapped bit patterns narrow the rank down
/// in a few passes. `values` is only read (no copy of the input is made); linear time.
/// Requires k < values.size().
[[nodiscard]] AdjacentRanks radix_select_adjacent(std::span<const double> values, std::size_t k);

}  // namespace quorb_stats
