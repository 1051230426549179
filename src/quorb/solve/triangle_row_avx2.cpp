// AVX2 versions of the triangle row kernels (compiled with -mavx2 only, no fused multiply-add):
// four values of k per step, the same comparisons, divisions and conversions as the portable
// versions.
#include <immintrin.h>

#include <array>
#include <bit>

#include "quorb/solve/triangle_row.hpp"

namespace quorb::solve {
namespace {

// For each 4-bit mask of kept lanes, the 32-bit element indices that move the kept lanes to the
// front, in lane order: `pairs` for 64-bit lanes, `lows` for the low halves of 64-bit lanes,
// `singles` for the first four 32-bit lanes.
struct Compress {
  alignas(32) std::array<std::int32_t, 8> pairs{};
  alignas(32) std::array<std::int32_t, 8> lows{};
  alignas(32) std::array<std::int32_t, 8> singles{};
};

constexpr std::array<Compress, 16> compress_table() {
  std::array<Compress, 16> t{};
  for (int m = 0; m < 16; ++m) {
    int at = 0;
    for (int lane = 0; lane < 4; ++lane) {
      if (!((m >> lane) & 1)) continue;
      t[m].pairs[2 * at] = 2 * lane;
      t[m].pairs[2 * at + 1] = 2 * lane + 1;
      t[m].lows[at] = 2 * lane;
      t[m].singles[at] = lane;
      ++at;
    }
  }
  return t;
}

constexpr std::array<Compress, 16> kCompress = compress_table();

inline __m256i as_int(__m256d v) noexcept {
  return _mm256_castpd_si256(v);
}

// The three sides of four triangles (opposite i, opposite j, opposite k) ranked longest first,
// and the two ratios.
struct Sides {
  Sides(__m256d s0, __m256d s1, __m256d s2) noexcept {
    // Comparison masks are -1 where true, so a rank is 0 minus its two masks. Without NaN the
    // three ranks are 0, 1 and 2 in some order: the rank of the first side is the one left.
    const __m256i ge01 = as_int(_mm256_cmp_pd(s0, s1, _CMP_GE_OQ));
    const __m256i gt21 = as_int(_mm256_cmp_pd(s2, s1, _CMP_GT_OQ));
    const __m256i ge02 = as_int(_mm256_cmp_pd(s0, s2, _CMP_GE_OQ));
    const __m256i ge12 = as_int(_mm256_cmp_pd(s1, s2, _CMP_GE_OQ));
    const __m256i none = _mm256_setzero_si256();
    p1 = _mm256_sub_epi64(_mm256_sub_epi64(none, ge01), gt21);
    p2 = _mm256_sub_epi64(_mm256_sub_epi64(none, ge02), ge12);
    // Without NaN or -0 the side of each rank is the largest, the middle and the least of the
    // three values: equal sides are equal bits.
    const __m256d low01 = _mm256_min_pd(s0, s1), high01 = _mm256_max_pd(s0, s1);
    longest = _mm256_max_pd(high01, s2);
    const __m256d middle = _mm256_max_pd(low01, _mm256_min_pd(high01, s2));
    const __m256d shortest = _mm256_min_pd(low01, s2);
    mid = _mm256_div_pd(middle, longest);
    min = _mm256_div_pd(shortest, longest);
  }
  // The vertex opposite the side of rank `Rank` in each lane.
  template <int Rank>
  [[nodiscard]] __m256i vertex(__m256i i, __m256i j, __m256i k) const noexcept {
    const __m256i rank = _mm256_set1_epi64x(Rank);
    const __m256i from1 = _mm256_cmpeq_epi64(p1, rank);
    const __m256i from2 = _mm256_cmpeq_epi64(p2, rank);
    return _mm256_blendv_epi8(_mm256_blendv_epi8(i, j, from1), k, from2);
  }
  // The vertices below 256 as first | second << 8 | third << 16: each vertex shifted by 8 times
  // the rank of the side opposite it.
  [[nodiscard]] __m256i packed(__m256i i, __m256i j, __m256i k) const noexcept {
    const __m256i p0 = _mm256_sub_epi64(_mm256_sub_epi64(_mm256_set1_epi64x(3), p1), p2);
    return _mm256_add_epi64(_mm256_add_epi64(_mm256_sllv_epi64(i, _mm256_slli_epi64(p0, 3)),
                                             _mm256_sllv_epi64(j, _mm256_slli_epi64(p1, 3))),
                            _mm256_sllv_epi64(k, _mm256_slli_epi64(p2, 3)));
  }

