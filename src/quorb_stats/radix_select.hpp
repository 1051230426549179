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

/// Ranks k - 1 and k of `values` under the IEEE total order, from histograms of 16-bit digits
/// of the order-mapped bit patterns. `values` is only read (no copy of the input is made);
/// linear time, a few passes over the input. Requires k < values.size().
[[nodiscard]] AdjacentRanks radix_select_adjacent(std::span<const double> values, std::size_t k);

}  // namespace quorb_stats
