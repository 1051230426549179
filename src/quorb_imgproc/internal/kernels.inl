// Kernel bodies, compiled once per processor level: each including file gets its own private copy
// (anonymous namespace), built with that file's instruction-set flags. Plain C++ written so that
// every output sample sees the same operations in the same order at any vector width.
#include <cstddef>
#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "quorb_imgproc/internal/kernels.hpp"

namespace quorb_imgproc::internal {
namespace {

// Kernels of up to 2 kHoistedTaps - 1 taps keep their weights in local tables.
constexpr std::size_t kHoistedTaps = 32;

// 16-bit sum of the row pass at one column (wrapping like the vector lanes).
inline std::uint16_t blur_u8_row_at(const std::uint8_t* c, const std::uint16_t* v, std::size_t h) {
  auto t = static_cast<std::uint16_t>(v[h] * c[0]);
  for (std::size_t j = 1; j <= h; ++j) {
    t = static_cast<std::uint16_t>(
        t + static_cast<std::uint16_t>(v[h - j] * c[-static_cast<std::ptrdiff_t>(j)]) +
        static_cast<std::uint16_t>(v[h + j] * c[j]));
  }
  return t;
}

void blur_u8_row(const std::uint8_t* padded, std::uint16_t* out, std::size_t width,
                 const std::uint16_t* v, std::size_t ksize) {
  // Integer sums are exact in any order (the total never exceeds 256 * 255, and every partial
  // sum is below it), so taps with equal weights on both sides are paired.
  const std::size_t h = (ksize - 1) / 2;
  const std::uint8_t* c = padded + h;
#if defined(__AVX2__)
  // Sixteen columns at a time, every tap accumulated in a register (sums modulo 2^16).
  std::size_t x0 = 0;
  if (h < kHoistedTaps) {
    // The weights broadcast once into a local table (the stores to out could alias v, so they
    // would otherwise be read again for every step).
    __m256i wa[kHoistedTaps], wb[kHoistedTaps];
    bool paired[kHoistedTaps];
    for (std::size_t j = 0; j <= h; ++j) {
      wa[j] = _mm256_set1_epi16(static_cast<short>(v[h - j]));
      wb[j] = _mm256_set1_epi16(static_cast<short>(v[h + j]));
      paired[j] = v[h - j] == v[h + j];
    }
    for (; x0 + 16 <= width; x0 += 16) {
      const std::uint8_t* at = c + x0;
      const auto load = [&](std::ptrdiff_t d) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + d)));
      };
      __m256i acc = _mm256_mullo_epi16(load(0), wa[0]);
      for (std::size_t j = 1; j <= h; ++j) {
        const auto sj = static_cast<std::ptrdiff_t>(j);
        if (paired[j]) {
          acc = _mm256_add_epi16(acc,
                                 _mm256_mullo_epi16(_mm256_add_epi16(load(-sj), load(sj)), wa[j]));
        } else {
          acc = _mm256_add_epi16(acc, _mm256_mullo_epi16(load(-sj), wa[j]));
          acc = _mm256_add_epi16(acc, _mm256_mullo_epi16(load(sj), wb[j]));
        }
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x0), acc);
    }
  }
  for (; x0 + 16 <= width; x0 += 16) {
    const auto load = [&](std::ptrdiff_t d) {
      return _mm256_cvtepu8_epi16(_mm_loadu_si128(
          reinterpret_cast<const __m128i*>(c + static_cast<std::ptrdiff_t>(x0) + d)));
    };
    __m256i acc = _mm256_mullo_epi16(load(0), _mm256_set1_epi16(static_cast<short>(v[h])));
    for (std::size_t j = 1; j <= h; ++j) {
      const auto sj = static_cast<std::ptrdiff_t>(j);
      const std::uint16_t va = v[h - j], vb = v[h + j];
      if (va == vb) {
        const __m256i pair = _mm256_add_epi16(load(-sj), load(sj));
        acc = _mm256_add_epi16(acc,
                               _mm256_mullo_epi16(pair, _mm256_set1_epi16(static_cast<short>(va))));
      } else {
        acc = _mm256_add_epi16(
            acc, _mm256_mullo_epi16(load(-sj), _mm256_set1_epi16(static_cast<short>(va))));
        acc = _mm256_add_epi16(
            acc, _mm256_mullo_epi16(load(sj), _mm256_set1_epi16(static_cast<short>(vb))));
      }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x0), acc);
  }
  for (; x0 < width; ++x0) out[x0] = blur_u8_row_at(c + x0, v, h);
