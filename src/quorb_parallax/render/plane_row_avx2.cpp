// The plane row kernel at the AVX2 level: eight pixels at a time, each lane doing the portable
// pixel's operations in the same order (f64 map and dust grid positions in two 4-lane halves,
// f32 level coordinates and bilinear samples with gathered neighbours). A group with a
// neighbour outside a level takes its light, and a layer with shades its factor, from the
// portable pixel code lane by lane.
#include <immintrin.h>

#include <cmath>
#include <optional>
#include <type_traits>

#include "quorb_parallax/render/internal/plane_pixel.hpp"

namespace quorb_parallax::render::internal {
namespace {

constexpr std::uint64_t kLanes = 8;

// One level as the lanes read it. Gathers index floats with 32-bit lanes, and the interior test
// compares whole-number floats with the level's sides, so the level's sides stay below 2^24
// and its floats below 2^31; a larger level is drawn by the portable pixel code.
struct LaneLevel {
  const float* pixels = nullptr;
  float scale = 1.0F, half = 0.0F;
  float last_x = 0.0F, last_y = 0.0F;      // clamp bounds: the last column and row
  float reach_x = 0.0F, reach_y = 0.0F;    // half a pixel beyond the last column and row
  float inner_x = -1.0F, inner_y = -1.0F;  // largest top-left neighbour inside (-1: none)
  std::int32_t stride = 0;                 // floats per row
};

bool lane_level(LaneLevel& lv, const LightImage& img, float scale) {
  constexpr std::uint64_t kSide = std::uint64_t{1} << 24;
  constexpr std::uint64_t kFloats = std::uint64_t{1} << 31;
  if (img.width >= kSide || img.height >= kSide || img.width * img.height * 3 + 8 >= kFloats) {
    return false;
  }
  lv.pixels = reinterpret_cast<const float*>(img.pixels.data());
  lv.scale = scale;
  lv.half = (scale - 1.0F) / 2.0F;
  lv.last_x = img.width == 0 ? 0.0F : static_cast<float>(img.width - 1);
  lv.last_y = img.height == 0 ? 0.0F : static_cast<float>(img.height - 1);
  lv.reach_x = static_cast<float>(img.width) - 0.5F;
  lv.reach_y = static_cast<float>(img.height) - 0.5F;
  lv.inner_x = img.width >= 2 ? static_cast<float>(img.width - 2) : -1.0F;
  lv.inner_y = img.height >= 2 ? static_cast<float>(img.height - 2) : -1.0F;
  lv.stride = static_cast<std::int32_t>(3 * img.width);
  return true;
}

// level_coord in lanes; std::clamp's comparisons are kept (a max/min instruction would turn
// -0 into +0).
__m256 lane_coord(__m256 l, float scale, float half, float last, float reach) {
  const __m256 u = _mm256_div_ps(_mm256_sub_ps(l, _mm256_set1_ps(half)), _mm256_set1_ps(scale));
  const __m256 zero = _mm256_setzero_ps();
  const __m256 top = _mm256_set1_ps(last);
  const __m256 lo = _mm256_blendv_ps(u, zero, _mm256_cmp_ps(u, zero, _CMP_LT_OQ));
  const __m256 clamped = _mm256_blendv_ps(lo, top, _mm256_cmp_ps(top, lo, _CMP_LT_OQ));
  const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(u, _mm256_set1_ps(-0.5F), _CMP_GE_OQ),
                                      _mm256_cmp_ps(u, _mm256_set1_ps(reach), _CMP_LE_OQ));
  return _mm256_blendv_ps(u, clamped, inside);
}

// LightImage::sample in lanes where all four neighbours of every lane lie inside the level
// (its first branch); false, with nothing written, otherwise.
bool lane_sample(const LaneLevel& lv, __m256 lx, __m256 ly, __m256 (&out)[3]) {
  const __m256 x = lane_coord(lx, lv.scale, lv.half, lv.last_x, lv.reach_x);
  const __m256 y = lane_coord(ly, lv.scale, lv.half, lv.last_y, lv.reach_y);
  const __m256 x0 = _mm256_floor_ps(x);
  const __m256 y0 = _mm256_floor_ps(y);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 inside =
      _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(x0, zero, _CMP_GE_OQ),
                                  _mm256_cmp_ps(x0, _mm256_set1_ps(lv.inner_x), _CMP_LE_OQ)),
                    _mm256_and_ps(_mm256_cmp_ps(y0, zero, _CMP_GE_OQ),
                                  _mm256_cmp_ps(y0, _mm256_set1_ps(lv.inner_y), _CMP_LE_OQ)));
  if (_mm256_movemask_ps(inside) != 0xFF) return false;
  // The portable fraction subtracts the floor converted to an integer and back: a floor of -0
  // comes back as +0, which adding +0 gives too.
  const __m256 fx = _mm256_sub_ps(x, _mm256_add_ps(x0, zero));
  const __m256 fy = _mm256_sub_ps(y, _mm256_add_ps(y0, zero));
  const __m256i at = _mm256_mullo_epi32(
      _mm256_add_epi32(
          _mm256_mullo_epi32(_mm256_cvttps_epi32(y0), _mm256_set1_epi32(lv.stride / 3)),
          _mm256_cvttps_epi32(x0)),
      _mm256_set1_epi32(3));
  const __m256i below = _mm256_add_epi32(at, _mm256_set1_epi32(lv.stride));
  for (int c = 0; c < 3; ++c) {
    const __m256i a = _mm256_add_epi32(at, _mm256_set1_epi32(c));
    const __m256i b = _mm256_add_epi32(below, _mm256_set1_epi32(c));
    const __m256i three = _mm256_set1_epi32(3);
    const __m256 p00 = _mm256_i32gather_ps(lv.pixels, a, 4);
    const __m256 p01 = _mm256_i32gather_ps(lv.pixels, _mm256_add_epi32(a, three), 4);
    const __m256 p10 = _mm256_i32gather_ps(lv.pixels, b, 4);
    const __m256 p11 = _mm256_i32gather_ps(lv.pixels, _mm256_add_epi32(b, three), 4);
    const __m256 top = _mm256_add_ps(p00, _mm256_mul_ps(_mm256_sub_ps(p01, p00), fx));
    const __m256 bottom = _mm256_add_ps(p10, _mm256_mul_ps(_mm256_sub_ps(p11, p10), fx));
    out[c] = _mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), fy));
  }
  return true;
}

