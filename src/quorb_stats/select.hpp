// The one selection routine for single-precision values under the IEEE total order.
#pragma once

#include <cstddef>
#include <span>

namespace quorb_stats {

/// Reorders `values` so that position k holds what an ascending total-order sort would put there,
/// with nothing ranking above it before k and nothing ranking below it after k. Introspective
/// quickselect with a median-of-medians fallback: linear in the worst case, allocates nothing.
/// Requires k < values.size().
void select_nth(std::span<float> values, std::size_t k) noexcept;

}  // namespace quorb_stats