#else
  const std::uint16_t vh = v[h];
  for (std::size_t x = 0; x < width; ++x) out[x] = static_cast<std::uint16_t>(vh * c[x]);
  for (std::size_t j = 1; j <= h; ++j) {
    const std::uint16_t va = v[h - j], vb = v[h + j];
    const std::uint8_t* a = c - j;
    const std::uint8_t* b = c + j;
    if (va == vb) {
      if (va == 0) continue;
      for (std::size_t x = 0; x < width; ++x) {
        const auto pair = static_cast<std::uint16_t>(a[x] + b[x]);
        out[x] = static_cast<std::uint16_t>(out[x] + static_cast<std::uint16_t>(va * pair));
      }
    } else {
      for (std::size_t x = 0; x < width; ++x) {
        out[x] = static_cast<std::uint16_t>(out[x] + static_cast<std::uint16_t>(va * a[x]) +
                                            static_cast<std::uint16_t>(vb * b[x]));
      }
    }
  }
#endif
}

// The column pass at one column (32-bit sums modulo 2^32, like the vector lanes).
inline std::uint8_t blur_u8_col_at(const std::uint16_t* const* rows, std::size_t x,
                                   const std::uint16_t* v, std::size_t ksize) {
  std::uint32_t acc = 0;
  for (std::size_t s = 0; s < ksize; ++s) acc += static_cast<std::uint32_t>(v[s]) * rows[s][x];
  const std::uint32_t q = (acc + 32768u) >> 16;
  return static_cast<std::uint8_t>(q > 255u ? 255u : q);
}

