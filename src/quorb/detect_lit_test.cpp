// Every level of the lit mask row gives the portable bits; the portable row against its contract.
#include "quorb/detect_lit.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace quorb::detect {
namespace {

// Seeded by the caller so each width gets a fixed row; a fifth of the pixels are signed NaNs,
// infinities, signed zeros or denormals, the rest 1.5, 0, -1.5 or -3, so every word holds the
// comparison's edge cases.
std::vector<float> excess_row(std::uint32_t width, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            -0.0f,
                            0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min()};
  std::vector<float> row(width);
  for (std::uint32_t x = 0; x < width; ++x) {
    const std::uint32_t r = rng();
    row[x] = r % 5 == 0 ? specials[(r / 5) % 8]
                        : (r % 3 == 0 ? 1.5f : 0.0f) - (r % 7 == 0 ? 3.0f : 0.0f);
  }
  return row;
}

TEST(LitRow, EveryLevelGivesThePortableBits) {
  // Widths around every vector step and word.
  for (std::uint32_t width : {1u, 7u, 8u, 9u, 63u, 64u, 65u, 127u, 128u, 200u, 1001u}) {
    const std::vector<float> row = excess_row(width, width);
    const std::size_t words = (width + 63) / 64;
    // One spare word filled with 0x5555 past the (width + 63) / 64 row words exposes a write past
    // the row or a row word left partly unwritten.
    std::vector<std::uint64_t> expected(words + 1, 0x5555);
    lit_row_portable(row.data(), width, expected.data());
    // Each listed version must match the portable words exactly, spare word included; widths such
    // as 9 or 65 put the scalar tail to work.
    for (const auto& version : lit_row_levels().supported()) {
      std::vector<std::uint64_t> got(words + 1, 0x5555);
      version.fn(row.data(), width, got.data());
      EXPECT_EQ(got, expected) << quorb_base::simd_level_name(version.level) << " width " << width;
    }
  }
  // The kernel cached for the process must be the table's best pick.
  EXPECT_EQ(lit_row_kernel(), lit_row_levels().best());
}

TEST(LitRow, PortableSetsOneBitPerPixelAboveZero) {
  for (std::uint32_t width : {5u, 64u, 130u}) {
    const std::vector<float> row = excess_row(width, 3 * width);
    std::vector<std::uint64_t> words((width + 63) / 64 + 1, 0x5555);
    lit_row_portable(row.data(), width, words.data());
    // x stops before the spare word, so for width 5 it checks bits 0 to 63 of word 0, and bits 5
    // to 63 must be clear.
    for (std::uint32_t x = 0; x < words.size() * 64 - 64; ++x) {
      const bool bit = (words[x / 64] >> (x % 64)) & 1u;
      EXPECT_EQ(bit, x < width && row[x] > 0.0f) << "width " << width << " x " << x;
    }
    EXPECT_EQ(words.back(), 0x5555u) << "wrote past the row's words";
    std::vector<std::uint8_t> bytes(width);
    for (std::uint32_t x = 0; x < width; ++x)
      bytes[x] = row[x] > 0.0f ? std::uint8_t(x % 250 + 1) : 0;
    std::vector<std::uint64_t> from_bytes(words.size(), 0x5555);
    lit_row_u8(bytes.data(), width, from_bytes.data());
    EXPECT_EQ(from_bytes, words) << "width " << width;
  }
}

}  // namespace
}  // namespace quorb::detect
