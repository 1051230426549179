// The AVX2 row kernels: four columns at a time, the same operations in the same order as the
// portable ones; the radial basis also uses FMA, for the squared distance only.
#include <immintrin.h>

#include <cmath>

#include "quorb_background/internal/kernel_math.hpp"
#include "quorb_background/internal/rows.hpp"

namespace quorb_background::internal {

// Each term is rounded as (coefficient·x^k), then ·v^(t−k), then added to the row, with no fused
// step. Four columns go through each operation, so every column matches the portable kernel bit
// for bit.
void polynomial_row_avx2(double* row, std::size_t width, const double* coefficients,
                         unsigned degree, const double* x_powers, double v) {
  // The sum starts at +0.0, as the portable version does.
  for (std::size_t i = 0; i < width; ++i) row[i] = 0.0;
  std::size_t j = 0;
  for (unsigned t = 0; t <= degree; ++t) {
    // k runs down from t to 0, so degree t visits x^t first and v^t last. j advances once per
    // term, so degree d uses (d + 1)(d + 2)/2 coefficients.
    for (unsigned k = t + 1; k-- > 0;) {
      const double pv = int_power(v, t - k);
      const double coefficient = coefficients[j];
      // x_powers holds one row of width values per power k.
      const double* xp = x_powers + static_cast<std::size_t>(k) * width;
      const __m256d cv = _mm256_set1_pd(coefficient);
      const __m256d pvv = _mm256_set1_pd(pv);
      std::size_t i = 0;
      // The loads are unaligned. Any width % 4 leftover columns go through the scalar loop below,
      // which uses the same grouping.
      for (; i + 4 <= width; i += 4) {
        const __m256d term = _mm256_mul_pd(_mm256_mul_pd(cv, _mm256_loadu_pd(xp + i)), pvv);
        _mm256_storeu_pd(row + i, _mm256_add_pd(_mm256_loadu_pd(row + i), term));
      }
      for (; i < width; ++i) row[i] += (coefficient * xp[i]) * pv;
      ++j;
    }
  }
}

namespace {

// The squared distances of one centre for a whole row, with one rounding each.
[[gnu::target("avx2,fma")]] void squared_distances(double* scratch, const double* xs,
                                                   std::size_t width, double cu, double dv2) {
  // Each squared distance is du·du + dv² with one rounding, from the vector fused multiply-add or
  // from std::fma in the tail. This matches the portable kernel.
  const __m256d cuv = _mm256_set1_pd(cu);
  const __m256d dv2v = _mm256_set1_pd(dv2);
  std::size_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m256d du = _mm256_sub_pd(_mm256_loadu_pd(xs + x), cuv);
    _mm256_storeu_pd(scratch + x, _mm256_fmadd_pd(du, du, dv2v));
  }
  for (; x < width; ++x) {
    const double du = xs[x] - cu;
    scratch[x] = std::fma(du, du, dv2);
  }
}

}  // namespace

void radial_basis_row_avx2(double* values, std::size_t width, std::size_t channels, double* scratch,
                           const double* xs, double v, const Center* centers,
                           std::size_t center_count, const double* const* weights) {
  // Starting from −0.0 adds the first weighted kernel exactly, keeping even the sign of a zero
  // term. A +0.0 start would turn a −0.0 term into +0.0.
  for (std::size_t i = 0; i < width * channels; ++i) values[i] = -0.0;
  for (std::size_t i = 0; i < center_count; ++i) {
    const double dv = v - centers[i].v;
    squared_distances(scratch, xs, width, centers[i].u, dv * dv);
    // The kernel is applied one value at a time. It gives 0 when r² ≤ 1e-24, for example at a
    // centre lying on a column.
    for (std::size_t x = 0; x < width; ++x) scratch[x] = row_thin_plate(scratch[x]);
    for (std::size_t c = 0; c < channels; ++c) {
      const double w = weights[c][i];
      const __m256d wv = _mm256_set1_pd(w);
      double* out = values + c * width;
      std::size_t x = 0;
      for (; x + 4 <= width; x += 4) {
        const __m256d add = _mm256_mul_pd(wv, _mm256_loadu_pd(scratch + x));
        _mm256_storeu_pd(out + x, _mm256_add_pd(_mm256_loadu_pd(out + x), add));
      }
      for (; x < width; ++x) out[x] += w * scratch[x];
    }
  }
  // The affine tail is added after all centres, as ((sum + a0) + a1·u) + v·a2. Here v·a2 is
  // computed once per row.
  for (std::size_t c = 0; c < channels; ++c) {
    const double a0 = weights[c][center_count];
    const double a1 = weights[c][center_count + 1];
    const double av = v * weights[c][center_count + 2];
    const __m256d a0v = _mm256_set1_pd(a0);
    const __m256d a1v = _mm256_set1_pd(a1);
    const __m256d avv = _mm256_set1_pd(av);
    double* out = values + c * width;
    std::size_t x = 0;
    for (; x + 4 <= width; x += 4) {
      const __m256d s = _mm256_add_pd(_mm256_loadu_pd(out + x), a0v);
      const __m256d t = _mm256_add_pd(s, _mm256_mul_pd(a1v, _mm256_loadu_pd(xs + x)));
      _mm256_storeu_pd(out + x, _mm256_add_pd(t, avv));
    }
    for (; x < width; ++x) out[x] = ((out[x] + a0) + a1 * xs[x]) + av;
  }
}

}  // namespace quorb_background::internal
