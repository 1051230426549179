// SSE4.1 16-bit fold kernel: byte shuffles on 16-byte vectors, 32 input bytes per step.
#include <immintrin.h>

#include "quorb_fits/internal/fold.hpp"

namespace quorb_fits::internal {

void fold_be_u16_sse41(const std::byte* in, std::uint16_t mask, std::uint16_t* out,
                       std::size_t words) {
  // Swapping each byte pair turns a big-endian word into its native value on x86 before the mask
  // is XORed in.
  const __m128i swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  const __m128i m = _mm_set1_epi16(static_cast<short>(mask));
  std::size_t i = 0;
  // Each step does two unaligned 16-byte loads, 16 words in all; words=17 runs one step and leaves
  // 1 word.
  for (; i + 16 <= words; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_xor_si128(_mm_shuffle_epi8(a, swap), m));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8),
                     _mm_xor_si128(_mm_shuffle_epi8(b, swap), m));
  }
  // The tail of fewer than 16 words goes to the portable kernel at matching input and output
  // offsets, so any length gives the portable result.
  fold_be_u16_portable(in + 2 * i, mask, out + i, words - i);
}

}  // namespace quorb_fits::internal