// One f64 coordinate of the eight lanes, in two halves.
struct Wide {
  __m256d lo, hi;
};

// origin + x du + y dv for the lanes' columns x .. x + 7 (`y_dv` is y dv, taken once per row).
Wide lane_affine(double origin, double du, double y_dv, double x) {
  const __m256d step = _mm256_set1_pd(du);
  const auto at = [&](__m256d offsets) {
    const __m256d fx = _mm256_add_pd(_mm256_set1_pd(x), offsets);
    return _mm256_add_pd(_mm256_add_pd(_mm256_set1_pd(origin), _mm256_mul_pd(fx, step)),
                         _mm256_set1_pd(y_dv));
  };
  return {at(_mm256_setr_pd(0.0, 1.0, 2.0, 3.0)), at(_mm256_setr_pd(4.0, 5.0, 6.0, 7.0))};
}

// static_cast<float>(v - box) in every lane.
__m256 lane_local(Wide v, double box) {
  const __m256d b = _mm256_set1_pd(box);
  return _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sub_pd(v.hi, b)),
                         _mm256_cvtpd_ps(_mm256_sub_pd(v.lo, b)));
}

// The dust grid as the lanes read it: cells indexed with 32-bit lanes.
bool lane_dust_fits(const quorb_parallax::scene::Dust& dust) {
  return dust.columns > 0 && dust.rows > 0 && dust.columns < (std::uint64_t{1} << 31) &&
         dust.rows < (std::uint64_t{1} << 31) &&
         dust.columns * dust.rows < (std::uint64_t{1} << 31);
}

