// The counting pass of float selection: keys under a lower pivot counted, keys between two
// pivots kept in order. Its levels for dispatch and tests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorb_base/simd.hpp"

namespace quorb_stats::internal {

/// What a pass reads as its keys (32-bit IEEE total-order keys).
enum class KeyKind : std::uint8_t {
  kValue,      ///< the keys of values[i]
  kDeviation,  ///< the keys of |values[i] - centre|, the difference rounded to single precision
  kStored,     ///< keys[i] as they stand
};

struct KeySource {
  KeyKind kind = KeyKind::kStored;
  const float* values = nullptr;
  float centre = 0.0f;
  const std::int32_t* keys = nullptr;
};

/// The outcome of a pass: how many keys lay below the bracket and how many within it, and the
/// smallest and largest of those within (lowest = INT32_MAX, highest = INT32_MIN when none).
struct KeepResult {
  std::size_t below = 0;
  std::size_t kept = 0;
  std::int32_t lowest = 0;
  std::int32_t highest = 0;

  friend bool operator==(const KeepResult&, const KeepResult&) = default;
};

/// Over keys 0 .. size - 1 of `source`: counts the keys below `lo` and writes the keys within
/// [lo, hi] to out[0 ..) in their order. `out` holds `size` keys and does not overlap the
/// source; requires lo <= hi.
using KeepBetweenFn = KeepResult (*)(const KeySource& source, std::size_t size, std::int32_t lo,
                                     std::int32_t hi, std::int32_t* out) noexcept;

KeepResult keep_between_portable(const KeySource& source, std::size_t size, std::int32_t lo,
                                 std::int32_t hi, std::int32_t* out) noexcept;
KeepResult keep_between_avx2(const KeySource& source, std::size_t size, std::int32_t lo,
                             std::int32_t hi, std::int32_t* out) noexcept;

using KeepBetweenTable = quorb_base::KernelTable<KeepBetweenFn, 2>;

/// Every level of the pass; each gives the portable version's counts and keys.
[[nodiscard]] const KeepBetweenTable& keep_between_levels() noexcept;
/// The level picked for this processor on first use and kept for the process.
[[nodiscard]] KeepBetweenFn keep_between_kernel() noexcept;

}  // namespace quorb_stats::internal
