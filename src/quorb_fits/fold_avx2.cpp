// AVX2 16-bit fold kernel: byte shuffles on 32-byte vectors, 128 input bytes per step.
#include <immintrin.h>

#include "quorb_fits/internal/fold.hpp"

namespace quorb_fits::internal {

// Input is big-endian 16-bit words; each output word is the byte-swapped word XORed with mask. The
// result must match fold_be_u16_portable bit for bit.
void fold_be_u16_avx2(const std::byte* in, std::uint16_t mask, std::uint16_t* out,
                      std::size_t words) {
  // The shuffle indexes within each 128-bit lane, so the pair-swap pattern repeats for both
  // halves.
  const __m256i swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0,
                                        3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  const __m256i m = _mm256_set1_epi16(static_cast<short>(mask));
  std::size_t i = 0;
  // Each step covers 64 words (128 bytes) in four 32-byte loads; words=130 runs two steps and
  // leaves 2 words.
  for (; i + 64 <= words; i += 64) {
    for (std::size_t k = 0; k < 4; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i + 32 * k));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16 * k),
                          _mm256_xor_si256(_mm256_shuffle_epi8(v, swap), m));
    }
  }
  // The tail of fewer than 64 words, or every word when words is 0, goes through the portable
  // loop.
  fold_be_u16_portable(in + 2 * i, mask, out + i, words - i);
}

}  // namespace quorb_fits::internal