// A grid that passes lane_dust_fits, with what every look-up reads; the lanes multiply by the
// cell's reciprocal where that gives the quotient's bits (dust_cell_inverse_exact).
struct LaneDust {
  const float* values = nullptr;
  __m256d cell, inverse;
  bool by_inverse = false;
  __m256d last_x, last_y;
  __m256i last_column, last_row, columns;

  explicit LaneDust(const quorb_parallax::scene::Dust& dust) {
    values = dust.values.data();
    cell = _mm256_set1_pd(dust.cell);
    by_inverse = dust_cell_inverse_exact(dust.cell);
    inverse = _mm256_set1_pd(1.0 / dust.cell);
    last_x = _mm256_set1_pd(static_cast<double>(dust.columns - 1));
    last_y = _mm256_set1_pd(static_cast<double>(dust.rows - 1));
    last_column = _mm256_set1_epi32(static_cast<std::int32_t>(dust.columns - 1));
    last_row = _mm256_set1_epi32(static_cast<std::int32_t>(dust.rows - 1));
    columns = _mm256_set1_epi32(static_cast<std::int32_t>(dust.columns));
  }
};

// Dust::at's grid position along one axis: the cell index, the next one and the fraction.
struct Cell {
  __m256i at, next;
  __m256 frac;
};

[[gnu::always_inline]] inline Cell lane_cell(const LaneDust& d, Wide v, __m256d last,
                                             __m256i last_index) {
  const __m256d zero = _mm256_setzero_pd();
  const auto half = [&](__m256d x, __m128i& index, __m128& frac) {
    // std::clamp(x / cell - 0.5, 0, last) with its comparisons, then a not-a-number taken as 0.
    const __m256d q = d.by_inverse ? _mm256_mul_pd(x, d.inverse) : _mm256_div_pd(x, d.cell);
    const __m256d g0 = _mm256_sub_pd(q, _mm256_set1_pd(0.5));
    const __m256d g1 = _mm256_blendv_pd(g0, zero, _mm256_cmp_pd(g0, zero, _CMP_LT_OQ));
    const __m256d g = _mm256_blendv_pd(g1, last, _mm256_cmp_pd(last, g1, _CMP_LT_OQ));
    const __m256d nan = _mm256_cmp_pd(g, g, _CMP_UNORD_Q);
    const __m256d f0 = _mm256_floor_pd(_mm256_blendv_pd(g, zero, nan));
    index = _mm256_cvttpd_epi32(f0);
    frac = _mm256_cvtpd_ps(_mm256_blendv_pd(_mm256_sub_pd(g, f0), zero, nan));
  };
  __m128i i_lo, i_hi;
  __m128 f_lo, f_hi;
  half(v.lo, i_lo, f_lo);
  half(v.hi, i_hi, f_hi);
  Cell c;
  c.at = _mm256_set_m128i(i_hi, i_lo);
  c.next = _mm256_min_epi32(_mm256_add_epi32(c.at, _mm256_set1_epi32(1)), last_index);
  c.frac = _mm256_set_m128(f_hi, f_lo);
  return c;
}

// Dust::at in lanes.
[[gnu::always_inline]] inline __m256 lane_dust(const LaneDust& d, Wide x, Wide y) {
  const Cell cx = lane_cell(d, x, d.last_x, d.last_column);
  const Cell cy = lane_cell(d, y, d.last_y, d.last_row);
  const __m256i row0 = _mm256_mullo_epi32(cy.at, d.columns);
  const __m256i row1 = _mm256_mullo_epi32(cy.next, d.columns);
  const __m256 v00 = _mm256_i32gather_ps(d.values, _mm256_add_epi32(row0, cx.at), 4);
  const __m256 v10 = _mm256_i32gather_ps(d.values, _mm256_add_epi32(row0, cx.next), 4);
  const __m256 v01 = _mm256_i32gather_ps(d.values, _mm256_add_epi32(row1, cx.at), 4);
  const __m256 v11 = _mm256_i32gather_ps(d.values, _mm256_add_epi32(row1, cx.next), 4);
  const __m256 one = _mm256_set1_ps(1.0F);
  const __m256 ox = _mm256_sub_ps(one, cx.frac);
  const __m256 oy = _mm256_sub_ps(one, cy.frac);
  __m256 sum = _mm256_mul_ps(_mm256_mul_ps(v00, ox), oy);
  sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_mul_ps(v10, cx.frac), oy));
  sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_mul_ps(v01, ox), cy.frac));
  return _mm256_add_ps(sum, _mm256_mul_ps(_mm256_mul_ps(v11, cx.frac), cy.frac));
}

