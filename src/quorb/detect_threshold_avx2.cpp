// AVX2 version of the threshold row kernel (compiled with -mavx2 only, no fused multiply-add).
#include <immintrin.h>

#include <algorithm>

#include "quorb/detect_threshold.hpp"

namespace quorb::detect {

void threshold_row_avx2(const float* row, float* excess, std::uint32_t width,
                        std::uint32_t tile_size, const float* background, const float* noise,
                        float sigma) noexcept {
  std::uint64_t x = 0;
  for (std::size_t i = 0; x < width; ++i) {
    const std::uint64_t end = std::min<std::uint64_t>(width, x + tile_size);
    const float b = background[i];
    const float t = sigma * noise[i];
    const __m256 vb = _mm256_set1_ps(b);
    const __m256 vt = _mm256_set1_ps(t);
    for (; x + 8 <= end; x += 8) {
      const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(row + x), vb);
      // Ordered, non-signalling greater-than: NaN differences are not lit, as in the scalar loop.
      const __m256 lit = _mm256_cmp_ps(d, vt, _CMP_GT_OQ);
      _mm256_storeu_ps(excess + x, _mm256_and_ps(lit, d));
    }
    for (; x < end; ++x) {
      const float d = row[x] - b;
      excess[x] = d > t ? d : 0.0f;
    }
  }
}

}  // namespace quorb::detect
