// The VNG kernels per processor level (bodies in vng_portable.cpp and vng_avx2.cpp), for the
// dispatcher and the all-levels test.
#pragma once

#include <cstddef>

#include "quorb_base/simd.hpp"
#include "quorb_stacking/demosaic.hpp"

namespace quorb_stacking::internal {

/// Interior pixels of rows first_row … first_row + rows − 1 (each inside 2 … h − 3); `out`
/// points at row first_row of the band.
using VngKernel = void (*)(const float* samples, std::size_t width, std::size_t height,
                           const image::VngTables& tables, std::size_t first_row, std::size_t rows,
                           float* out);

void vng_kernel_portable(const float* samples, std::size_t width, std::size_t height,
                         const image::VngTables& tables, std::size_t first_row, std::size_t rows,
                         float* out);
void vng_kernel_avx2(const float* samples, std::size_t width, std::size_t height,
                     const image::VngTables& tables, std::size_t first_row, std::size_t rows,
                     float* out);

/// One interior pixel (x, y); the portable kernel and the vector tails use it.
void vng_pixel(const float* samples, std::size_t width, const image::VngTables& tables,
               std::size_t x, std::size_t y, float* rgb);

using VngTable = quorb_base::KernelTable<VngKernel, 2>;

/// Every level of the kernel.
[[nodiscard]] const VngTable& vng_kernels() noexcept;
/// The level picked for this processor on first call and kept for the process.
[[nodiscard]] VngKernel vng_kernel() noexcept;

}  // namespace quorb_stacking::internal
