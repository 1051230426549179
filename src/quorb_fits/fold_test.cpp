// Every level of the 16-bit fold kernel gives the bits of the portable one.
#include <gtest/gtest.h>

#include "quorb_base/test_support/fill.hpp"
#include "quorb_fits/image.hpp"
#include "quorb_fits/internal/fold.hpp"

namespace quorb_fits {
namespace {

TEST(FoldKernel, EveryLevelMatchesPortable) {
  const std::vector<std::byte> bytes = quorb_base::test_support::random_bytes(2 * 1000 + 2, 7);
  for (const auto& version : internal::fold_levels().supported()) {
    for (const std::uint16_t mask : {std::uint16_t{0}, std::uint16_t{0x8000}}) {
      // Lengths around every vector step and odd start offsets exercise tails and alignment.
      for (std::size_t words : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 130u, 999u}) {
        for (std::size_t start : {0u, 1u}) {
          std::vector<std::uint16_t> want(words), got(words);
          internal::fold_be_u16_portable(bytes.data() + start, mask, want.data(), words);
          version.fn(bytes.data() + start, mask, got.data(), words);
          EXPECT_EQ(got, want) << quorb_base::simd_level_name(version.level) << " words " << words;
        }
      }
    }
  }
}

TEST(FoldKernel, SwapsAndFlips) {
  const std::vector<std::byte> bytes = {std::byte{0x80}, std::byte{0x00}, std::byte{0x7F},
                                        std::byte{0xFF}, std::byte{0x12}, std::byte{0x34}};
  std::vector<std::uint16_t> out = {9};
  fold_be_u16(bytes, 0x8000, out);
  EXPECT_EQ(out, (std::vector<std::uint16_t>{9, 0x0000, 0xFFFF, 0x9234}));
  out.clear();
  fold_be_u16(bytes, 0, out);
  EXPECT_EQ(out, (std::vector<std::uint16_t>{0x8000, 0x7FFF, 0x1234}));
}

}  // namespace
}  // namespace quorb_fits