  __m256i p1, p2;
  __m256d longest, mid, min;
};

// catalog_coordinate in each lane, as 32-bit integers: max and min give the second operand for
// NaN and for equal operands, as the portable tests do.
inline __m128i coordinate(__m256d x, __m256d last) noexcept {
  return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(x, _mm256_setzero_pd()), last));
}

inline void store_doubles(double* at, __m256d v, __m256i pairs) noexcept {
  _mm256_storeu_pd(at, _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), pairs)));
}

inline void store_indices(std::uint32_t* at, __m256i v, __m256i lows) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                   _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(v, lows)));
}

}  // namespace

std::size_t triangle_row_avx2(const double* opposite_i, const double* opposite_j, double side_ij,
                              std::uint32_t i, std::uint32_t j, std::uint32_t k_begin,
                              std::uint32_t k_end, const TriangleRowOut& out) noexcept {
  if (k_begin >= k_end) return 0;
  std::size_t kept = 0;
  std::uint32_t k = k_begin;
  const __m256d s2 = _mm256_set1_pd(side_ij);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d thin = _mm256_set1_pd(0.12);
  const __m256i vi = _mm256_set1_epi64x(i), vj = _mm256_set1_epi64x(j);
  const __m256i four = _mm256_set1_epi64x(4);
  __m256i vk = _mm256_setr_epi64x(k, std::int64_t{k} + 1, std::int64_t{k} + 2, std::int64_t{k} + 3);
  for (; k_end - k >= 4; k += 4, vk = _mm256_add_epi64(vk, four)) {
    const Sides r(_mm256_loadu_pd(opposite_i + k), _mm256_loadu_pd(opposite_j + k), s2);
    const __m256d drop = _mm256_or_pd(_mm256_cmp_pd(r.longest, zero, _CMP_LE_OQ),
                                      _mm256_cmp_pd(r.min, thin, _CMP_LT_OQ));
    const unsigned keep = ~static_cast<unsigned>(_mm256_movemask_pd(drop)) & 0xFu;
    if (keep == 0) continue;
    const Compress& c = kCompress[keep];
    const __m256i pairs = _mm256_load_si256(reinterpret_cast<const __m256i*>(c.pairs.data()));
    const __m256i lows = _mm256_load_si256(reinterpret_cast<const __m256i*>(c.lows.data()));
    store_doubles(out.mid_ratio + kept, r.mid, pairs);
    store_doubles(out.min_ratio + kept, r.min, pairs);
    store_doubles(out.longest + kept, r.longest, pairs);
    store_indices(out.first + kept, r.vertex<0>(vi, vj, vk), lows);
    store_indices(out.second + kept, r.vertex<1>(vi, vj, vk), lows);
    store_indices(out.third + kept, r.vertex<2>(vi, vj, vk), lows);
    kept += static_cast<std::size_t>(std::popcount(keep));
  }
  const TriangleRowOut rest{out.first + kept,     out.second + kept,    out.third + kept,
                            out.mid_ratio + kept, out.min_ratio + kept, out.longest + kept};
  return kept + triangle_row_portable(opposite_i, opposite_j, side_ij, i, j, k, k_end, rest);
}

