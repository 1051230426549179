// The row and column pass kernels of the separable convolver per processor level (bodies in
// convolve_portable.cpp and convolve_avx2.cpp), for the dispatcher and the all-levels tests.
#pragma once

#include <cstddef>

#include "quorb_base/simd.hpp"

namespace quorb_deconvolution::internal {

/// One row: dst[x] = Σ_t kernel[t]·src[x_indices[x·k + t]] for x < width, each sum starting at
/// -0.0 and adding the rounded products in tap order. Where 2r < width the interior columns read
/// src[x - r + t] directly (the same values as the table).
using RowFn = void (*)(const float* src, float* dst, const float* kernel, std::size_t k,
                       const std::size_t* x_indices, std::size_t width);

/// One output row of the column pass: dst[x] = Σ_t kernel[t]·scratch[y_indices[t]·width + x],
/// with the summation order of RowFn; `y_indices` are the k table entries of the output row.
using ColumnFn = void (*)(const float* scratch, float* dst, const float* kernel, std::size_t k,
                          const std::size_t* y_indices, std::size_t width);

void convolve_row_portable(const float* src, float* dst, const float* kernel, std::size_t k,
                           const std::size_t* x_indices, std::size_t width);
void convolve_row_avx2(const float* src, float* dst, const float* kernel, std::size_t k,
                       const std::size_t* x_indices, std::size_t width);
void convolve_columns_portable(const float* scratch, float* dst, const float* kernel, std::size_t k,
                               const std::size_t* y_indices, std::size_t width);
void convolve_columns_avx2(const float* scratch, float* dst, const float* kernel, std::size_t k,
                           const std::size_t* y_indices, std::size_t width);

/// One output value through the table: the portable kernels and the vector tails use it.
inline float convolve_at(const float* src, const float* kernel, std::size_t k,
                         const std::size_t* indices) {
  float acc = -0.0f;
  for (std::size_t t = 0; t < k; ++t) acc += kernel[t] * src[indices[t]];
  return acc;
}

using RowTable = quorb_base::KernelTable<RowFn, 2>;
using ColumnTable = quorb_base::KernelTable<ColumnFn, 2>;

/// Every level of each kernel.
[[nodiscard]] const RowTable& row_kernels() noexcept;
[[nodiscard]] const ColumnTable& column_kernels() noexcept;

/// The pair of pass kernels a convolver runs.
struct PassKernels {
  RowFn row;
  ColumnFn columns;
};

/// The kernels of `level` (the highest version not above it).
[[nodiscard]] PassKernels pass_kernels(quorb_base::SimdLevel level) noexcept;
/// The kernels picked for this processor on first call and kept for the process.
[[nodiscard]] PassKernels best_pass_kernels() noexcept;

}  // namespace quorb_deconvolution::internal
