// Introselect under the total order.
#include "quorb_stats/select.hpp"

#include <bit>
#include <cstdint>
#include <utility>

#include "quorb_base/total_order.hpp"

namespace quorb_stats {
namespace {

using quorb_base::total_order_key;

// Comparing total-order keys gives NaNs and signed zeros one fixed place, so partitioning never
// meets an unordered pair.
inline bool less(float a, float b) noexcept {
  return total_order_key(a) < total_order_key(b);
}

// Sorts the half-open range [lo, hi) in place.
void insertion_sort(float* v, std::size_t lo, std::size_t hi) noexcept {
  for (std::size_t i = lo + 1; i < hi; ++i) {
    float x = v[i];
    std::size_t j = i;
    for (; j > lo && less(x, v[j - 1]); --j) v[j] = v[j - 1];
    v[j] = x;
  }
}

// Declared ahead because median_of_medians and select_range call each other.
void select_range(float* v, std::size_t lo, std::size_t hi, std::size_t k) noexcept;

// Median of medians of groups of five in [lo, hi): linear, guarantees a 30/70 split.
float median_of_medians(float* v, std::size_t lo, std::size_t hi) noexcept {
  std::size_t groups = 0;
  for (std::size_t g = lo; g < hi; g += 5) {
    std::size_t end = g + 5 < hi ? g + 5 : hi;
    insertion_sort(v, g, end);
    // Each group's median is swapped into the growing prefix [lo, lo + groups); a short last group
    // of 3 uses its element at offset 1.
    std::swap(v[lo + groups], v[g + (end - g) / 2]);
    ++groups;
  }
  std::size_t mid = lo + groups / 2;
  // Selecting inside that prefix puts the median of the medians at `mid`.
  select_range(v, lo, lo + groups, mid);
  return v[mid];
}

float median_of_three(float a, float b, float c) noexcept {
  if (less(b, a)) std::swap(a, b);
  if (less(c, b)) std::swap(b, c);
  if (less(b, a)) std::swap(a, b);
  return b;
}

void select_range(float* v, std::size_t lo, std::size_t hi, std::size_t k) noexcept {
  // Example: 1000 elements give bit_width 10, so 20 median-of-three rounds run before every
  // further round uses median_of_medians.
  int budget = 2 * std::bit_width(hi - lo);
  while (hi - lo > 16) {
    float pivot = budget-- > 0 ? median_of_three(v[lo], v[lo + (hi - lo) / 2], v[hi - 1])
                               : median_of_medians(v, lo, hi);
    const auto pk = total_order_key(pivot);
    // Three-way partition: [lo, lt) < pivot, [lt, gt) == pivot, [gt, hi) > pivot.
    std::size_t lt = lo, i = lo, gt = hi;
    while (i < gt) {
      const auto key = total_order_key(v[i]);
      if (key < pk) {
        std::swap(v[lt++], v[i++]);
      } else if (key > pk) {
        // i does not advance here, because the key swapped in from gt - 1 has not been examined
        // yet.
        std::swap(v[i], v[--gt]);
      } else {
        ++i;
      }
    }
    // k in [lt, gt) already holds a value equal to the pivot, so selection stops.
    if (k < lt) {
      hi = lt;
    } else if (k >= gt) {
      lo = gt;
    } else {
      return;
    }
  }
  // Ranges of 16 or fewer are sorted outright, which also places position k.
  insertion_sort(v, lo, hi);
}

}  // namespace

void select_nth(std::span<float> values, std::size_t k) noexcept {
  // An out-of-range k, including any k on an empty span, leaves the values unchanged.
  if (k >= values.size()) return;
  select_range(values.data(), 0, values.size(), k);
}

}  // namespace quorb_stats
