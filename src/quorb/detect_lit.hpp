// The lit mask of star extraction: one bit per pixel whose excess is above zero.
#pragma once

#include <cstdint>

#include "quorb_base/simd.hpp"

namespace quorb::detect {

/// Writes the (width + 63) / 64 words of one mask row: bit j of word i is set when
/// excess[64 i + j] > 0 (a NaN is not lit); the bits past the row's end are clear.
using LitRowFn = void (*)(const float* excess, std::uint32_t width, std::uint64_t* words);

void lit_row_portable(const float* excess, std::uint32_t width, std::uint64_t* words) noexcept;
void lit_row_avx2(const float* excess, std::uint32_t width, std::uint64_t* words) noexcept;
/// The 8-bit excess plane's row (portable only).
void lit_row_u8(const std::uint8_t* excess, std::uint32_t width, std::uint64_t* words) noexcept;

using LitRowTable = quorb_base::KernelTable<LitRowFn, 2>;

/// The versions of the kernel; every level gives the portable version's bits.
[[nodiscard]] const LitRowTable& lit_row_levels() noexcept;
/// The version picked for this processor on first call and kept for the process.
[[nodiscard]] LitRowFn lit_row_kernel() noexcept;

}  // namespace quorb::detect
