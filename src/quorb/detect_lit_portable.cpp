// Portable versions of the lit mask row; the float one defines the result of every other version.
#include <algorithm>

#include "quorb/detect_lit.hpp"

namespace quorb::detect {
namespace {

template <typename E>
void lit_row(const E* excess, std::uint32_t width, std::uint64_t* words) noexcept {
  for (std::uint64_t x0 = 0; x0 < width; x0 += 64) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(64, width - x0));
    std::uint64_t word = 0;
    for (std::uint32_t j = 0; j < n; ++j)
      word |= static_cast<std::uint64_t>(excess[x0 + j] > E{0}) << j;
    words[x0 / 64] = word;
  }
}

}  // namespace

void lit_row_portable(const float* excess, std::uint32_t width, std::uint64_t* words) noexcept {
  lit_row(excess, width, words);
}

void lit_row_u8(const std::uint8_t* excess, std::uint32_t width, std::uint64_t* words) noexcept {
  lit_row(excess, width, words);
}

}  // namespace quorb::detect
