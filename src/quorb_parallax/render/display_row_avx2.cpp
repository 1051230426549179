// The display row kernel at the AVX2 level: eight pixels at a time. The lanes do not compute
// the f32 exponential itself: they bound it, e^-M within [lo, hi], and take each byte through
// the portable pixel's operations once with the factor from hi and once with the one from lo.
// Every step from the exponential to the byte (1 - e, the quotient by M > 0, the products with
// a channel of at least +0, the half added, the clamp and the truncation) is monotonic, so the
// portable byte lies between the two; where they agree it is that byte, and a group where any
// byte differs (a few in ten thousand) is converted by the portable pixel code. From
// kDisplayNoExp up, 1 - e^-M is 1 and the factor is 1 / M exactly.
#include <immintrin.h>

#include "quorb_parallax/render/internal/display_pixel.hpp"
#include "quorb_parallax/render/internal/display_row.hpp"

namespace quorb_parallax::render::internal {
namespace {

constexpr std::size_t kLanes = 8;
// Units in the last place between the lanes' exponential and either bound: the lanes are within
// 2 of the exact value and the f32 library exponential within 1.
constexpr int kBoundUlps = 4;

// e^x for x in [-kDisplayNoExp, 0]: 2^n times a degree-7 polynomial of the remainder (the
// ln 2 split in two so n ln 2 is exact in its high part), without fused operations.
__m256 lane_exp(__m256 x) {
  const __m256 n = _mm256_floor_ps(
      _mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341F)), _mm256_set1_ps(0.5F)));
  __m256 r = _mm256_sub_ps(x, _mm256_mul_ps(n, _mm256_set1_ps(0.693359375F)));
  r = _mm256_sub_ps(r, _mm256_mul_ps(n, _mm256_set1_ps(-2.12194440e-4F)));
  const __m256 r2 = _mm256_mul_ps(r, r);
  __m256 y = _mm256_set1_ps(1.9875691500e-4F);
  for (const float c :
       {1.3981999507e-3F, 8.3334519073e-3F, 4.1665795894e-2F, 1.6666665459e-1F, 5.0000001201e-1F}) {
    y = _mm256_add_ps(_mm256_mul_ps(y, r), _mm256_set1_ps(c));
  }
  y = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(y, r2), r), _mm256_set1_ps(1.0F));
  // n is a whole number in [-25, 0]: 2^n is a normal float.
  const __m256i scale =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(y, _mm256_castsi256_ps(scale));
}

// The bounds on e^-m of lanes with m in [+0, kDisplayNoExp): the lanes' value moved down and up
// by kBoundUlps (every such value is a positive normal float).
void exp_bounds(__m256 m, __m256& lo, __m256& hi) {
  const __m256 x =
      _mm256_sub_ps(_mm256_setzero_ps(), _mm256_min_ps(m, _mm256_set1_ps(kDisplayNoExp)));
  const __m256i e = _mm256_castps_si256(lane_exp(x));
  lo = _mm256_castsi256_ps(_mm256_sub_epi32(e, _mm256_set1_epi32(kBoundUlps)));
  hi = _mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_set1_epi32(kBoundUlps)));
}

// The eight bytes of three interleaved vectors' channels `c` (each at least +0) with the
// per-float factors `f`: min(max(c f 255 + 0.5, 0), 255) truncated, a not-a-number giving 0
// (its conversion is the most negative integer, which the packing saturates to 0), as 24
// bytes in the order of the floats, in the low 24 bytes of the result.
__m256i lane_bytes(const __m256 (&c)[3], const __m256 (&f)[3]) {
  const __m256 top = _mm256_set1_ps(255.0F);
  __m256i v[3];
  for (int j = 0; j < 3; ++j) {
    const __m256 s =
        _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(c[j], f[j]), top), _mm256_set1_ps(0.5F));
    // std::max(s, 0) and std::min(., 255) keep a not-a-number s, as these operand orders do.
    const __m256 clamped = _mm256_min_ps(top, _mm256_max_ps(_mm256_setzero_ps(), s));
    v[j] = _mm256_cvttps_epi32(clamped);
  }
  // Dwords of the packed bytes: floats 0-3, 8-11, 16-19, 16-19, 4-7, 12-15, 20-23, 20-23.
  const __m256i words01 = _mm256_packus_epi32(v[0], v[1]);
  const __m256i words22 = _mm256_packus_epi32(v[2], v[2]);
  const __m256i packed = _mm256_packus_epi16(words01, words22);
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Each pixel's value of `per_pixel` at its three floats of the interleaved vectors.
void interleave(__m256 per_pixel, __m256 (&out)[3]) {
  out[0] = _mm256_permutevar8x32_ps(per_pixel, _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2));
  out[1] = _mm256_permutevar8x32_ps(per_pixel, _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5));
  out[2] = _mm256_permutevar8x32_ps(per_pixel, _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7));
}