void blur_u8_col(const std::uint16_t* const* rows, std::uint8_t* out, std::size_t width,
                 const std::uint16_t* v, std::size_t ksize) {
#if defined(__AVX2__)
  std::size_t x = 0;
  const std::size_t h = (ksize - 1) / 2;
  bool small_weights = true;
  std::uint32_t weight_sum = 0;
  for (std::size_t s = 0; s < ksize; ++s) {
    small_weights = small_weights && v[s] <= 32767;
    weight_sum += v[s];
  }
  if (small_weights && h < kHoistedTaps) {
    // Sixteen columns at a time, the two taps of equal distance in one multiply-add of 16-bit
    // pairs. The samples (up to 65535) are taken as signed t - 32768, so each pair sum
    // va (a - 32768) + vb (b - 32768) is exact in 32 bits, and 32768 times the weight sum added
    // at the end restores the sum of v t modulo 2^32: the same bits as the lane-wise sum. The
    // lanes come out in the interleaved order of the unpacks, which the final pack undoes.
    const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
    const __m256i offset = _mm256_set1_epi32(static_cast<int>(32768u * weight_sum + 32768u));
    const __m256i top = _mm256_set1_epi32(255);
    // The taps with a weight, their rows and weight pairs in local tables (the stores to out
    // could alias rows and v, so they would otherwise be read again for every step).
    const std::uint16_t* ra[kHoistedTaps];
    const std::uint16_t* rb[kHoistedTaps];
    __m256i w[kHoistedTaps];
    std::size_t pairs = 0;
    for (std::size_t j = 1; j <= h; ++j) {
      const std::uint32_t va = v[h - j], vb = v[h + j];
      if (va == 0 && vb == 0) continue;
      ra[pairs] = rows[h - j];
      rb[pairs] = rows[h + j];
      w[pairs++] = _mm256_set1_epi32(static_cast<int>(va | (vb << 16)));
    }
    const std::uint16_t* rc = rows[h];
    const __m256i wc = _mm256_set1_epi32(static_cast<int>(v[h]));
    const auto load = [&](const std::uint16_t* row, std::size_t at) {
      return _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + at)), bias);
    };
    for (; x + 16 <= width; x += 16) {
      const __m256i c = load(rc, x);
      __m256i lo_acc = _mm256_madd_epi16(_mm256_unpacklo_epi16(c, c), wc);
      __m256i hi_acc = _mm256_madd_epi16(_mm256_unpackhi_epi16(c, c), wc);
      for (std::size_t p = 0; p < pairs; ++p) {
        const __m256i a = load(ra[p], x), b = load(rb[p], x);
        lo_acc = _mm256_add_epi32(lo_acc, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), w[p]));
        hi_acc = _mm256_add_epi32(hi_acc, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), w[p]));
      }
      const __m256i qa =
          _mm256_min_epu32(_mm256_srli_epi32(_mm256_add_epi32(lo_acc, offset), 16), top);
      const __m256i qb =
          _mm256_min_epu32(_mm256_srli_epi32(_mm256_add_epi32(hi_acc, offset), 16), top);
      const __m256i q16 = _mm256_packus_epi32(qa, qb);
      const __m256i q8 = _mm256_permute4x64_epi64(_mm256_packus_epi16(q16, q16), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm256_castsi256_si128(q8));
    }
  }
  // Sixteen columns at a time: full 32-bit products from the low and high product halves, kept
  // in the interleaved lane order that the final pack undoes.
  for (; x + 16 <= width; x += 16) {
    __m256i lo_acc = _mm256_setzero_si256(), hi_acc = _mm256_setzero_si256();
    for (std::size_t s = 0; s < ksize; ++s) {
      if (v[s] == 0) continue;
      const __m256i w = _mm256_set1_epi16(static_cast<short>(v[s]));
      const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[s] + x));
      const __m256i lo = _mm256_mullo_epi16(t, w), hi = _mm256_mulhi_epu16(t, w);
      lo_acc = _mm256_add_epi32(lo_acc, _mm256_unpacklo_epi16(lo, hi));
      hi_acc = _mm256_add_epi32(hi_acc, _mm256_unpackhi_epi16(lo, hi));
    }
    const __m256i half = _mm256_set1_epi32(32768), top = _mm256_set1_epi32(255);
    const __m256i qa = _mm256_min_epu32(_mm256_srli_epi32(_mm256_add_epi32(lo_acc, half), 16), top);
    const __m256i qb = _mm256_min_epu32(_mm256_srli_epi32(_mm256_add_epi32(hi_acc, half), 16), top);
    const __m256i q16 = _mm256_packus_epi32(qa, qb);
    const __m256i q8 = _mm256_permute4x64_epi64(_mm256_packus_epi16(q16, q16), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm256_castsi256_si128(q8));
  }
  for (; x < width; ++x) out[x] = blur_u8_col_at(rows, x, v, ksize);
#else
  const std::size_t h = (ksize - 1) / 2;
  constexpr std::size_t kBlock = 512;
  std::uint32_t acc[kBlock];
  for (std::size_t x0 = 0; x0 < width; x0 += kBlock) {
    const std::size_t n = width - x0 < kBlock ? width - x0 : kBlock;
    const std::uint32_t vh = v[h];
    const std::uint16_t* c = rows[h] + x0;
    for (std::size_t x = 0; x < n; ++x) acc[x] = vh * c[x];
    for (std::size_t j = 1; j <= h; ++j) {
      const std::uint32_t va = v[h - j], vb = v[h + j];
      const std::uint16_t* a = rows[h - j] + x0;
      const std::uint16_t* b = rows[h + j] + x0;
      if (va == vb) {
        if (va == 0) continue;
        for (std::size_t x = 0; x < n; ++x) {
          acc[x] += va * (static_cast<std::uint32_t>(a[x]) + static_cast<std::uint32_t>(b[x]));
        }
      } else {
        for (std::size_t x = 0; x < n; ++x) acc[x] += va * a[x] + vb * b[x];
      }
    }
    for (std::size_t x = 0; x < n; ++x) {
      const std::uint32_t q = (acc[x] + 32768u) >> 16;
      out[x0 + x] = static_cast<std::uint8_t>(q > 255u ? 255u : q);
    }
  }
