// The resampler's interpolation for three-channel frames with the three channels of a pixel in
// one vector (lanes 0–2; lane 3 is neither read nor written). Same operations, in the same order,
// as the portable rules, so the same bits.
#include <immintrin.h>

#include <limits>

#include "quorb_stacking/internal/resample.hpp"

namespace quorb_stacking::internal {
namespace {

struct Lanes {
  __m128i three = _mm_setr_epi32(-1, -1, -1, 0);
  __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
  __m128 nan = _mm_set1_ps(std::numeric_limits<float>::quiet_NaN());
};

inline __m128 load3(const Lanes& l, const float* p) {
  return _mm_maskload_ps(p, l.three);
}

inline __m128 finite(const Lanes& l, __m128 v) {
  return _mm_cmp_ps(_mm_and_ps(v, l.abs_mask), l.infinity, _CMP_LT_OQ);
}

}  // namespace

void resample_row_avx2(const ResampleSource& src, const double* xy, std::size_t count,
                       const registration::LanczosTable* lanczos, float* out) {
  if (src.channels != 3) {
    resample_row_portable(src, xy, count, lanczos, out);
    return;
  }
  const Lanes l;
  for (std::size_t i = 0; i < count; ++i) {
    SamplePoint p;
    if (!locate(xy[2 * i], xy[2 * i + 1], src.width, src.height, p)) continue;
    const float* r0 = src.samples + p.y0 * src.width * 3;
    const float* r1 = src.samples + p.y1 * src.width * 3;
    const __m128 s00 = load3(l, r0 + p.x0 * 3);
    const __m128 s10 = load3(l, r0 + p.x1 * 3);
    const __m128 s01 = load3(l, r1 + p.x0 * 3);
    const __m128 s11 = load3(l, r1 + p.x1 * 3);
    const __m128 fx = _mm_set1_ps(p.fx);
    const __m128 fy = _mm_set1_ps(p.fy);
    const __m128 gx = _mm_set1_ps(1.0F - p.fx);
    const __m128 gy = _mm_set1_ps(1.0F - p.fy);
    const __m128 top = _mm_add_ps(_mm_mul_ps(s00, gx), _mm_mul_ps(s10, fx));
    const __m128 bottom = _mm_add_ps(_mm_mul_ps(s01, gx), _mm_mul_ps(s11, fx));
    const __m128 all_finite = _mm_and_ps(_mm_and_ps(finite(l, s00), finite(l, s10)),
                                         _mm_and_ps(finite(l, s01), finite(l, s11)));
    __m128 v =
        _mm_blendv_ps(l.nan, _mm_add_ps(_mm_mul_ps(top, gy), _mm_mul_ps(bottom, fy)), all_finite);
    _mm_maskstore_ps(out + i * 3, l.three, v);
  }
}

}  // namespace quorb_stacking::internal