// quotient in lanes: min(a / b, 1.5), a not-a-number giving 1.5.
__m256 lane_quotient(__m256 a, __m256 b) {
  const __m256 cap = _mm256_set1_ps(1.5F);
  const __m256 q0 = _mm256_div_ps(a, b);
  const __m256 q = _mm256_blendv_ps(q0, cap, _mm256_cmp_ps(cap, q0, _CMP_LT_OQ));
  return _mm256_blendv_ps(q, cap, _mm256_cmp_ps(q, q, _CMP_UNORD_Q));
}

// Whether every lane of the three channels is +0.
bool all_zero(const __m256 (&c)[3]) {
  const __m256i bits = _mm256_castps_si256(_mm256_or_ps(_mm256_or_ps(c[0], c[1]), c[2]));
  return _mm256_testz_si256(bits, bits) != 0;
}

// Whether none of the 24 floats from `px` is -0 or not a number (adding +0 keeps each as it is).
bool plain_canvas(const float* px) {
  const __m256i negative_zero = _mm256_set1_epi32(static_cast<std::int32_t>(0x80000000U));
  __m256i odd = _mm256_setzero_si256();
  for (int j = 0; j < 3; ++j) {
    const __m256 v = _mm256_loadu_ps(px + 8 * j);
    odd = _mm256_or_si256(odd, _mm256_cmpeq_epi32(_mm256_castps_si256(v), negative_zero));
    odd = _mm256_or_si256(odd, _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)));
  }
  return _mm256_testz_si256(odd, odd) != 0;
}

// Adds the lanes' red, green and blue to eight interleaved canvas pixels from `px`.
void add_interleaved(float* px, __m256 r, __m256 g, __m256 b) {
  // Float q of the 24 is channel q % 3 of lane q / 3: each vector of 8 picks its lanes from the
  // three channels with one index vector and two blends.
  const __m256i at[3] = {_mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2),
                         _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5),
                         _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7)};
  const auto pick = [&](int j, auto green, auto blue) {
    const __m256 rg = _mm256_blend_ps(_mm256_permutevar8x32_ps(r, at[j]),
                                      _mm256_permutevar8x32_ps(g, at[j]), decltype(green)::value);
    const __m256 rgb =
        _mm256_blend_ps(rg, _mm256_permutevar8x32_ps(b, at[j]), decltype(blue)::value);
    _mm256_storeu_ps(px + 8 * j, _mm256_add_ps(_mm256_loadu_ps(px + 8 * j), rgb));
  };
  pick(0, std::integral_constant<int, 0x92>{}, std::integral_constant<int, 0x24>{});
  pick(1, std::integral_constant<int, 0x24>{}, std::integral_constant<int, 0x49>{});
  pick(2, std::integral_constant<int, 0x49>{}, std::integral_constant<int, 0x92>{});
}

}  // namespace