#endif
}

void blur_f32_row(const float* padded, float* out, std::size_t width, const float* f,
                  std::size_t ksize) {
  // With c = padded + h, c[x + d] is s(d) at column x; m_k and p_k are c shifted by -k and +k.
  if (ksize == 1) {
    for (std::size_t x = 0; x < width; ++x) out[x] = f[0] * padded[x];
  } else if (ksize == 3) {
    const float *m1 = padded, *c = padded + 1, *p1 = padded + 2;
    const float f1 = f[1], f2 = f[2];
    for (std::size_t x = 0; x < width; ++x) out[x] = c[x] * f1 + (m1[x] + p1[x]) * f2;
  } else if (ksize == 5) {
    const float *m2 = padded, *m1 = padded + 1, *c = padded + 2, *p1 = padded + 3, *p2 = padded + 4;
    const float f2 = f[2], f3 = f[3], f4 = f[4];
    for (std::size_t x = 0; x < width; ++x) {
      out[x] = (c[x] * f2 + (m1[x] + p1[x]) * f3) + (m2[x] + p2[x]) * f4;
    }
  } else {
    const float fa = f[0];
    for (std::size_t x = 0; x < width; ++x) out[x] = fa * padded[x];
    for (std::size_t i = 1; i < ksize; ++i) {
      const float fi = f[i];
      const float* p = padded + i;
      for (std::size_t x = 0; x < width; ++x) out[x] = out[x] + fi * p[x];
    }
  }
}

void blur_f32_col(const float* const* rows, float* out, std::size_t width, const float* f,
                  std::size_t ksize) {
  const std::size_t h = (ksize - 1) / 2;
  const float* c = rows[h];
  if (ksize == 3) {
    const float* a = rows[0];
    const float* b = rows[2];
    const float f1 = f[1], f2 = f[2];
    for (std::size_t x = 0; x < width; ++x) out[x] = (a[x] + b[x]) * f2 + c[x] * f1;
    return;
  }
  const float fh = f[h];
  for (std::size_t x = 0; x < width; ++x) out[x] = fh * c[x];
  for (std::size_t j = 1; j <= h; ++j) {
    const float* a = rows[h - j];
    const float* b = rows[h + j];
    const float fj = f[h + j];
    for (std::size_t x = 0; x < width; ++x) out[x] = out[x] + (a[x] + b[x]) * fj;
  }
}

// The median of nine through a 19-step compare-exchange network (the result is the median of the
// multiset, so any correct network gives the same bits).
template <typename V, typename Min, typename Max>
inline V median9(V* p, Min mn, Max mx) {
  static constexpr std::uint8_t kNetwork[19][2] = {
      {1, 2}, {4, 5}, {7, 8}, {0, 1}, {3, 4}, {6, 7}, {1, 2}, {4, 5}, {7, 8}, {0, 3},
      {5, 8}, {4, 7}, {3, 6}, {1, 4}, {2, 5}, {4, 7}, {4, 2}, {6, 4}, {4, 2}};
#pragma GCC unroll 19
  for (const auto& step : kNetwork) {
    const V a = p[step[0]], b = p[step[1]];
    p[step[0]] = mn(a, b);
    p[step[1]] = mx(a, b);
  }
  return p[4];
}

