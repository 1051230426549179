// AVX2 level of the hot-pixel median along a row (the same body compiled with -mavx2).
#include "quorb_stars/internal/median9.inl"

namespace quorb_stars::internal {

void median9_avx2(const std::uint16_t* above, const std::uint16_t* row, const std::uint16_t* below,
                  std::size_t count, std::uint16_t least, std::uint16_t* out) {
  median9_body(above, row, below, count, least, out);
}

}  // namespace quorb_stars::internal