void plane_row_avx2(Rgb* row, std::uint64_t y, std::uint64_t x_min, std::uint64_t x_max,
                    const PlaneRowInput& in) {
  const LevelBlend& blend = *in.blend;
  LaneLevel fine, coarse;
  const bool lanes =
      lane_level(fine, *blend.fine, blend.fine_scale) &&
      (blend.coarse == nullptr || lane_level(coarse, *blend.coarse, blend.coarse_scale));
  const bool plain = plain_factor(in);
  // Dust without shades: the factor is one quotient of two dust samples, taken in lanes.
  const bool dust_lanes = !plain && in.shades.empty() && lane_dust_fits(*in.dust);
  // With an unsigned dust factor m, light of +0 adds c m = +0, which leaves every canvas value
  // but -0 and a not-a-number as it is: such groups skip the dust look-ups.
  const bool skip_dark = dust_lanes && in.dust_unsigned && std::isfinite(in.opacity) &&
                         in.opacity >= 0.0F && !std::signbit(in.opacity);
  std::optional<LaneDust> grid;
  if (dust_lanes) grid.emplace(*in.dust);
  const PlaneMap& map = *in.map;
  const auto fy = static_cast<double>(y);
  const double y_dvx = fy * map.dv.x;
  const double y_dvy = fy * map.dv.y;
  const double y_dust_x = in.dust_map == nullptr ? 0.0 : fy * in.dust_map->dv.x;
  const double y_dust_y = in.dust_map == nullptr ? 0.0 : fy * in.dust_map->dv.y;
  const auto box_x = static_cast<double>(in.box_x);
  const auto box_y = static_cast<double>(in.box_y);
  std::uint64_t x = x_min;
  for (; lanes && x < x_max && x_max - x >= kLanes; x += kLanes) {
    const auto fx = static_cast<double>(x);
    const Wide sx = lane_affine(map.origin.x, map.du.x, y_dvx, fx);
    const Wide sy = lane_affine(map.origin.y, map.du.y, y_dvy, fx);
    const __m256 lx = lane_local(sx, box_x);
    const __m256 ly = lane_local(sy, box_y);
    __m256 c[3];
    bool sampled = lane_sample(fine, lx, ly, c);
    if (sampled && blend.coarse != nullptr) {
      __m256 cc[3];
      sampled = lane_sample(coarse, lx, ly, cc);
      const __m256 weight = _mm256_set1_ps(blend.weight);
      for (int k = 0; sampled && k < 3; ++k) {
        c[k] = _mm256_add_ps(c[k], _mm256_mul_ps(_mm256_sub_ps(cc[k], c[k]), weight));
      }
    }
    if (!sampled) {
      alignas(32) float lxs[kLanes], lys[kLanes], light[3][kLanes];
      _mm256_store_ps(lxs, lx);
      _mm256_store_ps(lys, ly);
      for (std::uint64_t i = 0; i < kLanes; ++i) {
        const Rgb ci = blended_light(in, lxs[i], lys[i]);
        for (int k = 0; k < 3; ++k) light[k][i] = ci[k];
      }
      for (int k = 0; k < 3; ++k) c[k] = _mm256_load_ps(light[k]);
    }
    float* px = reinterpret_cast<float*>(row + x);
    if (skip_dark && all_zero(c) && plain_canvas(px)) continue;
    if (plain || dust_lanes) {
      __m256 m = _mm256_set1_ps(in.opacity);
      if (!plain) {
        const PlaneMap& dm = *in.dust_map;
        const __m256 now = lane_dust(*grid, lane_affine(dm.origin.x, dm.du.x, y_dust_x, fx),
                                     lane_affine(dm.origin.y, dm.du.y, y_dust_y, fx));
        m = _mm256_mul_ps(m, lane_quotient(now, lane_dust(*grid, sx, sy)));
      }
      add_interleaved(px, _mm256_mul_ps(c[0], m), _mm256_mul_ps(c[1], m), _mm256_mul_ps(c[2], m));
    } else {
      alignas(32) float m[3][kLanes];
      for (std::uint64_t i = 0; i < kLanes; ++i) {
        const auto fxi = static_cast<double>(x + i);
        const Rgb mi = pixel_factor(in, fxi, fy, apply(map, fxi, fy));
        for (int k = 0; k < 3; ++k) m[k][i] = mi[k];
      }
      add_interleaved(px, _mm256_mul_ps(c[0], _mm256_load_ps(m[0])),
                      _mm256_mul_ps(c[1], _mm256_load_ps(m[1])),
                      _mm256_mul_ps(c[2], _mm256_load_ps(m[2])));
    }
  }
  for (; x < x_max; ++x) plane_pixel(row[x], x, y, in);
}

}  // namespace quorb_parallax::render::internal
