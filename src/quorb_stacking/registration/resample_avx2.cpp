// The resampler's interpolation: three-channel frames with the three channels of a pixel in one
// vector (lanes 0–2; lane 3 is neither read nor written), one-channel frames with eight output
// pixels in one vector (a lane per pixel). Same operations, in the same order, as the portable
// rules, so the same bits.
#include <immintrin.h>

#include <cstdint>
#include <limits>

#include "quorb_stacking/internal/resample.hpp"

namespace quorb_stacking::internal {
namespace {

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
  return p < l.last_pixel ? _mm_loadu_ps(p) : _mm_maskload_ps(p, l.three);
}

inline __m128 finite(const Lanes& l, __m128 v) {
  return _mm_cmp_ps(_mm_and_ps(v, l.abs_mask), l.infinity, _CMP_LT_OQ);
}

inline __m128 mul(__m128 a, float w) {
  return _mm_mul_ps(a, _mm_set1_ps(w));
}

inline __m128 lobes(const Lanes& l, const __m128 s[6], const float w[6], float positive_sum) {
  const __m128 pos = _mm_add_ps(
      _mm_add_ps(_mm_add_ps(mul(s[0], w[0]), mul(s[2], w[2])), mul(s[3], w[3])), mul(s[5], w[5]));
  const __m128 neg = _mm_add_ps(mul(s[1], w[1]), mul(s[4], w[4]));
  const __m128 keep = _mm_cmp_ps(_mm_and_ps(neg, l.abs_mask),
                                 _mm_mul_ps(l.de_ring, _mm_and_ps(pos, l.abs_mask)), _CMP_LE_OQ);
  return _mm_blendv_ps(_mm_div_ps(pos, _mm_set1_ps(positive_sum)), _mm_add_ps(pos, neg), keep);
}

inline __m128 lanczos_sample(const Lanes& l, const quorb_base::ImageView<const float>& src,
                             const SamplePoint& p, const registration::LanczosTable& table) {
  const auto& wx = table[lanczos_phase(p.fx)];
  const auto& wy = table[lanczos_phase(p.fy)];
  const float sx = ((wx[0] + wx[2]) + wx[3]) + wx[5];
  const float sy = ((wy[0] + wy[2]) + wy[3]) + wy[5];
  __m128 rows[6];
  for (std::size_t k = 0; k < 6; ++k) {
    const float* row = src.samples().data() + ((p.y0 - 2 + k) * src.width() + (p.x0 - 2)) * 3;
    const __m128 s[6] = {load3(l, row),     load3(l, row + 3),  load3(l, row + 6),
                         load3(l, row + 9), load3(l, row + 12), load3(l, row + 15)};
    rows[k] = lobes(l, s, wx.data(), sx);
  }
  return lobes(l, rows, wy.data(), sy);
}

// One-channel frames: the frame points of eight output pixels are located one by one, then
// their samples gathered (32-bit indices, hence the size limit) and combined lane by lane. Lanes
// whose pixel is not covered (or lies past the row's end) gather nothing.
struct MonoLanes {
  __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256 nan = _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN());
  __m256 one = _mm256_set1_ps(1.0F);
  __m256 de_ring = _mm256_set1_ps(0.3F);
};

inline __m256 finite8(const MonoLanes& l, __m256 v) {
  return _mm256_cmp_ps(_mm256_and_ps(v, l.abs_mask), l.infinity, _CMP_LT_OQ);
}

inline __m256 gather8(const float* base, __m256i index, __m256 mask) {
  return _mm256_mask_i32gather_ps(_mm256_setzero_ps(), base, index, mask, 4);
}

inline __m256 lobes8(const MonoLanes& l, const __m256 s[6], const __m256 w[6],
                     __m256 positive_sum) {
  const __m256 pos = _mm256_add_ps(
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(s[0], w[0]), _mm256_mul_ps(s[2], w[2])),
                    _mm256_mul_ps(s[3], w[3])),
      _mm256_mul_ps(s[5], w[5]));
  const __m256 neg = _mm256_add_ps(_mm256_mul_ps(s[1], w[1]), _mm256_mul_ps(s[4], w[4]));
  const __m256 keep =
      _mm256_cmp_ps(_mm256_and_ps(neg, l.abs_mask),
                    _mm256_mul_ps(l.de_ring, _mm256_and_ps(pos, l.abs_mask)), _CMP_LE_OQ);
  return _mm256_blendv_ps(_mm256_div_ps(pos, positive_sum), _mm256_add_ps(pos, neg), keep);
}