// The brightest channel of each of the eight pixels held interleaved in `c`.
__m256 brightest(const __m256 (&c)[3]) {
  // Channel k of pixel i is float 3 i + k: lane (3 i + k) % 8 of vector (3 i + k) / 8. For each
  // channel those lanes differ, so two blends gather its eight values and a permute orders them.
  const __m256 red =
      _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(c[0], c[1], 0x92), c[2], 0x24),
                               _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
  const __m256 green =
      _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(c[0], c[1], 0x24), c[2], 0x49),
                               _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6));
  const __m256 blue =
      _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(c[0], c[1], 0x49), c[2], 0x92),
                               _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
  return _mm256_max_ps(_mm256_max_ps(red, green), blue);
}

void store24(std::uint8_t* out, __m256i bytes) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
}

}  // namespace

void display_exp_bounds_avx2(const float* m, float* lo, float* hi) {
  __m256 l, h;
  exp_bounds(_mm256_loadu_ps(m), l, h);
  _mm256_storeu_ps(lo, l);
  _mm256_storeu_ps(hi, h);
}

void display_row_avx2(const Rgb* pixels, std::size_t count, std::uint8_t* bytes) {
  const float* in = reinterpret_cast<const float*>(pixels);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0F);
  std::size_t i = 0;
  for (; count - i >= kLanes; i += kLanes) {
    const float* p = in + 3 * i;
    std::uint8_t* out = bytes + 3 * i;
    // clamp_light: a not-a-number and anything below +0 become +0 (the sign of a zero channel
    // never reaches a byte: it gives 0 either way).
    __m256 c[3];
    for (int j = 0; j < 3; ++j) c[j] = _mm256_max_ps(_mm256_loadu_ps(p + 8 * j), zero);
    const __m256 m = brightest(c);
    const __m256 lit = _mm256_cmp_ps(m, zero, _CMP_GT_OQ);
    if (_mm256_movemask_ps(lit) == 0) {
      store24(out, _mm256_setzero_si256());
      continue;
    }
    __m256 e_lo, e_hi;
    exp_bounds(m, e_lo, e_hi);
    const __m256 no_exp = _mm256_cmp_ps(m, _mm256_set1_ps(kDisplayNoExp), _CMP_GE_OQ);
    e_lo = _mm256_andnot_ps(no_exp, e_lo);
    e_hi = _mm256_andnot_ps(no_exp, e_hi);
    // Unlit pixels take the factor +0: their channels are +0, so every byte is 0.
    const __m256 f_lo = _mm256_and_ps(lit, _mm256_div_ps(_mm256_sub_ps(one, e_hi), m));
    const __m256 f_hi = _mm256_and_ps(lit, _mm256_div_ps(_mm256_sub_ps(one, e_lo), m));
    __m256 fl[3], fh[3];
    interleave(f_lo, fl);
    interleave(f_hi, fh);
    const __m256i low = lane_bytes(c, fl);
    const __m256i high = lane_bytes(c, fh);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, high)) == -1) {
      store24(out, low);
    } else {
      for (std::size_t k = 0; k < kLanes; ++k) display_pixel(pixels[i + k], out + 3 * k);
    }
  }
  for (; i < count; ++i) display_pixel(pixels[i], bytes + 3 * i);
}

}  // namespace quorb_parallax::render::internal
