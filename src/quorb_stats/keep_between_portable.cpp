// Portable version of the counting pass; it defines the result of every other version.
#include <algorithm>
#include <cmath>
#include <limits>

#include "quorb_base/total_order.hpp"
#include "quorb_stats/internal/keep_between.hpp"

namespace quorb_stats::internal {
namespace {

// Branch-free: every key is written at the next free place and kept only when it lies between.
template <typename KeyOf>
KeepResult keep(KeyOf key_of, std::size_t size, std::int32_t lo, std::int32_t hi,
                std::int32_t* out) noexcept {
  // Width of the bracket as an unsigned count: key - lo, taken unsigned, is at most width exactly
  // when lo <= key <= hi. Example: lo = 3, hi = 10, key = 2 gives 0xFFFFFFFF > 7, so the key is
  // not kept.
  const std::uint32_t width = static_cast<std::uint32_t>(hi) - static_cast<std::uint32_t>(lo);
  std::size_t under = 0, kept = 0;
  std::int32_t lowest = std::numeric_limits<std::int32_t>::max();
  std::int32_t highest = std::numeric_limits<std::int32_t>::min();
  for (std::size_t i = 0; i < size; ++i) {
    const std::int32_t key = key_of(i);
    const bool between = static_cast<std::uint32_t>(key) - static_cast<std::uint32_t>(lo) <= width;
    under += key < lo ? 1 : 0;
    // Since kept <= i, the write stays within out[0 .. size); a key that is not between is
    // overwritten by the next write or left past `kept`.
    out[kept] = key;
    kept += between ? 1 : 0;
    // Starting at INT32_MAX and INT32_MIN, and feeding those bounds for keys outside, leaves them
    // unchanged when nothing is kept.
    lowest = std::min(lowest, between ? key : std::numeric_limits<std::int32_t>::max());
    highest = std::max(highest, between ? key : std::numeric_limits<std::int32_t>::min());
  }
  return {under, kept, lowest, highest};
}

}  // namespace

// `values` serves kValue and kDeviation; only kStored reads `keys`.
KeepResult keep_between_portable(const KeySource& source, std::size_t size, std::int32_t lo,
                                 std::int32_t hi, std::int32_t* out) noexcept {
  const float* values = source.values;
  switch (source.kind) {
    case KeyKind::kValue:
      return keep([values](std::size_t i) { return quorb_base::total_order_key(values[i]); }, size,
                  lo, hi, out);
    case KeyKind::kDeviation: {
      const float centre = source.centre;
      return keep(
          [values, centre](std::size_t i) {
            // The difference is rounded to float before fabs, so the keys are those of the
            // single-precision deviation.
            return quorb_base::total_order_key(std::fabs(values[i] - centre));
          },
          size, lo, hi, out);
    }
    // Breaking out sends kStored to the stored-keys pass after the switch.
    case KeyKind::kStored:
      break;
  }
  const std::int32_t* keys = source.keys;
  return keep([keys](std::size_t i) { return keys[i]; }, size, lo, hi, out);
}

}  // namespace quorb_stats::internal
