// The resampler's interpolation for three-channel frames with the three channels of a pixel in
// one vector (lanes 0–2; lane 3 is neither read nor written). Same operations, in the same order,
// as the portable rules, so the same bits.
#include <immintrin.h>

#include <limits>

#include "quorb_stacking/internal/resample.hpp"

namespace quorb_stacking::internal {
namespace {

// Constants built once per row. three has all bits set in lanes 0–2, the mask for the masked load
// and store; abs_mask clears each lane's sign bit; de_ring is the ratio lobes compares against.
struct Lanes {
  const float* last_pixel;
  __m128i three = _mm_setr_epi32(-1, -1, -1, 0);
  __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
  __m128 nan = _mm_set1_ps(std::numeric_limits<float>::quiet_NaN());
  __m128 de_ring = _mm_set1_ps(0.3F);
};

// Lanes 0–2 of a pixel. A plain load also reads the next pixel's first sample into lane 3,
// which no result uses; only the frame's last pixel needs the masked load.
inline __m128 load3(const Lanes& l, const float* p) {
  // Any pixel before the last has at least one more float after its three, so a four-float load
  // stays inside the buffer.
  return p < l.last_pixel ? _mm_loadu_ps(p) : _mm_maskload_ps(p, l.three);
}

inline __m128 finite(const Lanes& l, __m128 v) {
  // The ordered less-than is false for NaN, so NaN and ±infinity both give a zero lane and only
  // finite values give all ones.
  return _mm_cmp_ps(_mm_and_ps(v, l.abs_mask), l.infinity, _CMP_LT_OQ);
}

inline __m128 mul(__m128 a, float w) {
  return _mm_mul_ps(a, _mm_set1_ps(w));
}

// Combines six taps. Taps 0, 2, 3 and 5 go to pos and taps 1 and 4 to neg. If |neg| ≤ 0.3·|pos|
// the result is pos + neg; otherwise it is pos divided by the sum of those four weights. Example:
// pos 10, neg −2 gives 8 (2 ≤ 3), but neg −4 gives 10/positive_sum. A NaN in either sum makes the
// compare false, so the divided form is chosen.
inline __m128 lobes(const Lanes& l, const __m128 s[6], const float w[6], float positive_sum) {
  const __m128 pos = _mm_add_ps(
      _mm_add_ps(_mm_add_ps(mul(s[0], w[0]), mul(s[2], w[2])), mul(s[3], w[3])), mul(s[5], w[5]));
  const __m128 neg = _mm_add_ps(mul(s[1], w[1]), mul(s[4], w[4]));
  const __m128 keep = _mm_cmp_ps(_mm_and_ps(neg, l.abs_mask),
                                 _mm_mul_ps(l.de_ring, _mm_and_ps(pos, l.abs_mask)), _CMP_LE_OQ);
  return _mm_blendv_ps(_mm_div_ps(pos, _mm_set1_ps(positive_sum)), _mm_add_ps(pos, neg), keep);
}

inline __m128 lanczos_sample(const Lanes& l, const ResampleSource& src, const SamplePoint& p,
                             const registration::LanczosTable& table) {
  const auto& wx = table[lanczos_phase(p.fx)];
  const auto& wy = table[lanczos_phase(p.fy)];
  // These sums are grouped the same way as pos in lobes, so each step rounds the same way.
  const float sx = ((wx[0] + wx[2]) + wx[3]) + wx[5];
  const float sy = ((wy[0] + wy[2]) + wy[3]) + wy[5];
  __m128 rows[6];
  for (std::size_t k = 0; k < 6; ++k) {
    // Row k starts at column x0 − 2, so the taps cover x0 − 2 to x0 + 3 of rows y0 − 2 to y0 + 3.
    // It relies on the caller having checked lanczos_window_inside.
    const float* row = src.samples + ((p.y0 - 2 + k) * src.width + (p.x0 - 2)) * 3;
    const __m128 s[6] = {load3(l, row),     load3(l, row + 3),  load3(l, row + 6),
                         load3(l, row + 9), load3(l, row + 12), load3(l, row + 15)};
    rows[k] = lobes(l, s, wx.data(), sx);
  }
  // Separable filter: each of the six rows is filtered across with the x weights, then the six row
  // results down with the y weights.
  return lobes(l, rows, wy.data(), sy);
}

}  // namespace

void resample_row_avx2(const ResampleSource& src, const double* xy, std::size_t count,
                       const registration::LanczosTable* lanczos, float* out) {
  // Only three-channel frames use the vector path; every other channel count goes to the portable
  // loop.
  if (src.channels != 3) {
    resample_row_portable(src, xy, count, lanczos, out);
    return;
  }
  const Lanes l{.last_pixel = src.samples + (src.width * src.height - 1) * 3};
  for (std::size_t i = 0; i < count; ++i) {
    SamplePoint p;
    // A point that locate refuses leaves its output untouched, keeping whatever the caller put
    // there.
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
    // A lane with any non-finite corner becomes quiet NaN, even when that corner's weight is 0.
    const __m128 all_finite = _mm_and_ps(_mm_and_ps(finite(l, s00), finite(l, s10)),
                                         _mm_and_ps(finite(l, s01), finite(l, s11)));
    __m128 v =
        _mm_blendv_ps(l.nan, _mm_add_ps(_mm_mul_ps(top, gy), _mm_mul_ps(bottom, fy)), all_finite);
    // The Lanczos value replaces the bilinear one only in lanes where it is finite. Elsewhere, and
    // whenever there is no table or the 6×6 window does not fit, the bilinear value or NaN stays.
    if (lanczos && lanczos_window_inside(p, src.width, src.height)) {
      const __m128 lv = lanczos_sample(l, src, p, *lanczos);
      v = _mm_blendv_ps(v, lv, finite(l, lv));
    }
    // The masked store writes exactly three floats, so lane 3 never overwrites the next output
    // pixel's first channel.
    _mm_maskstore_ps(out + i * 3, l.three, v);
  }
}

}  // namespace quorb_stacking::internal