// The six weights of each lane's table row (row × 6 in `row`) and their positive sum.
inline __m256 lanczos_weights8(const float* table, __m256i row, __m256 mask, __m256 w[6]) {
  for (int t = 0; t < 6; ++t)
    w[t] = gather8(table, _mm256_add_epi32(row, _mm256_set1_epi32(t)), mask);
  return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(w[0], w[2]), w[3]), w[5]);
}

// The points of up to eight pixels, in the form the vector steps take.
struct MonoPoints {
  alignas(32) std::int32_t covered[8];  // all ones for a covered pixel
  alignas(32) std::int32_t window[8];   // all ones where the Lanczos window is inside the frame
  alignas(32) std::int32_t i00[8];      // sample indices of (x0, y0), (x1, y0), (x0, y1), (x1, y1)
  alignas(32) std::int32_t i10[8];
  alignas(32) std::int32_t i01[8];
  alignas(32) std::int32_t i11[8];
  alignas(32) std::int32_t corner[8];  // sample index of the window's first tap (x0 − 2, y0 − 2)
  alignas(32) std::int32_t phase_x[8];  // table row × 6
  alignas(32) std::int32_t phase_y[8];
  alignas(32) float fx[8];
  alignas(32) float fy[8];
};

// Returns whether any lane takes the Lanczos rule.
bool locate8(const quorb_base::ImageView<const float>& src, const double* xy, std::size_t n,
             bool lanczos, MonoPoints& m) {
  bool any_window = false;
  const std::size_t w = src.width();
  for (std::size_t k = 0; k < 8; ++k) {
    SamplePoint p;
    if (k >= n || !locate(xy[2 * k], xy[2 * k + 1], w, src.height(), p)) {
      m.covered[k] = m.window[k] = 0;
      m.i00[k] = m.i10[k] = m.i01[k] = m.i11[k] = m.corner[k] = m.phase_x[k] = m.phase_y[k] = 0;
      m.fx[k] = m.fy[k] = 0.0F;
      continue;
    }
    m.covered[k] = -1;
    m.i00[k] = static_cast<std::int32_t>(p.y0 * w + p.x0);
    m.i10[k] = static_cast<std::int32_t>(p.y0 * w + p.x1);
    m.i01[k] = static_cast<std::int32_t>(p.y1 * w + p.x0);
    m.i11[k] = static_cast<std::int32_t>(p.y1 * w + p.x1);
    m.fx[k] = p.fx;
    m.fy[k] = p.fy;
    const bool window = lanczos && lanczos_window_inside(p, w, src.height());
    m.window[k] = window ? -1 : 0;
    m.corner[k] = window ? static_cast<std::int32_t>((p.y0 - 2) * w + (p.x0 - 2)) : 0;
    m.phase_x[k] = window ? static_cast<std::int32_t>(lanczos_phase(p.fx) * 6) : 0;
    m.phase_y[k] = window ? static_cast<std::int32_t>(lanczos_phase(p.fy) * 6) : 0;
    any_window = any_window || window;
  }
  return any_window;
}

