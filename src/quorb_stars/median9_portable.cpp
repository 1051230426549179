// Portable level of the hot-pixel median along a row.
#include "quorb_stars/internal/median9.inl"

namespace quorb_stars::internal {

void median9_portable(const std::uint16_t* above, const std::uint16_t* row,
                      const std::uint16_t* below, std::size_t count, std::uint16_t least,
                      std::uint16_t* out) {
  median9_body(above, row, below, count, least, out);
}

}  // namespace quorb_stars::internal
