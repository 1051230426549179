// The 3 x 3 median of the hot-pixel filter along a row of 16-bit samples, one portable and one
// AVX2 level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorb_base/simd.hpp"

namespace quorb_stars::internal {

/// out[x], for x < count: the median m of the 3 x 3 samples in columns x ... x + 2 of the rows
/// `above`, `row` and `below`, where the centre c = row[x + 1] differs from it by at least
/// `least` (|c - m| >= least), else c. Integer operations only: every level gives the same
/// samples.
using Median9Fn = void (*)(const std::uint16_t* above, const std::uint16_t* row,
                           const std::uint16_t* below, std::size_t count, std::uint16_t least,
                           std::uint16_t* out);

void median9_portable(const std::uint16_t* above, const std::uint16_t* row,
                      const std::uint16_t* below, std::size_t count, std::uint16_t least,
                      std::uint16_t* out);
void median9_avx2(const std::uint16_t* above, const std::uint16_t* row, const std::uint16_t* below,
                  std::size_t count, std::uint16_t least, std::uint16_t* out);

/// Every level of the kernel.
using Median9Table = quorb_base::KernelTable<Median9Fn, 2>;
[[nodiscard]] const Median9Table& median9_levels() noexcept;

/// The best level this processor runs, chosen on first use and kept.
[[nodiscard]] Median9Fn median9() noexcept;

}  // namespace quorb_stars::internal