inline std::uint8_t median3_at(const std::uint8_t* r0, const std::uint8_t* r1,
                               const std::uint8_t* r2, std::size_t x) {
  std::uint8_t p[9] = {r0[x - 1], r0[x],     r0[x + 1], r1[x - 1], r1[x],
                       r1[x + 1], r2[x - 1], r2[x],     r2[x + 1]};
  return median9(
      p, [](std::uint8_t a, std::uint8_t b) { return a < b ? a : b; },
      [](std::uint8_t a, std::uint8_t b) { return a < b ? b : a; });
}

void median3_row(const std::uint8_t* r0, const std::uint8_t* r1, const std::uint8_t* r2,
                 std::uint8_t* out, std::size_t width) {
  std::size_t x = 0;
#if defined(__AVX2__)
  // The median of nine as the median of (largest column minimum, median of column medians,
  // smallest column maximum), the columns being the sorted vertical triples.
  const auto mn = [](__m256i a, __m256i b) { return _mm256_min_epu8(a, b); };
  const auto mx = [](__m256i a, __m256i b) { return _mm256_max_epu8(a, b); };
  const auto med3 = [&](__m256i a, __m256i b, __m256i c) { return mx(mn(a, b), mn(mx(a, b), c)); };
  for (; x + 32 <= width; x += 32) {
    __m256i lo[3], mid[3], hi[3];
    for (int i = 0; i < 3; ++i) {
      const auto at = static_cast<std::ptrdiff_t>(x) + i - 1;
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + at));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + at));
      const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r2 + at));
      const __m256i t = mn(a, b), u = mx(a, b);
      const __m256i v = mx(t, c);
      lo[i] = mn(t, c);
      mid[i] = mn(u, v);
      hi[i] = mx(u, v);
    }
    const __m256i m = med3(mx(mx(lo[0], lo[1]), lo[2]), med3(mid[0], mid[1], mid[2]),
                           mn(mn(hi[0], hi[1]), hi[2]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), m);
  }
#endif
  for (; x < width; ++x) out[x] = median3_at(r0, r1, r2, x);
}

// Byte-wise minimum and maximum, as a scalar and (AVX2) a 32-byte vector operation.
struct MinU8 {
  static std::uint8_t one(std::uint8_t a, std::uint8_t b) { return b < a ? b : a; }
#if defined(__AVX2__)
  static __m256i vec(__m256i a, __m256i b) {
    return _mm256_min_epu8(a, b);
  }
#endif
};
struct MaxU8 {
  static std::uint8_t one(std::uint8_t a, std::uint8_t b) { return b > a ? b : a; }
#if defined(__AVX2__)
  static __m256i vec(__m256i a, __m256i b) {
    return _mm256_max_epu8(a, b);
  }
#endif
};

// Minimum and maximum are exact in any order and grouping, so the levels may differ in both.
template <typename Op>
void rows_u8(std::uint8_t* dst, const std::uint8_t* const* rows, std::size_t count, std::size_t n) {
#if defined(__AVX2__)
  // All rows in one pass, 32 bytes at a time, the extremum kept in a register.
  const auto load = [](const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  };
  std::size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    __m256i acc = load(rows[0] + x);
    for (std::size_t r = 1; r < count; ++r) acc = Op::vec(acc, load(rows[r] + x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), acc);
  }
  for (; x < n; ++x) {
    std::uint8_t a = rows[0][x];
    for (std::size_t r = 1; r < count; ++r) a = Op::one(a, rows[r][x]);
    dst[x] = a;
  }
#else
  // Row after row, each pass a plain loop.
  if (count == 1) {
    for (std::size_t x = 0; x < n; ++x) dst[x] = rows[0][x];
    return;
  }
  const std::uint8_t* a = rows[0];
  const std::uint8_t* b = rows[1];
  for (std::size_t x = 0; x < n; ++x) dst[x] = Op::one(a[x], b[x]);
  for (std::size_t r = 2; r < count; ++r) {
    const std::uint8_t* c = rows[r];
    for (std::size_t x = 0; x < n; ++x) dst[x] = Op::one(dst[x], c[x]);
  }
