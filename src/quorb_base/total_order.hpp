// The IEEE 754 totalOrder relation, shared by every float sort and selection.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>

namespace quorb_base {

/// Integer key whose signed order is the IEEE totalOrder of the float:
/// -NaN < -inf < negatives < -0 < +0 < positives < +inf < +NaN.
[[nodiscard]] constexpr std::int32_t total_order_key(float v) noexcept {
  auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

[[nodiscard]] constexpr std::int64_t total_order_key(double v) noexcept {
  auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

template <typename F>
[[nodiscard]] constexpr bool total_less(F a, F b) noexcept {
  return total_order_key(a) < total_order_key(b);
}

template <typename F>
[[nodiscard]] constexpr std::strong_ordering total_cmp(F a, F b) noexcept {
  return total_order_key(a) <=> total_order_key(b);
}

/// Comparator object for std::sort, std::stable_sort and friends.
struct TotalLess {
  template <typename F>
  constexpr bool operator()(F a, F b) const noexcept {
    return total_less(a, b);
  }
};

/// Descending comparator (largest first under the total order).
struct TotalGreater {
  template <typename F>
  constexpr bool operator()(F a, F b) const noexcept {
    return total_less(b, a);
  }
};

}  // namespace quorb_base
