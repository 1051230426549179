// Saturating float-to-integer conversion: truncate towards zero, clamp to the range, NaN to 0.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace quorb_base {

/// The only sanctioned way to turn an unchecked float into an integer.
template <std::integral I, std::floating_point F>
[[nodiscard]] constexpr I saturating_cast(F v) noexcept {
  if (v != v) return I{0};
  constexpr auto lo = std::numeric_limits<I>::min();
  constexpr auto hi = std::numeric_limits<I>::max();
  // lo is a power of two (or 0) and so exact in F; hi + 1 is a power of two as well.
  if (v <= static_cast<F>(lo)) return lo;
  if (v >= static_cast<F>(hi) + F{1}) return hi;
  // Strictly inside (lo, hi + 1): truncation towards zero lands in range.
  return static_cast<I>(v);
}

}  // namespace quorb_base
