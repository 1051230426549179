// Every level of the hot-pixel median along a row against the median of the nine samples sorted.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "quorb_base/simd.hpp"
#include "quorb_stars/internal/median9.hpp"

namespace quorb_stars::internal {
namespace {

TEST(Median9, EveryLevelGivesTheSortedMedianRule) {
  std::uint64_t s = 77;
  const auto next = [&] {
    // Each call advances a 64-bit linear congruential state and returns its top 31 bits; the
    // uint16 cast below keeps only the low 16 of those.
    s = s * 6364136223846793005u + 1442695040888963407u;
    return s >> 33;
  };
  // Full-range samples, runs of equal ones and the extremes.
  const std::size_t width = 140;
  std::vector<std::uint16_t> rows(3 * width);
  for (auto& v : rows) {
    // One sample in six each is 0, 65535 or 1000, giving runs of ties and extremes; the other half
    // take a fresh draw.
    const auto kind = next() % 6;
    v = kind == 0 ? 0 : kind == 1 ? 65535 : kind == 2 ? 1000 : static_cast<std::uint16_t>(next());
  }
  const std::uint16_t* above = rows.data();
  const std::uint16_t* row = above + width;
  // Output x reads columns x to x + 2 of the three rows, so a count of width - 2 reaches the last
  // column.
  const std::uint16_t* below = row + width;
  // Counts below, at and past the vector blocks, with tails of every length.
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16},
                                  std::size_t{17}, std::size_t{47}, width - 2}) {
    for (const std::uint16_t least : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{66},
                                      std::uint16_t{40000}, std::uint16_t{65535}}) {
      std::vector<std::uint16_t> want(count);
      for (std::size_t x = 0; x < count; ++x) {
        std::array<std::uint16_t, 9> nine{};
        for (std::size_t k = 0; k < 3; ++k) {
          nine[k] = above[x + k];
          nine[3 + k] = row[x + k];
          nine[6 + k] = below[x + k];
        }
        // The fifth smallest of nine samples is their median.
        std::nth_element(nine.begin(), nine.begin() + 4, nine.end());
        // As ints, c - m may be negative; the centre is replaced when it is at least least away,
        // so least 0 always takes the median.
        const int m = nine[4], c = row[x + 1];
        want[x] = static_cast<std::uint16_t>(std::abs(c - m) >= least ? m : c);
      }
      for (const auto& version : median9_levels().supported()) {
        // The slot past count starts at 12345 to catch writes beyond the row.
        std::vector<std::uint16_t> got(count + 1, 12345);
        version.fn(above, row, below, count, least, got.data());
        for (std::size_t x = 0; x < count; ++x)
          ASSERT_EQ(got[x], want[x]) << quorb_base::simd_level_name(version.level)
                                     << " count=" << count << " least=" << least << " x=" << x;
        EXPECT_EQ(got[count], 12345) << "wrote past the row";
      }
    }
  }
}

}  // namespace
}  // namespace quorb_stars::internal