#endif
}

template <typename Op>
void run_u8(std::uint8_t* dst, const std::uint8_t* src, std::size_t length, std::size_t n) {
#if defined(__AVX2__)
  const auto load = [](const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  };
  std::size_t x = 0;
  for (; x + 32 <= n; x += 32) {
    __m256i acc = load(src + x);
    for (std::size_t i = 1; i < length; ++i) acc = Op::vec(acc, load(src + x + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x), acc);
  }
  for (; x < n; ++x) {
    std::uint8_t a = src[x];
    for (std::size_t i = 1; i < length; ++i) a = Op::one(a, src[x + i]);
    dst[x] = a;
  }
#else
  for (std::size_t x = 0; x < n; ++x) dst[x] = src[x];
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t* c = src + i;
    for (std::size_t x = 0; x < n; ++x) dst[x] = Op::one(dst[x], c[x]);
  }
#endif
}

void min_rows_u8(std::uint8_t* dst, const std::uint8_t* const* rows, std::size_t count,
                 std::size_t n) {
  rows_u8<MinU8>(dst, rows, count, n);
}
void max_rows_u8(std::uint8_t* dst, const std::uint8_t* const* rows, std::size_t count,
                 std::size_t n) {
  rows_u8<MaxU8>(dst, rows, count, n);
}
void min_run_u8(std::uint8_t* dst, const std::uint8_t* src, std::size_t length, std::size_t n) {
  run_u8<MinU8>(dst, src, length, n);
}
void max_run_u8(std::uint8_t* dst, const std::uint8_t* src, std::size_t length, std::size_t n) {
  run_u8<MaxU8>(dst, src, length, n);
}

void binary_gt_u8(const std::uint8_t* in, std::uint8_t* out, std::size_t n, std::uint8_t t) {
  for (std::size_t i = 0; i < n; ++i) out[i] = in[i] > t ? 255 : 0;
}

inline std::int32_t abs32(std::int32_t v) {
  return v < 0 ? -v : v;
}

// Gradients at column x with neighbour columns l and r.
inline void canny_gradient_at(const std::uint8_t* up, const std::uint8_t* mid,
                              const std::uint8_t* down, std::size_t l, std::size_t x, std::size_t r,
                              std::int32_t* dx, std::int32_t* dy, std::int32_t* mag) {
  const auto s = [&](std::size_t i) {
    return static_cast<std::int32_t>(up[i]) + 2 * static_cast<std::int32_t>(mid[i]) +
           static_cast<std::int32_t>(down[i]);
  };
  const auto d = [&](std::size_t i) {
    return static_cast<std::int32_t>(down[i]) - static_cast<std::int32_t>(up[i]);
  };
  const std::int32_t gx = s(r) - s(l);
  const std::int32_t gy = d(l) + 2 * d(x) + d(r);
  dx[x] = gx;
  dy[x] = gy;
  mag[x] = abs32(gx) + abs32(gy);
}

void canny_gradient(const std::uint8_t* up, const std::uint8_t* mid, const std::uint8_t* down,
                    std::int32_t* dx, std::int32_t* dy, std::int32_t* mag, std::size_t width) {
  // Integer sums are exact in any order.
  canny_gradient_at(up, mid, down, 0, 0, width > 1 ? 1 : 0, dx, dy, mag);
  if (width == 1) return;
  std::size_t x = 1;
#if defined(__AVX2__)
  for (; x + 17 <= width; x += 16) {
    const auto load = [&](const std::uint8_t* r, std::size_t i) {
      return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i)));
    };
    const __m256i ul = load(up, x - 1), uc = load(up, x), ur = load(up, x + 1);
    const __m256i ml = load(mid, x - 1), mr = load(mid, x + 1);
    const __m256i dl = load(down, x - 1), dc = load(down, x), dr = load(down, x + 1);
    const __m256i dm = _mm256_sub_epi16(mr, ml);
    const __m256i gx =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_sub_epi16(ur, ul), _mm256_add_epi16(dm, dm)),
                         _mm256_sub_epi16(dr, dl));
    const __m256i vc = _mm256_sub_epi16(dc, uc);
    const __m256i gy =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_sub_epi16(dl, ul), _mm256_add_epi16(vc, vc)),
                         _mm256_sub_epi16(dr, ur));
    const __m256i m = _mm256_add_epi16(_mm256_abs_epi16(gx), _mm256_abs_epi16(gy));
    const auto store = [&](std::int32_t* out, __m256i v) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                          _mm256_cvtepi16_epi32(_mm256_castsi256_si128(v)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 8),
                          _mm256_cvtepi16_epi32(_mm256_extracti128_si256(v, 1)));
    };
    store(dx, gx);
    store(dy, gy);
    store(mag, m);
  }
