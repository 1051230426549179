// AVX2 row and column pass kernels of the separable convolver: eight outputs per vector, the
// products rounded before each addition (no fused multiply-add), so the bits are the portable
// kernels'.
#include <immintrin.h>

#include "quorb_deconvolution/internal/convolve.hpp"

namespace quorb_deconvolution::internal {
namespace {

// Products and sums of one tap on one vector of outputs.
inline __m256 tap(__m256 acc, __m256 w, const float* at) {
  // A separate multiply and add, not a fused one, so each product is rounded exactly as in the
  // scalar `acc += w * s`.
  return _mm256_add_ps(acc, _mm256_mul_ps(w, _mm256_loadu_ps(at)));
}

// Interior columns [begin, end) of a row: src[x - r + t] read directly.
void row_interior(const float* src, float* dst, const float* kernel, std::size_t k, std::size_t r,
                  std::size_t begin, std::size_t end) {
  // Outputs are taken 32 at a time in four independent accumulators, then 8 at a time, then
  // singly. Each output still adds its taps in order t = 0..k-1, so this split does not change any
  // bits.
  std::size_t x = begin;
  for (; x + 32 <= end; x += 32) {
    // Reads reach x + 31 - r + (k - 1) = x + 31 + r. Since end <= width - r, every read stays
    // inside the row.
    const float* s = src + (x - r);
    // Starting at -0.0 makes the first addition exact for any product, because -0.0 + p = p,
    // including when p is +0.0 or -0.0.
    __m256 a0 = _mm256_set1_ps(-0.0f), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t t = 0; t < k; ++t) {
      const __m256 w = _mm256_set1_ps(kernel[t]);
      a0 = tap(a0, w, s + t);
      a1 = tap(a1, w, s + t + 8);
      a2 = tap(a2, w, s + t + 16);
      a3 = tap(a3, w, s + t + 24);
    }
    _mm256_storeu_ps(dst + x, a0);
    _mm256_storeu_ps(dst + x + 8, a1);
    _mm256_storeu_ps(dst + x + 16, a2);
    _mm256_storeu_ps(dst + x + 24, a3);
  }
  for (; x + 8 <= end; x += 8) {
    const float* s = src + (x - r);
    __m256 a = _mm256_set1_ps(-0.0f);
    for (std::size_t t = 0; t < k; ++t) a = tap(a, _mm256_set1_ps(kernel[t]), s + t);
    _mm256_storeu_ps(dst + x, a);
  }
  // The remaining fewer than eight columns are done by the same scalar sum.
  for (; x < end; ++x) {
    const float* s = src + (x - r);
    float acc = -0.0f;
    for (std::size_t t = 0; t < k; ++t) acc += kernel[t] * s[t];
    dst[x] = acc;
  }
}

}  // namespace

void convolve_row_avx2(const float* src, float* dst, const float* kernel, std::size_t k,
                       const std::size_t* x_indices, std::size_t width) {
  const std::size_t r = k / 2;
  // When the radius reaches half the width, no column has a full interior window, so every column
  // uses the mirrored table. For example, width 2 with k = 9 gives r = 4.
  if (2 * r >= width) {
    for (std::size_t x = 0; x < width; ++x) dst[x] = convolve_at(src, kernel, k, x_indices + x * k);
    return;
  }
  // The first and last r columns need mirrored indices; the columns between read src directly.
  for (std::size_t x = 0; x < r; ++x) dst[x] = convolve_at(src, kernel, k, x_indices + x * k);
  row_interior(src, dst, kernel, k, r, r, width - r);
  for (std::size_t x = width - r; x < width; ++x)
    dst[x] = convolve_at(src, kernel, k, x_indices + x * k);
}

void convolve_columns_avx2(const float* scratch, float* dst, const float* kernel, std::size_t k,
                           const std::size_t* y_indices, std::size_t width) {
  // `y_indices` holds this output row's k source-row numbers. Tap t reads row y_indices[t] for all
  // columns, in the same blocking and tap order as the row pass.
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256 a0 = _mm256_set1_ps(-0.0f), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t t = 0; t < k; ++t) {
      const __m256 w = _mm256_set1_ps(kernel[t]);
      const float* row = scratch + y_indices[t] * width + x;
      a0 = tap(a0, w, row);
      a1 = tap(a1, w, row + 8);
      a2 = tap(a2, w, row + 16);
      a3 = tap(a3, w, row + 24);
    }
    _mm256_storeu_ps(dst + x, a0);
    _mm256_storeu_ps(dst + x + 8, a1);
    _mm256_storeu_ps(dst + x + 16, a2);
    _mm256_storeu_ps(dst + x + 24, a3);
  }
  for (; x + 8 <= width; x += 8) {
    __m256 a = _mm256_set1_ps(-0.0f);
    for (std::size_t t = 0; t < k; ++t)
      a = tap(a, _mm256_set1_ps(kernel[t]), scratch + y_indices[t] * width + x);
    _mm256_storeu_ps(dst + x, a);
  }
  for (; x < width; ++x) {
    float acc = -0.0f;
    for (std::size_t t = 0; t < k; ++t) acc += kernel[t] * scratch[y_indices[t] * width + x];
    dst[x] = acc;
  }
}

}  // namespace quorb_deconvolution::internal
