// Star-distance file: decoding limits, the per-tile magnitude stop and the cone's edge.
#include "quorb/catalog/star_distances.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb::catalog::star_distances {
namespace {

// The raw stored codes of one star, one field for each column of the tile.
struct Raw {
  std::uint32_t ra, dec;
  std::uint16_t mag, dist;
  std::uint8_t flags;
};

// One band: two tiles (ra 0-180 and 180-360); all stars go into tile 0, in the given order.
std::string file_of(const std::vector<Raw>& stars) {
  std::string b = "QUORBDI1";
  // Appends v's bytes in host order, which matches the reader's little-endian layout only on a
  // little-endian host.
  const auto put = [&](auto v) { b.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(std::uint32_t{1});
  b.append("0123456789abcdef");
  // max_mag sits at offset 28 and the text length at 32.
  put(20.5F);
  put(std::uint16_t{3});
  // 0xff is not valid UTF-8, so the decoded header text shows a replacement character.
  b.append(
      "\xff"
      "ab");
  // Pads the 37-byte header to 40, where the index starts.
  b.resize(40, '\0');
  put(std::uint64_t{64});
  put(static_cast<std::uint32_t>(stars.size()));
  // The empty second tile points just past tile 0's data, so it still lies inside the file.
  put(std::uint64_t{64 + 13 * stars.size()});
  put(std::uint32_t{0});
  for (const Raw& s : stars) put(s.ra);
  for (const Raw& s : stars) put(s.dec);
  for (const Raw& s : stars) put(s.mag);
  for (const Raw& s : stars) put(s.dist);
  for (const Raw& s : stars) put(s.flags);
  return b;
}

TEST(StarDistances, DecodesAndStopsAtTheFirstFainterStar) {
  quorb_base::test_support::TempDir dir;
  const std::uint32_t equator = 2147483648U;
  // Every ra code is a few thousand, a tiny fraction of a degree, so all four stars lie inside the
  // 1-degree cone.
  const auto path = dir.write("s.bin", file_of({{0, equator, 0, 0, 0xFE},
                                                {1000, equator, 1000, 1, 1},
                                                {2000, equator, 65535, 65535, 3},
                                                {3000, equator, 0, 32768, 0}}));
  const auto catalog = StarDistanceCatalog::open(path);
  ASSERT_OK(catalog);
  EXPECT_EQ(catalog->max_mag(), 20.5F);
  EXPECT_EQ(catalog->header_text(),
            "\xef\xbf\xbd"
            "ab");
  EXPECT_EQ(std::memcmp(catalog->reserved().data(), "0123456789abcdef", 16), 0);
  const auto all = catalog->cone(0, 0, 1, 99.0F);
  ASSERT_EQ(all.size(), 4U);
  EXPECT_EQ(all[0].magnitude, -3.0F);
  EXPECT_FALSE(all[0].distance);
  EXPECT_FALSE(all[0].hipparcos);  // only bit 0 marks Hipparcos
  EXPECT_EQ(all[1].distance, 1.0);
  EXPECT_TRUE(all[1].hipparcos);
  EXPECT_EQ(all[2].magnitude, 65535.0F / 1000.0F - 3.0F);
  EXPECT_DOUBLE_EQ(*all[2].distance, 100000.0);
  // Under a limit of 50 the reader leaves the tile at the 62.535 star: the bright star stored
  // after it is not read.
  EXPECT_EQ(catalog->cone(0, 0, 1, 50.0F).size(), 2U);
  // Under -2.5 the first star (-3.0) passes, but the second (-2.0) ends the tile.
  EXPECT_EQ(catalog->cone(0, 0, 1, -2.5F).size(), 1U);
}

TEST(StarDistances, TheConeEdgeIsIncluded) {
  quorb_base::test_support::TempDir dir;
  const std::uint32_t equator = 2147483648U;
  const auto path = dir.write("s.bin", file_of({{0, equator, 100, 1, 0}}));
  const auto catalog = StarDistanceCatalog::open(path);
  ASSERT_OK(catalog);
  // The equator code decodes to slightly above 0. With the centre 1 degree of ra away, the
  // separation comes out just under 1 degree, inside a radius of 1.0 but outside 0.999.
  const double dec = equator / 4294967295.0 * 180.0 - 90.0;
  EXPECT_EQ(catalog->cone(1.0, dec, 1.0, 99.0F).size(), 1U);
  EXPECT_EQ(catalog->cone(1.0, dec, 0.999, 99.0F).size(), 0U);
  // cos(NaN) makes the sum NaN, and a NaN comparison never skips the star.
  EXPECT_EQ(catalog->cone(std::nan(""), dec, 1.0, 99.0F).size(), 1U);  // NaN includes
}

}  // namespace
}  // namespace quorb::catalog::star_distances