std::size_t catalog_row_avx2(const double* opposite_i, const double* opposite_j, double side_ij,
                             std::uint32_t i, std::uint32_t j, std::uint32_t k_begin,
                             std::uint32_t k_end, const CatalogSideBins& sides,
                             CatalogTriangle* out, CatalogCell* cells) noexcept {
  if (k_begin >= k_end) return 0;
  std::size_t kept = 0;
  std::uint32_t k = k_begin;
  const __m256d s2 = _mm256_set1_pd(side_ij);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d thin = _mm256_set1_pd(0.12);
  const __m256d row_origin = _mm256_set1_pd(0.12), column_origin = _mm256_set1_pd(0.5);
  const __m256d rows = _mm256_set1_pd(kCatalogRowsPerUnit);
  const __m256d columns = _mm256_set1_pd(kCatalogColumnsPerUnit);
  const __m256d last_row = _mm256_set1_pd(static_cast<double>(kCatalogRows - 1));
  const __m256d last_column = _mm256_set1_pd(static_cast<double>(kCatalogColumns - 1));
  const __m128i row_stride = _mm_set1_epi32(static_cast<std::int32_t>(kCatalogColumns));
  const __m128i base = _mm_set1_epi32(sides.base), none = _mm_setzero_si128();
  const __m128i top_bin = _mm_set1_epi32(63);
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i vi = _mm256_set1_epi64x(i), vj = _mm256_set1_epi64x(j);
  const __m256i four = _mm256_set1_epi64x(4);
  __m256i vk = _mm256_setr_epi64x(k, std::int64_t{k} + 1, std::int64_t{k} + 2, std::int64_t{k} + 3);
  const __m256i lanes = _mm256_setr_epi64x(0, 1, 2, 3);
  for (; k < k_end; k += 4, vk = _mm256_add_epi64(vk, four)) {
    // The last step of a row loads only the lanes before k_end; the others are left out.
    const __m256i inside = _mm256_cmpgt_epi64(_mm256_set1_epi64x(std::int64_t{k_end} - k), lanes);
    const Sides r(_mm256_maskload_pd(opposite_i + k, inside),
                  _mm256_maskload_pd(opposite_j + k, inside), s2);
    const __m256d drop = _mm256_or_pd(_mm256_or_pd(_mm256_cmp_pd(r.longest, zero, _CMP_LE_OQ),
                                                   _mm256_cmp_pd(r.min, thin, _CMP_LT_OQ)),
                                      _mm256_or_pd(_mm256_cmp_pd(r.mid, r.mid, _CMP_UNORD_Q),
                                                   _mm256_cmp_pd(r.min, r.min, _CMP_UNORD_Q)));
    unsigned keep = ~static_cast<unsigned>(_mm256_movemask_pd(drop)) &
                    static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(inside)));
    if (keep == 0) continue;
    // Every lane's cell is in range (a ratio that is not a number gives coordinate 0), so
    // every lane may look up its cell's mask.
    const __m128i row = coordinate(_mm256_mul_pd(_mm256_sub_pd(r.min, row_origin), rows), last_row);
    const __m128i column =
        coordinate(_mm256_mul_pd(_mm256_sub_pd(r.mid, column_origin), columns), last_column);
    const __m128i cell = _mm_add_epi32(_mm_mullo_epi32(row, row_stride), column);
    const __m128 rounded = _mm256_cvtpd_ps(r.longest);
    // catalog_side_bin of each lane (positive sides: their bits are in order), then the bit of
    // that bin in the mask of the lane's cell.
    const __m128i bin = _mm_min_epi32(
        _mm_max_epi32(_mm_sub_epi32(_mm_srli_epi32(_mm_castps_si128(rounded), 20), base), none),
        top_bin);
    const __m256i mask =
        _mm256_i32gather_epi64(reinterpret_cast<const long long*>(sides.masks), cell, 8);
    const __m256i bit = _mm256_and_si256(_mm256_srlv_epi64(mask, _mm256_cvtepu32_epi64(bin)), one);
    keep &= static_cast<unsigned>(
        _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(bit, one))));
    // Most lanes are left out here, in no pattern a branch could follow: the stores run for
    // none kept as well, and write only scratch then.
    const Compress& c = kCompress[keep];
    const __m256i pairs = _mm256_load_si256(reinterpret_cast<const __m256i*>(c.pairs.data()));
    const __m256i singles = _mm256_load_si256(reinterpret_cast<const __m256i*>(c.singles.data()));
    const __m256i packed = r.packed(vi, vj, vk);
    const __m256i entries = _mm256_or_si256(_mm256_cvtepu32_epi64(_mm_castps_si128(rounded)),
                                            _mm256_slli_epi64(packed, 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + kept),
                        _mm256_permutevar8x32_epi32(entries, pairs));
    const __m128i moved =
        _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castsi128_si256(cell), singles));
    if constexpr (sizeof(CatalogCell) == 2) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(cells + kept), _mm_packus_epi32(moved, moved));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cells + kept), moved);
    }
    kept += static_cast<std::size_t>(std::popcount(keep));
  }
  return kept;
}

}  // namespace quorb::solve
