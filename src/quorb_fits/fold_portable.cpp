// Portable 16-bit fold kernel; it defines the result every other level must give.
#include "quorb_fits/internal/fold.hpp"

namespace quorb_fits::internal {

void fold_be_u16_portable(const std::byte* in, std::uint16_t mask, std::uint16_t* out,
                          std::size_t words) {
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  for (std::size_t i = 0; i < words; ++i) {
    const auto word = static_cast<std::uint16_t>((p[2 * i] << 8) | p[2 * i + 1]);
    out[i] = static_cast<std::uint16_t>(word ^ mask);
  }
}

}  // namespace quorb_fits::internal