void row_mono(const quorb_base::ImageView<const float>& src, const double* xy, std::size_t count,
              const registration::LanczosTable* lanczos, float* out) {
  const MonoLanes l;
  const float* table = lanczos ? (*lanczos)[0].data() : nullptr;
  const auto width = static_cast<std::int32_t>(src.width());
  MonoPoints m;
  for (std::size_t i0 = 0; i0 < count; i0 += 8) {
    const std::size_t n = count - i0 < 8 ? count - i0 : 8;
    const bool any_window = locate8(src, xy + 2 * i0, n, lanczos != nullptr, m);
    const auto load_mask = [](const std::int32_t* v) {
      return _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(v)));
    };
    const auto load_index = [](const std::int32_t* v) {
      return _mm256_load_si256(reinterpret_cast<const __m256i*>(v));
    };
    const __m256 covered = load_mask(m.covered);
    const __m256 s00 = gather8(src.samples().data(), load_index(m.i00), covered);
    const __m256 s10 = gather8(src.samples().data(), load_index(m.i10), covered);
    const __m256 s01 = gather8(src.samples().data(), load_index(m.i01), covered);
    const __m256 s11 = gather8(src.samples().data(), load_index(m.i11), covered);
    const __m256 fx = _mm256_load_ps(m.fx);
    const __m256 fy = _mm256_load_ps(m.fy);
    const __m256 gx = _mm256_sub_ps(l.one, fx);
    const __m256 gy = _mm256_sub_ps(l.one, fy);
    const __m256 top = _mm256_add_ps(_mm256_mul_ps(s00, gx), _mm256_mul_ps(s10, fx));
    const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(s01, gx), _mm256_mul_ps(s11, fx));
    const __m256 all_finite = _mm256_and_ps(_mm256_and_ps(finite8(l, s00), finite8(l, s10)),
                                            _mm256_and_ps(finite8(l, s01), finite8(l, s11)));
    __m256 v = _mm256_blendv_ps(
        l.nan, _mm256_add_ps(_mm256_mul_ps(top, gy), _mm256_mul_ps(bottom, fy)), all_finite);
    if (any_window) {
      const __m256 window = load_mask(m.window);
      __m256 wx[6];
      __m256 wy[6];
      const __m256 sx = lanczos_weights8(table, load_index(m.phase_x), window, wx);
      const __m256 sy = lanczos_weights8(table, load_index(m.phase_y), window, wy);
      const __m256i corner = load_index(m.corner);
      __m256 rows[6];
      for (std::int32_t r = 0; r < 6; ++r) {
        const __m256i row = _mm256_add_epi32(corner, _mm256_set1_epi32(r * width));
        __m256 taps[6];
        for (int t = 0; t < 6; ++t)
          taps[t] =
              gather8(src.samples().data(), _mm256_add_epi32(row, _mm256_set1_epi32(t)), window);
        rows[r] = lobes8(l, taps, wx, sx);
      }
      const __m256 lv = lobes8(l, rows, wy, sy);
      v = _mm256_blendv_ps(v, lv, _mm256_and_ps(window, finite8(l, lv)));
    }
    v = _mm256_blendv_ps(l.nan, v, covered);
    if (n == 8) {
      _mm256_storeu_ps(out + i0, v);
    } else {
      const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)),
                                               _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
      _mm256_maskstore_ps(out + i0, lanes, v);
    }
  }
}

// One pixel of a three-channel frame, lanes 0–2 of a vector.
inline void pixel3(const Lanes& l, const quorb_base::ImageView<const float>& src, const double* xy,
                   const registration::LanczosTable* lanczos, float* out) {
  SamplePoint p;
  if (!locate(xy[0], xy[1], src.width(), src.height(), p)) {
    _mm_maskstore_ps(out, l.three, l.nan);
    return;
  }
  const float* r0 = src.samples().data() + p.y0 * src.width() * 3;
  const float* r1 = src.samples().data() + p.y1 * src.width() * 3;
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
  if (lanczos && lanczos_window_inside(p, src.width(), src.height())) {
    const __m128 lv = lanczos_sample(l, src, p, *lanczos);
    v = _mm_blendv_ps(v, lv, finite(l, lv));
  }
  _mm_maskstore_ps(out, l.three, v);
}

// Bilinear sampling of a three-channel frame four pixels at a time: the four points are located
// in 64-bit lanes (the same comparisons, clamps, floors and conversions as locate()), two pixels
// share a 256-bit vector (lanes 0–2 and 4–6), and the twelve samples are packed into three stores.
struct QuadFrame {
  explicit QuadFrame(const quorb_base::ImageView<const float>& src)
      : base(src.samples().data()),
        last(static_cast<std::int64_t>((src.width() * src.height() - 1) * 3)),
        width(static_cast<std::int64_t>(src.width())),
        right(_mm256_set1_pd(static_cast<double>(src.width() - 1))),
        bottom(_mm256_set1_pd(static_cast<double>(src.height() - 1))),
        right_in(_mm256_set1_pd(static_cast<double>(src.width() - 1) + 1e-9)),
        bottom_in(_mm256_set1_pd(static_cast<double>(src.height() - 1) + 1e-9)),
        last_x(_mm_set1_epi32(static_cast<std::int32_t>(src.width() - 1))),
        last_y(_mm_set1_epi32(static_cast<std::int32_t>(src.height() - 1))) {}
  const float* base;
  std::int64_t last;  // sample index of the frame's last pixel
  std::int64_t width;
  __m256d right;
  __m256d bottom;
  __m256d right_in;
  __m256d bottom_in;
  __m128i last_x;
  __m128i last_y;
  __m256d zero = _mm256_setzero_pd();
  __m256d low_in = _mm256_set1_pd(-1e-9);
  __m128 one = _mm_set1_ps(1.0F);
  __m256 nan = _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN());
  __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 infinity = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256i first_two = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  __m256i last_two = _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3);
};

