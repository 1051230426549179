// VNG demosaicing with 256-bit vectors: eight pixels of one column parity at a time.
#include <immintrin.h>

#include <vector>

#include "quorb_stacking/internal/vng.hpp"

namespace quorb_stacking::internal {

// Fills out rows 0 to rows - 1 with source rows first_row onward, three floats per pixel, using
// the same steps as vng_pixel. It reads rows y - 2 to y + 2 of samples, so each processed row
// needs two rows above and below it. height is never read.
void vng_kernel_avx2(const float* samples, std::size_t width, std::size_t /*height*/,
                     const image::VngTables& t, std::size_t first_row, std::size_t rows,
                     float* out) {
  // Five source rows around the current one, each split into its even and odd columns, so the
  // eight same-parity pixels x, x + 2, … of a vector read contiguous samples.
  const std::size_t half = (width + 1) / 2;
  std::vector<float> split(5 * 2 * half);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 half_v = _mm256_set1_ps(0.5f);
  const __m256 one_half = _mm256_set1_ps(1.5f);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 zero = _mm256_setzero_ps();
  const auto absdiff = [&](__m256 a, __m256 b) {
    return _mm256_and_ps(_mm256_sub_ps(a, b), abs_mask);
  };

  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t y = first_row + r;
    for (std::size_t k = 0; k < 5; ++k) {
      const float* row = samples + (y + k - 2) * width;
      float* even = &split[(k * 2) * half];
      float* odd = &split[(k * 2 + 1) * half];
      for (std::size_t i = 0; i + 1 < width; i += 2) {
        even[i / 2] = row[i];
        odd[i / 2] = row[i + 1];
      }
      if (width % 2) even[width / 2] = row[width - 1];
    }
    float* orow = out + r * width * 3;
    for (std::size_t px = 0; px < 2; ++px) {
      // Same index as vng_pixel: row parity times two plus column parity.
      const int parity = static_cast<int>((y & 1) * 2 + px);
      const int own = t.center[parity];
      std::size_t x = 2 + px;
      // Lanes cover x to x + 14, and the window reaches x + 16, which must stay below width.
      // Example: with width 20, px 0 gives one vector for 2..16 and px 1 one for 3..17, leaving
      // the tail nothing.
      for (; x + 14 + 3 <= width; x += 16) {
        __m256 win[25];
        for (int pos = 0; pos < 25; ++pos) {
          const std::size_t xx = x + static_cast<std::size_t>(pos % 5) - 2;
          const std::size_t dy = static_cast<std::size_t>(pos / 5);
          // Cell pos is offset (pos % 5 - 2, pos / 5 - 2). Loading from the half with xx's parity
          // gives lane j the sample at column xx + 2j.
          win[pos] = _mm256_loadu_ps(&split[(dy * 2 + (xx & 1)) * half + (xx >> 1)]);
        }
        const __m256 c = win[12];
        __m256 g[image::kVngDirections];
        __m256 gmin = _mm256_set1_ps(__builtin_inff());
        __m256 gmax = _mm256_set1_ps(-__builtin_inff());
        for (int d = 0; d < image::kVngDirections; ++d) {
          const auto& p = t.pairs[d];
          g[d] = _mm256_add_ps(
              _mm256_add_ps(absdiff(win[p[0][0]], win[p[0][1]]),
                            absdiff(win[p[1][0]], win[p[1][1]])),
              _mm256_mul_ps(half_v, _mm256_add_ps(absdiff(win[p[2][0]], win[p[2][1]]),
                                                  absdiff(win[p[3][0]], win[p[3][1]]))));
          gmin = _mm256_blendv_ps(gmin, g[d], _mm256_cmp_ps(g[d], gmin, _CMP_LT_OQ));
          gmax = _mm256_blendv_ps(gmax, g[d], _mm256_cmp_ps(g[d], gmax, _CMP_GT_OQ));
        }
        // Example: gmin 4 and gmax 20 give 6 + 8 = 14, so directions with a gradient up to 14 are
        // averaged.
        const __m256 threshold = _mm256_add_ps(_mm256_mul_ps(one_half, gmin),
                                               _mm256_mul_ps(half_v, _mm256_sub_ps(gmax, gmin)));
        __m256 acc[3] = {zero, zero, zero};
        __m256 n = zero;
        for (int d = 0; d < image::kVngDirections; ++d) {
          __m256 sum[3] = {zero, zero, zero};
          // The centre sample joins its own colour's sum, and the tables count it once there.
          sum[own] = c;
          for (const auto& nb : t.neighbours[parity][d])
            sum[nb.color] = _mm256_add_ps(sum[nb.color], win[nb.position]);
          // With not-less-than and unordered, a lane is kept exactly when the portable test
          // threshold < g[d] is false.
          const __m256 keep = _mm256_cmp_ps(threshold, g[d], _CMP_NLT_UQ);
          __m256 mean[3];
          for (int k = 0; k < 3; ++k)
            mean[k] =
                _mm256_div_ps(sum[k], _mm256_set1_ps(static_cast<float>(t.counts[parity][d][k])));
          for (int k = 0; k < 3; ++k) {
            if (k == own) continue;
            // The blend adds this direction's colour difference only in kept lanes.
            acc[k] = _mm256_blendv_ps(
                acc[k], _mm256_add_ps(acc[k], _mm256_sub_ps(mean[k], mean[own])), keep);
          }
          n = _mm256_blendv_ps(n, _mm256_add_ps(n, one), keep);
        }
        alignas(32) float res[3][8];
        alignas(32) float counts[8];
        _mm256_store_ps(counts, n);
        for (int k = 0; k < 3; ++k)
          if (k != own) _mm256_store_ps(res[k], _mm256_add_ps(c, _mm256_div_ps(acc[k], n)));
        for (int j = 0; j < 8; ++j) {
          // A lane with no kept direction writes nothing, as vng_pixel does when n is zero. Only
          // the two channels other than own are written.
          if (!(counts[j] > 0)) continue;
          float* pixel = orow + (x + 2 * static_cast<std::size_t>(j)) * 3;
          for (int k = 0; k < 3; ++k)
            if (k != own) pixel[k] = res[k][j];
        }
      }
      // Remaining columns of this parity, one pixel at a time, read straight from samples.
      for (; x + 2 < width; x += 2) vng_pixel(samples, width, t, x, y, orow + x * 3);
    }
  }
}

}  // namespace quorb_stacking::internal
