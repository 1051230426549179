// The AVX2 + FMA normalization kernels: eight samples at a time with the portable operations in
// the same order (one fused multiply-add per sample), so the same bits. Built for AVX2 and, by a
// function-level target after the includes, FMA; run only where has_fma() holds.
#include <immintrin.h>

#include <cstdint>
#include <vector>

#include "quorb_stacking/internal/normalization.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace quorb_stacking::internal {
namespace {

// Builds a lane mask that is all ones where the sample is finite. Clearing the sign bit and
// comparing below the infinity pattern with an ordered compare makes both infinities (equal) and
// NaNs (unordered) false.
inline __m256 finite_mask(__m256 v) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 infinity = _mm256_castsi256_ps(_mm256_set1_epi32(0x7F800000));
  return _mm256_cmp_ps(_mm256_and_ps(v, abs_mask), infinity, _CMP_LT_OQ);
}

// Does a single-rounding fused multiply-add on one value, so the scalar tails round like the
// vector lanes and like std::fma in the portable kernels.
inline float fma1(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

// An exponent field of all ones marks an infinity or a NaN; the float's bits are copied into an
// integer to read that field.
inline bool finite1(float v) {
  std::uint32_t bits;
  __builtin_memcpy(&bits, &v, sizeof bits);
  return (bits & 0x7F800000U) != 0x7F800000U;
}

}  // namespace

void apply_affine_avx2(float* samples, std::size_t count, std::size_t channels, const float* gains,
                       const float* offsets) {
  // Eight-lane patterns repeat every 8 × channels samples.
  const std::size_t period = 8 * channels;
  // Repeats the gains and offsets over one period, so lane j of any block that starts at a
  // multiple of the period belongs to channel j % channels; with 3 channels the 24 entries run
  // 0,1,2,0,1,2,… across three vectors.
  std::vector<float> g(period);
  std::vector<float> o(period);
  for (std::size_t j = 0; j < period; ++j) {
    g[j] = gains[j % channels];
    o[j] = offsets[j % channels];
  }
  std::size_t i = 0;
  for (; i + period <= count; i += period) {
    for (std::size_t v = 0; v < channels; ++v) {
      float* p = samples + i + 8 * v;
      const __m256 s = _mm256_loadu_ps(p);
      const __m256 r =
          _mm256_fmadd_ps(s, _mm256_loadu_ps(g.data() + 8 * v), _mm256_loadu_ps(o.data() + 8 * v));
      // Writes non-finite samples back unchanged, as the portable kernel does.
      _mm256_storeu_ps(p, _mm256_blendv_ps(s, r, finite_mask(s)));
    }
  }
  // The tail starts at a multiple of the period and holds fewer than period samples, so j indexes
  // the same repeated tables; 30 samples of 3 channels leave 6 for this loop.
  for (std::size_t j = 0; i < count; ++i, ++j) {
    if (finite1(samples[i])) samples[i] = fma1(samples[i], g[j], o[j]);
  }
}

void apply_interpolated_avx2(float* samples, std::size_t count, const float* gains_lower,
                             const float* gains_upper, const float* offsets_lower,
                             const float* offsets_upper, float row_weight) {
  const float rest = 1.0F - row_weight;
  const __m256 wy = _mm256_set1_ps(row_weight);
  const __m256 wr = _mm256_set1_ps(rest);
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 s = _mm256_loadu_ps(samples + i);
    // Does a separate multiply and add, upper then lower as in the portable expression, then one
    // fused step with the sample.
    const __m256 gain = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(gains_upper + i), wy),
                                      _mm256_mul_ps(_mm256_loadu_ps(gains_lower + i), wr));
    const __m256 offset = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(offsets_upper + i), wy),
                                        _mm256_mul_ps(_mm256_loadu_ps(offsets_lower + i), wr));
    const __m256 r = _mm256_fmadd_ps(s, gain, offset);
    _mm256_storeu_ps(samples + i, _mm256_blendv_ps(s, r, finite_mask(s)));
  }
  for (; i < count; ++i) {
    const float s = samples[i];
    if (!finite1(s)) continue;
    const float gain = gains_upper[i] * row_weight + gains_lower[i] * rest;
    const float offset = offsets_upper[i] * row_weight + offsets_lower[i] * rest;
    samples[i] = fma1(s, gain, offset);
  }
}

}  // namespace quorb_stacking::internal

#pragma GCC pop_options