#endif
  for (; x + 1 < width; ++x) canny_gradient_at(up, mid, down, x - 1, x, x + 1, dx, dy, mag);
  canny_gradient_at(up, mid, down, width - 2, width - 1, width - 1, dx, dy, mag);
}

// 0 weak candidate, 1 not an edge, 2 edge, by the integer tangent tests.
inline std::uint8_t canny_nms_at(const std::int32_t* up, const std::int32_t* mid,
                                 const std::int32_t* down, std::int32_t gx, std::int32_t gy,
                                 std::size_t x, std::int32_t low, std::int32_t high) {
  const std::int32_t m = mid[x];
  if (m <= low) return 1;
  const std::int32_t ax = abs32(gx);
  const std::int32_t ay = abs32(gy) * 32768;
  bool maximum;
  if (ay < ax * 13573) {
    maximum = m > mid[x - 1] && m >= mid[x + 1];
  } else if (ay > ax * 79109) {
    maximum = m > up[x] && m >= down[x];
  } else if ((gx ^ gy) >= 0) {
    maximum = m > up[x - 1] && m > down[x + 1];
  } else {
    maximum = m > up[x + 1] && m > down[x - 1];
  }
  if (!maximum) return 1;
  return m > high ? 2 : 0;
}

std::size_t canny_nms(const std::int32_t* mag_up, const std::int32_t* mag,
                      const std::int32_t* mag_down, const std::int32_t* dx, const std::int32_t* dy,
                      std::size_t width, std::int32_t low, std::int32_t high, std::uint8_t* state,
                      std::uint32_t* strong) {
  std::size_t n = 0;
  std::size_t x = 0;
#if defined(__AVX2__)
  const __m256i vlow = _mm256_set1_epi32(low), vhigh = _mm256_set1_epi32(high);
  const __m256i k1 = _mm256_set1_epi32(13573), k2 = _mm256_set1_epi32(79109);
  const __m256i one = _mm256_set1_epi32(1), zero = _mm256_setzero_si256();
  const auto state8 = [&](std::size_t i) {
    const auto ld = [&](const std::int32_t* p) {
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    };
    const __m256i m = ld(mag + i);
    const __m256i gx = ld(dx + i), gy = ld(dy + i);
    const __m256i ax = _mm256_abs_epi32(gx);
    const __m256i ay = _mm256_slli_epi32(_mm256_abs_epi32(gy), 15);
    const __m256i horizontal = _mm256_cmpgt_epi32(_mm256_mullo_epi32(ax, k1), ay);
    const __m256i vertical = _mm256_cmpgt_epi32(ay, _mm256_mullo_epi32(ax, k2));
    const __m256i opposite = _mm256_cmpgt_epi32(zero, _mm256_xor_si256(gx, gy));
    const __m256i h_max = _mm256_andnot_si256(_mm256_cmpgt_epi32(ld(mag + i + 1), m),
                                              _mm256_cmpgt_epi32(m, ld(mag + i - 1)));
    const __m256i v_max = _mm256_andnot_si256(_mm256_cmpgt_epi32(ld(mag_down + i), m),
                                              _mm256_cmpgt_epi32(m, ld(mag_up + i)));
    const __m256i d1_max = _mm256_and_si256(_mm256_cmpgt_epi32(m, ld(mag_up + i - 1)),
                                            _mm256_cmpgt_epi32(m, ld(mag_down + i + 1)));
    const __m256i d2_max = _mm256_and_si256(_mm256_cmpgt_epi32(m, ld(mag_up + i + 1)),
                                            _mm256_cmpgt_epi32(m, ld(mag_down + i - 1)));
    __m256i maximum = _mm256_blendv_epi8(d1_max, d2_max, opposite);
    maximum = _mm256_blendv_epi8(maximum, v_max, vertical);
    maximum = _mm256_blendv_epi8(maximum, h_max, horizontal);
    const __m256i cand = _mm256_and_si256(maximum, _mm256_cmpgt_epi32(m, vlow));
    const __m256i edge = _mm256_and_si256(cand, _mm256_cmpgt_epi32(m, vhigh));
    // 1 + cand - 2 edge with cand, edge in {0, -1}.
    return _mm256_sub_epi32(_mm256_add_epi32(one, cand), _mm256_add_epi32(edge, edge));
  };
  for (; x + 16 <= width; x += 16) {
    const __m256i s16 =
        _mm256_permute4x64_epi64(_mm256_packs_epi32(state8(x), state8(x + 8)), 0xD8);
    const __m128i s8 =
        _mm_packus_epi16(_mm256_castsi256_si128(s16), _mm256_extracti128_si256(s16, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + x), s8);
    auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(s8, _mm_set1_epi8(2))));
    while (bits != 0) {
      strong[n++] = static_cast<std::uint32_t>(x) + static_cast<std::uint32_t>(__builtin_ctz(bits));
      bits &= bits - 1;
    }
  }