inline __m256 finite_pair(const QuadFrame& f, __m256 v) {
  return _mm256_cmp_ps(_mm256_and_ps(v, f.abs_mask), f.infinity, _CMP_LT_OQ);
}

inline __m256 load_pair(const float* base, std::int64_t a, std::int64_t b) {
  return _mm256_loadu2_m128(base + b, base + a);
}

// Pixels a and b (of the four) in one vector.
inline __m256 bilinear_pair(const QuadFrame& f, const std::int64_t (&index)[4][4], int a, int b,
                            __m256 fx, __m256 fy, __m256 gx, __m256 gy) {
  const __m256 s00 = load_pair(f.base, index[0][a], index[0][b]);
  const __m256 s10 = load_pair(f.base, index[1][a], index[1][b]);
  const __m256 s01 = load_pair(f.base, index[2][a], index[2][b]);
  const __m256 s11 = load_pair(f.base, index[3][a], index[3][b]);
  const __m256 top = _mm256_add_ps(_mm256_mul_ps(s00, gx), _mm256_mul_ps(s10, fx));
  const __m256 bottom = _mm256_add_ps(_mm256_mul_ps(s01, gx), _mm256_mul_ps(s11, fx));
  const __m256 all_finite = _mm256_and_ps(_mm256_and_ps(finite_pair(f, s00), finite_pair(f, s10)),
                                          _mm256_and_ps(finite_pair(f, s01), finite_pair(f, s11)));
  return _mm256_blendv_ps(f.nan, _mm256_add_ps(_mm256_mul_ps(top, gy), _mm256_mul_ps(bottom, fy)),
                          all_finite);
}

