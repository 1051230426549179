// Fused multiply-add variant of the float Gaussian blur rows. Only the functions below are built
// for processors with FMA (a function-level target after the includes, so no shared inline code
// is compiled for it); they run only where the one processor query, quorb_base::has_fma(),
// reports FMA with AVX.
#include <immintrin.h>

#include "quorb_imgproc/blur.hpp"
#include "quorb_imgproc/internal/blur.hpp"

#pragma GCC push_options
#pragma GCC target("avx,fma")

namespace quorb_imgproc::blur {
namespace {

// Single-lane fused multiply-add giving a * b + c with one rounding, so the scalar columns in the
// fused range round exactly like the 8-lane `_mm256_fmadd_ps` steps beside them.
inline float fma1(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

}  // namespace

// f holds all ksize weights, with f[h] the centre and f[h + j] the weight j taps away. The 3- and
// 5-tap paths add the two mirrored samples before multiplying, so they assume the kernel is
// symmetric. The general path walks the taps left to right instead.
void h_row_fma(const float* src, float* scratch, float* out, const float* f, std::size_t h,
               std::size_t width, BorderMode border, std::size_t width8) {
  const std::size_t ksize = 2 * h + 1;
  internal::pad_row_f32(src, width, h, border, scratch);
  const float* c = scratch + h;  // c[x + d] = s(d) at column x
  // With one tap the pass only scales each sample by f[0], and there are no border samples.
  if (ksize == 1) {
    for (std::size_t x = 0; x < width; ++x) out[x] = f[0] * c[x];
    return;
  }
  if (ksize == 3 || ksize == 5) {
    // Only columns below `even` (width rounded down to even) use fused steps. For width 13,
    // columns 0 to 7 are done by the vector loop, 8 to 11 by `fma1`, and column 12 by the unfused
    // formula.
    const std::size_t even = width & ~std::size_t{1};
    std::size_t x = 0;
    if (ksize == 3) {
      const __m256 f1 = _mm256_set1_ps(f[1]), f2 = _mm256_set1_ps(f[2]);
      for (; x + 8 <= even; x += 8) {
        // At x = 0 the load at c - 1 reads the left padding, which exists because h >= 1 here.
        const __m256 pair = _mm256_add_ps(_mm256_loadu_ps(c + x - 1), _mm256_loadu_ps(c + x + 1));
        _mm256_storeu_ps(out + x,
                         _mm256_fmadd_ps(f1, _mm256_loadu_ps(c + x), _mm256_mul_ps(f2, pair)));
      }
      for (; x < even; ++x) out[x] = fma1(f[1], c[x], f[2] * (c[x - 1] + c[x + 1]));
      // The unfused form rounds after each multiply and add. Its operand order fixes the bits of
      // the result, so it must stay in step with any reference that is compared bit for bit.
      for (; x < width; ++x) out[x] = c[x] * f[1] + (c[x - 1] + c[x + 1]) * f[2];
    } else {
      const __m256 f2 = _mm256_set1_ps(f[2]), f3 = _mm256_set1_ps(f[3]), f4 = _mm256_set1_ps(f[4]);
      for (; x + 8 <= even; x += 8) {
        const __m256 p1 = _mm256_add_ps(_mm256_loadu_ps(c + x - 1), _mm256_loadu_ps(c + x + 1));
        const __m256 p2 = _mm256_add_ps(_mm256_loadu_ps(c + x - 2), _mm256_loadu_ps(c + x + 2));
        const __m256 inner = _mm256_fmadd_ps(f2, _mm256_loadu_ps(c + x), _mm256_mul_ps(f3, p1));
        _mm256_storeu_ps(out + x, _mm256_fmadd_ps(f4, p2, inner));
      }
      for (; x < even; ++x) {
        out[x] = fma1(f[4], c[x - 2] + c[x + 2], fma1(f[2], c[x], f[3] * (c[x - 1] + c[x + 1])));
      }
      for (; x < width; ++x) {
        out[x] = (c[x] * f[2] + (c[x - 1] + c[x + 1]) * f[3]) + (c[x - 2] + c[x + 2]) * f[4];
      }
    }
    return;
  }
  // width8 comes from the caller. Each 8-wide store writes columns x to x + 7, so width8 must be a
  // multiple of 8 no larger than width.
  std::size_t x = 0;
  for (; x < width8; x += 8) {
    // This loop indexes scratch rather than c, so scratch[x + i] is the sample i - h columns from
    // x. The sum starts from the leftmost tap.
    __m256 a = _mm256_mul_ps(_mm256_set1_ps(f[0]), _mm256_loadu_ps(scratch + x));
    for (std::size_t i = 1; i < ksize; ++i) {
      a = _mm256_fmadd_ps(_mm256_set1_ps(f[i]), _mm256_loadu_ps(scratch + x + i), a);
    }
    _mm256_storeu_ps(out + x, a);
  }
  for (; x < width; ++x) {
    float a = f[0] * scratch[x];
    for (std::size_t i = 1; i < ksize; ++i) a = a + f[i] * scratch[x + i];
    out[x] = a;
  }
}

namespace {

// One column-pass output row; row(d) is the row-pass row d rows from the output row.
template <typename Row>
void v_row_fma_impl(Row row, float* out, const float* f, std::size_t h, std::size_t width,
                    std::size_t width8) {
  // r0 is the row-pass row at the output row itself. The other rows are fetched in mirrored pairs
  // through row(-j) and row(j).
  const float* r0 = row(0);
  if (h == 1) {
    const float* a = row(-1);
    const float* b = row(1);
    const __m256 f1 = _mm256_set1_ps(f[1]), f2 = _mm256_set1_ps(f[2]);
    std::size_t x = 0;
    for (; x < width8; x += 8) {
      const __m256 pair = _mm256_add_ps(_mm256_loadu_ps(a + x), _mm256_loadu_ps(b + x));
      _mm256_storeu_ps(out + x,
                       _mm256_fmadd_ps(pair, f2, _mm256_mul_ps(f1, _mm256_loadu_ps(r0 + x))));
    }
    // The tail uses the same fma(pair, f[2], f[1] * centre) shape as the vector loop, so the
    // three-tap column pass is fused across the whole width.
    for (; x < width; ++x) out[x] = fma1(a[x] + b[x], f[2], f[1] * r0[x]);
    return;
  }
  // out first gets the centre term and then serves as the accumulator for each ring, so it must
  // not alias any row that row() returns.
  const __m256 fh = _mm256_set1_ps(f[h]);
  for (std::size_t x = 0; x < width8; x += 8) {
    _mm256_storeu_ps(out + x, _mm256_mul_ps(fh, _mm256_loadu_ps(r0 + x)));
  }
  for (std::size_t x = width8; x < width; ++x) out[x] = f[h] * r0[x];
  // Rings are added in increasing distance; changing this order changes the rounding of the
  // result.
  for (std::size_t j = 1; j <= h; ++j) {
    const float* a = row(-static_cast<std::int64_t>(j));
    const float* b = row(static_cast<std::int64_t>(j));
    const __m256 fj = _mm256_set1_ps(f[h + j]);
    for (std::size_t x = 0; x < width8; x += 8) {
      const __m256 pair = _mm256_add_ps(_mm256_loadu_ps(a + x), _mm256_loadu_ps(b + x));
      _mm256_storeu_ps(out + x, _mm256_fmadd_ps(pair, fj, _mm256_loadu_ps(out + x)));
    }
    for (std::size_t x = width8; x < width; ++x) out[x] = out[x] + (a[x] + b[x]) * f[h + j];
  }
}

}  // namespace

void v_row_fma(const float* tmp, float* out, std::size_t y, const float* f, std::size_t h,
               std::size_t width, std::size_t height, BorderMode border, std::size_t width8) {
  const auto sh = static_cast<std::int64_t>(height);
  // Row y + d is mapped into 0 ... height - 1 by the border rule, and tmp is taken as height rows
  // of width floats.
  const auto row = [&](std::int64_t d) {
    return tmp + border::map_index(static_cast<std::int64_t>(y) + d, sh, border) * width;
  };
  v_row_fma_impl(row, out, f, h, width, width8);
}

}  // namespace quorb_imgproc::blur

namespace quorb_imgproc::internal {

void v_rows_fma(const float* const* rows, float* out, const float* f, std::size_t h,
                std::size_t width, std::size_t width8) {
  // rows holds 2h + 1 row pointers centred at rows[h], so row(d) is rows[h + d] and no border
  // mapping happens here.
  const auto row = [&](std::int64_t d) { return rows[static_cast<std::int64_t>(h) + d]; };
  blur::v_row_fma_impl(row, out, f, h, width, width8);
}

}  // namespace quorb_imgproc::internal

#pragma GCC pop_options
