// Weighted k x k sums along a row of 64-bit samples: the inner loop of the detector's Gaussian
// noise reduction and structure-map smoothing, one portable and one AVX2 level.
#pragma once

#include <cstddef>

#include "quorb_base/simd.hpp"

namespace quorb_stars::internal {

/// out[i] = sum over a, b < k of w[a * k + b] * rows[a][i + b], for i < count. Every sum starts
/// at 0 and adds its products kernel row by kernel row, left to right, each a separate multiply
/// and add, so every level gives the bits of the plain scalar loop.
using KernelSumFn = void (*)(const double* const* rows, std::size_t k, const double* w,
                             std::size_t count, double* out);

void kernel_sum_portable(const double* const* rows, std::size_t k, const double* w,
                         std::size_t count, double* out);
void kernel_sum_avx2(const double* const* rows, std::size_t k, const double* w, std::size_t count,
                     double* out);

/// Every level of the kernel.
using KernelSumTable = quorb_base::KernelTable<KernelSumFn, 2>;
[[nodiscard]] const KernelSumTable& kernel_sum_levels() noexcept;

/// The best level this processor runs, chosen on first use and kept.
[[nodiscard]] KernelSumFn kernel_sum() noexcept;

}  // namespace quorb_stars::internal