// Writes the four pixels of xy[0..7] to out[0..11] and returns true, unless some but not all of
// them are covered or one reads the frame's last pixel (left to pixel3, whose loads guard it).
inline bool quad3(const QuadFrame& f, const double* xy, float* out) {
  const __m256d p01 = _mm256_loadu_pd(xy);
  const __m256d p23 = _mm256_loadu_pd(xy + 4);
  const __m256d x = _mm256_permute4x64_pd(_mm256_unpacklo_pd(p01, p23), 0xD8);
  const __m256d y = _mm256_permute4x64_pd(_mm256_unpackhi_pd(p01, p23), 0xD8);
  const __m256d covered = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(x, f.right_in, _CMP_LE_OQ),
                                                      _mm256_cmp_pd(x, f.low_in, _CMP_GE_OQ)),
                                        _mm256_and_pd(_mm256_cmp_pd(y, f.bottom_in, _CMP_LE_OQ),
                                                      _mm256_cmp_pd(y, f.low_in, _CMP_GE_OQ)));
  const int mask = _mm256_movemask_pd(covered);
  if (mask == 0) {
    _mm256_storeu_ps(out, f.nan);
    _mm_storeu_ps(out + 8, _mm256_castps256_ps128(f.nan));
    return true;
  }
  if (mask != 0xF) return false;
  // max(x, 0) then min(·, last), operands in the order of std::max(x, 0.0) and std::min(·, last).
  const __m256d cx = _mm256_min_pd(f.right, _mm256_max_pd(f.zero, x));
  const __m256d cy = _mm256_min_pd(f.bottom, _mm256_max_pd(f.zero, y));
  const __m256d x0d = _mm256_round_pd(cx, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m256d y0d = _mm256_round_pd(cy, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m128 fx4 = _mm256_cvtpd_ps(_mm256_sub_pd(cx, x0d));
  const __m128 fy4 = _mm256_cvtpd_ps(_mm256_sub_pd(cy, y0d));
  const __m128i x0 = _mm256_cvttpd_epi32(x0d);
  const __m128i y0 = _mm256_cvttpd_epi32(y0d);
  const __m128i one = _mm_set1_epi32(1);
  const __m128i x1 = _mm_min_epi32(_mm_add_epi32(x0, one), f.last_x);
  const __m128i y1 = _mm_min_epi32(_mm_add_epi32(y0, one), f.last_y);
  alignas(16) std::int32_t c[4][4];
  _mm_store_si128(reinterpret_cast<__m128i*>(c[0]), x0);
  _mm_store_si128(reinterpret_cast<__m128i*>(c[1]), x1);
  _mm_store_si128(reinterpret_cast<__m128i*>(c[2]), y0);
  _mm_store_si128(reinterpret_cast<__m128i*>(c[3]), y1);
  std::int64_t index[4][4];  // (x0, y0), (x1, y0), (x0, y1), (x1, y1) of each pixel
  for (int k = 0; k < 4; ++k) {
    const std::int64_t r0 = c[2][k] * f.width;
    const std::int64_t r1 = c[3][k] * f.width;
    index[0][k] = (r0 + c[0][k]) * 3;
    index[1][k] = (r0 + c[1][k]) * 3;
    index[2][k] = (r1 + c[0][k]) * 3;
    index[3][k] = (r1 + c[1][k]) * 3;
  }
  if (index[3][0] == f.last || index[3][1] == f.last || index[3][2] == f.last ||
      index[3][3] == f.last)
    return false;
  // The frame row below: the next output row of the band reads it (a hint, never a fault).
  _mm_prefetch(
      reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(f.base + index[2][0]) +
                                    static_cast<std::uintptr_t>(f.width) * 12),
      _MM_HINT_T0);
  const __m128 gx4 = _mm_sub_ps(f.one, fx4);
  const __m128 gy4 = _mm_sub_ps(f.one, fy4);
  const auto spread = [](__m128 v, __m256i lanes) {
    return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(v), lanes);
  };
  const __m256 v01 =
      bilinear_pair(f, index, 0, 1, spread(fx4, f.first_two), spread(fy4, f.first_two),
                    spread(gx4, f.first_two), spread(gy4, f.first_two));
  const __m256 v23 = bilinear_pair(f, index, 2, 3, spread(fx4, f.last_two), spread(fy4, f.last_two),
                                   spread(gx4, f.last_two), spread(gy4, f.last_two));
  // a0 a1 a2 b0 b1 b2 c0 c1 | c2 d0 d1 d2
  const __m256 head = _mm256_blend_ps(
      _mm256_permutevar8x32_ps(v01, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0)),
      _mm256_permutevar8x32_ps(v23, _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 1)), 0xC0);
  const __m256 tail = _mm256_permutevar8x32_ps(v23, _mm256_setr_epi32(2, 4, 5, 6, 0, 0, 0, 0));
  _mm256_storeu_ps(out, head);
  _mm_storeu_ps(out + 8, _mm256_castps256_ps128(tail));
  return true;
}

}  // namespace

void resample_row_avx2(const quorb_base::ImageView<const float>& src, const double* xy,
                       std::size_t count, const registration::LanczosTable* lanczos, float* out) {
  if (src.channels() == 1 && src.width() * src.height() <= std::size_t{INT32_MAX}) {
    row_mono(src, xy, count, lanczos, out);
    return;
  }
  if (src.channels() != 3) {
    resample_row_portable(src, xy, count, lanczos, out);
    return;
  }
  const Lanes l{.last_pixel = src.samples().data() + (src.width() * src.height() - 1) * 3};
  std::size_t i = 0;
  if (!lanczos && src.width() <= std::size_t{INT32_MAX} && src.height() <= std::size_t{INT32_MAX}) {
    const QuadFrame f(src);
    for (; i + 4 <= count; i += 4) {
      if (quad3(f, xy + 2 * i, out + i * 3)) continue;
      for (std::size_t k = i; k < i + 4; ++k) pixel3(l, src, xy + 2 * k, lanczos, out + k * 3);
    }
  }
  for (; i < count; ++i) pixel3(l, src, xy + 2 * i, lanczos, out + i * 3);
}

}  // namespace quorb_stacking::internal
