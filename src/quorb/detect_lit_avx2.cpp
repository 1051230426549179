// AVX2 version of the lit mask row (compiled with -mavx2 only): eight comparisons a step, their
// sign bits gathered by movemask.
#include <immintrin.h>

#include "quorb/detect_lit.hpp"

namespace quorb::detect {

void lit_row_avx2(const float* excess, std::uint32_t width, std::uint64_t* words) noexcept {
  const __m256 zero = _mm256_setzero_ps();
  std::uint64_t x0 = 0;
  for (; x0 + 64 <= width; x0 += 64) {
    std::uint64_t word = 0;
    for (unsigned j = 0; j < 64; j += 8) {
      // Ordered, non-signalling greater-than: a NaN is not lit, as in the scalar loop.
      const __m256 lit = _mm256_cmp_ps(_mm256_loadu_ps(excess + x0 + j), zero, _CMP_GT_OQ);
      word |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_ps(lit))) << j;
    }
    words[x0 / 64] = word;
  }
  if (x0 < width) {
    std::uint64_t word = 0;
    for (unsigned j = 0; x0 + j < width; ++j)
      word |= static_cast<std::uint64_t>(excess[x0 + j] > 0.0f) << j;
    words[x0 / 64] = word;
  }
}

}  // namespace quorb::detect
