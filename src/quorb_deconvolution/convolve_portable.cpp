// Portable row and column pass kernels of the separable convolver: they define the result.
#include <algorithm>

#include "quorb_deconvolution/internal/convolve.hpp"

namespace quorb_deconvolution::internal {

void convolve_row_portable(const float* src, float* dst, const float* kernel, std::size_t k,
                           const std::size_t* x_indices, std::size_t width) {
  const std::size_t r = k / 2;
  if (2 * r >= width) {
    for (std::size_t x = 0; x < width; ++x) dst[x] = convolve_at(src, kernel, k, x_indices + x * k);
    return;
  }
  for (std::size_t x = 0; x < r; ++x) dst[x] = convolve_at(src, kernel, k, x_indices + x * k);
  for (std::size_t x = r; x < width - r; ++x) {
    const float* s = src + (x - r);
    float acc = -0.0f;
    for (std::size_t t = 0; t < k; ++t) acc += kernel[t] * s[t];
    dst[x] = acc;
  }
  for (std::size_t x = width - r; x < width; ++x)
    dst[x] = convolve_at(src, kernel, k, x_indices + x * k);
}

void convolve_columns_portable(const float* scratch, float* dst, const float* kernel, std::size_t k,
                               const std::size_t* y_indices, std::size_t width) {
  // Blocks of columns, tap by tap: every output still adds its products in tap order.
  constexpr std::size_t kBlock = 256;
  for (std::size_t x0 = 0; x0 < width; x0 += kBlock) {
    const std::size_t n = std::min(kBlock, width - x0);
    float* out = dst + x0;
    std::fill(out, out + n, -0.0f);
    for (std::size_t t = 0; t < k; ++t) {
      const float w = kernel[t];
      const float* row = scratch + y_indices[t] * width + x0;
      for (std::size_t i = 0; i < n; ++i) out[i] += w * row[i];
    }
  }
}

}  // namespace quorb_deconvolution::internal
