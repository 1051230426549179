// AVX2 version of the triangle row kernel (compiled with -mavx2 only, no fused multiply-add):
// four values of k per step, the same comparisons and divisions as the portable version.
#include <immintrin.h>

#include <array>
#include <bit>

#include "quorb/solve/triangle_row.hpp"

namespace quorb::solve {
namespace {

// For each 4-bit mask of kept lanes, the 32-bit element indices that move the kept lanes to the
// front, in lane order: `pairs` for 64-bit lanes, `lows` for the low halves of 64-bit lanes.
struct Compress {
  alignas(32) std::array<std::int32_t, 8> pairs{};
  alignas(32) std::array<std::int32_t, 8> lows{};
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
      ++at;
    }
  }
  return t;
}

constexpr std::array<Compress, 16> kCompress = compress_table();

inline __m256i as_int(__m256d v) noexcept {
  return _mm256_castpd_si256(v);
}

// The side of rank `rank` in each lane, given the ranks p1 and p2 of the second and third sides.
inline __m256d slot(__m256i rank, __m256i p1, __m256i p2, __m256d s0, __m256d s1,
                    __m256d s2) noexcept {
  const __m256d from1 = _mm256_castsi256_pd(_mm256_cmpeq_epi64(p1, rank));
  const __m256d from2 = _mm256_castsi256_pd(_mm256_cmpeq_epi64(p2, rank));
  return _mm256_blendv_pd(_mm256_blendv_pd(s0, s1, from1), s2, from2);
}

// The vertex opposite the side of rank `rank` in each lane.
inline __m256i vertex(__m256i rank, __m256i p1, __m256i p2, __m256i i, __m256i j,
                      __m256i k) noexcept {
  const __m256i from1 = _mm256_cmpeq_epi64(p1, rank);
  const __m256i from2 = _mm256_cmpeq_epi64(p2, rank);
  return _mm256_blendv_epi8(_mm256_blendv_epi8(i, j, from1), k, from2);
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
  const __m256i rank0 = _mm256_setzero_si256(), rank1 = _mm256_set1_epi64x(1),
                rank2 = _mm256_set1_epi64x(2), four = _mm256_set1_epi64x(4);
  __m256i vk = _mm256_setr_epi64x(k, std::int64_t{k} + 1, std::int64_t{k} + 2, std::int64_t{k} + 3);
  for (; k_end - k >= 4; k += 4, vk = _mm256_add_epi64(vk, four)) {
    const __m256d s0 = _mm256_loadu_pd(opposite_i + k), s1 = _mm256_loadu_pd(opposite_j + k);
    // Comparison masks are -1 where true, so a rank is 0 minus its two masks. Without NaN the
    // three ranks are 0, 1 and 2 in some order: the rank of the first side is the one left.
    const __m256i ge01 = as_int(_mm256_cmp_pd(s0, s1, _CMP_GE_OQ));
    const __m256i gt21 = as_int(_mm256_cmp_pd(s2, s1, _CMP_GT_OQ));
    const __m256i ge02 = as_int(_mm256_cmp_pd(s0, s2, _CMP_GE_OQ));
    const __m256i ge12 = as_int(_mm256_cmp_pd(s1, s2, _CMP_GE_OQ));
    const __m256i p1 = _mm256_sub_epi64(_mm256_sub_epi64(rank0, ge01), gt21);
    const __m256i p2 = _mm256_sub_epi64(_mm256_sub_epi64(rank0, ge02), ge12);
    const __m256d longest = slot(rank0, p1, p2, s0, s1, s2);
    const __m256d middle = slot(rank1, p1, p2, s0, s1, s2);
    const __m256d shortest = slot(rank2, p1, p2, s0, s1, s2);
    const __m256d mid = _mm256_div_pd(middle, longest);
    const __m256d min = _mm256_div_pd(shortest, longest);
    const __m256d drop = _mm256_or_pd(_mm256_cmp_pd(longest, zero, _CMP_LE_OQ),
                                      _mm256_cmp_pd(min, thin, _CMP_LT_OQ));
    const unsigned keep = ~static_cast<unsigned>(_mm256_movemask_pd(drop)) & 0xFu;
    if (keep == 0) continue;
    const Compress& c = kCompress[keep];
    const __m256i pairs = _mm256_load_si256(reinterpret_cast<const __m256i*>(c.pairs.data()));
    const __m256i lows = _mm256_load_si256(reinterpret_cast<const __m256i*>(c.lows.data()));
    store_doubles(out.mid_ratio + kept, mid, pairs);
    store_doubles(out.min_ratio + kept, min, pairs);
    store_doubles(out.longest + kept, longest, pairs);
    store_indices(out.first + kept, vertex(rank0, p1, p2, vi, vj, vk), lows);
    store_indices(out.second + kept, vertex(rank1, p1, p2, vi, vj, vk), lows);
    store_indices(out.third + kept, vertex(rank2, p1, p2, vi, vj, vk), lows);
    kept += static_cast<std::size_t>(std::popcount(keep));
  }
  const TriangleRowOut rest{out.first + kept,     out.second + kept,    out.third + kept,
                            out.mid_ratio + kept, out.min_ratio + kept, out.longest + kept};
  return kept + triangle_row_portable(opposite_i, opposite_j, side_ij, i, j, k, k_end, rest);
}

}  // namespace quorb::solve