#endif
  for (; x < width; ++x) {
    const std::uint8_t st = canny_nms_at(mag_up, mag, mag_down, dx[x], dy[x], x, low, high);
    state[x] = st;
    if (st == 2) strong[n++] = static_cast<std::uint32_t>(x);
  }
  return n;
}

void atrous_row(const float* src, float* dst, std::size_t lo, std::size_t hi, std::size_t step) {
  // Callers guarantee 2 * step <= lo and hi + 2 * step <= the row length.
  if (hi <= lo) return;
  const float* m2 = src + lo - 2 * step;
  const float* m1 = src + lo - step;
  const float* c = src + lo;
  const float* p1 = src + lo + step;
  const float* p2 = src + lo + 2 * step;
  float* out = dst + lo;
  const std::size_t n = hi - lo;
  for (std::size_t x = 0; x < n; ++x) {
    out[x] =
        (((m2[x] * 0.0625f + m1[x] * 0.25f) + c[x] * 0.375f) + p1[x] * 0.25f) + p2[x] * 0.0625f;
  }
}

void atrous_col(const float* const* rows, float* dst, std::size_t width) {
  const float* a = rows[0];
  const float* b = rows[1];
  const float* c = rows[2];
  const float* d = rows[3];
  const float* e = rows[4];
  for (std::size_t x = 0; x < width; ++x) {
    dst[x] = (((a[x] * 0.0625f + b[x] * 0.25f) + c[x] * 0.375f) + d[x] * 0.25f) + e[x] * 0.0625f;
  }
}

void subtract_f32(float* dst, const float* src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = dst[i] - src[i];
}

void detail_f32(const float* a, float* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    b[i] = d > 0.0f ? d : 0.0f;
  }
}

constexpr Kernels kTable{blur_u8_row, blur_u8_col,  blur_f32_row,   blur_f32_col,
                         median3_row, min_rows_u8,  max_rows_u8,    min_run_u8,
                         max_run_u8,  binary_gt_u8, canny_gradient, canny_nms,
                         atrous_row,  atrous_col,   subtract_f32,   detail_f32};

}  // namespace
}  // namespace quorb_imgproc::internal
