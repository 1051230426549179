// The float row kernel of star detection: excess over the tile background above a threshold.
#pragma once

#include <cstdint>

#include "quorb_base/simd.hpp"

namespace quorb::detect {

/// Writes one row of the excess plane. The row is walked in chunks of `tile_size` pixels, chunk i
/// using background[i] and noise[i]: d = v − background, excess = d when d > sigma · noise
/// (one float product per chunk), else 0.
using ThresholdRowFn = void (*)(const float* row, float* excess, std::uint32_t width,
                                std::uint32_t tile_size, const float* background,
                                const float* noise, float sigma);

void threshold_row_portable(const float* row, float* excess, std::uint32_t width,
                            std::uint32_t tile_size, const float* background, const float* noise,
                            float sigma) noexcept;
void threshold_row_avx2(const float* row, float* excess, std::uint32_t width,
                        std::uint32_t tile_size, const float* background, const float* noise,
                        float sigma) noexcept;

using ThresholdRowTable = quorb_base::KernelTable<ThresholdRowFn, 2>;

/// The versions of the kernel; every level gives the portable version's bits.
[[nodiscard]] const ThresholdRowTable& threshold_row_levels() noexcept;
/// The version picked for this processor on first call and kept for the process.
[[nodiscard]] ThresholdRowFn threshold_row_kernel() noexcept;

}  // namespace quorb::detect
