/*
 * Builds photometry files byte by byte, writes them to a temporary directory and checks two
 * things: that open decodes the header and index and refuses each kind of damage with its own
 * message, and that cone decodes the star columns and stops at the magnitude limit. one_band_file
 * produces a valid one-band file with every star in the first tile, and the damage tests patch
 * single fields of it. open_error opens a byte string and returns either the error message or
 * "opened".
 */
#include "quorb/catalog/photometry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb::catalog::photometry {
namespace {

// Appends the low `bytes` bytes of v, least significant first.
void put(std::string& b, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct Coded {
  std::uint32_t ra, dec;
  std::uint16_t mag;
  std::int16_t color;
  std::uint8_t flags;
};

// A one-band file (one tile covering the sky) laid out from the format table.
std::string one_band_file(const std::vector<Coded>& stars, std::string text = "hi") {
  std::string b = "QUORBPH1";
  put(b, 1, 4);
  b += std::string(16, 'r');
  put(b, text.size(), 2);
  b += text;
  while (b.size() % 8) b.push_back('\0');
  // One band of the grid holds two tiles: the stars in the first, the second empty.
  const std::uint64_t data = b.size() + 24;
  put(b, data, 8);
  put(b, stars.size(), 4);
  put(b, data, 8);
  put(b, 0, 4);
  for (const Coded& s : stars) put(b, s.ra, 4);
  for (const Coded& s : stars) put(b, s.dec, 4);
  for (const Coded& s : stars) put(b, s.mag, 2);
  for (const Coded& s : stars) put(b, static_cast<std::uint16_t>(s.color), 2);
  for (const Coded& s : stars) put(b, s.flags, 1);
  return b;
}

std::string open_error(const std::string& bytes) {
  quorb_base::test_support::TempDir dir;
  auto cat = PhotometryCatalog::open(dir.write("p.bin", bytes));
  return cat ? std::string("opened") : cat.error().message();
}

TEST(PhotometryCatalog, DecodesColumnsAndStopsAtTheMagnitudeLimit) {
  quorb_base::test_support::TempDir dir;
  const std::vector<Coded> stars{{0, 2147483648u, 0, 500, 0},
                                 {4294967295u, 2147483648u, 13000, -32768, 0},
                                 {100, 2147483648u, 13001, 700, 1}};
  auto cat = PhotometryCatalog::open(dir.write("p.bin", one_band_file(stars, "abc")));
  ASSERT_TRUE(cat) << cat.error().message();
  EXPECT_EQ(cat->header_text(), "abc");
  // Header text "abc" ends at 33, which rounds up to 40, and the two entries add 24.
  EXPECT_EQ(cat->index()[0].offset, 40u + 24u);  // three text bytes: the index starts at 40
  // 62.535 is the largest G a u16 code can give (65535 / 1000 - 3). The third star, at 10.001, is
  // dropped under a limit of 10.
  auto all = cat->cone(0.0, 0.0, 90.0, 62.535f);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].g, -3.0f);
  EXPECT_TRUE(all[0].color_present);
  EXPECT_EQ(all[0].bp_rp, 0.5f);
  EXPECT_EQ(all[1].ra, 360.0);
  EXPECT_FALSE(all[1].color_present);
  EXPECT_FALSE(all[2].astrometry_reliable);
  EXPECT_EQ(cat->cone(0.0, 0.0, 90.0, 10.0f).size(), 2u);
}

TEST(PhotometryCatalog, RefusesBrokenHeadersAndIndexes) {
  const std::string good = one_band_file({});
  auto with = [&](std::size_t at, std::uint64_t v, int bytes) {
    std::string b = good;
    std::string f;
    put(f, v, bytes);
    b.replace(at, bytes, f);
    return b;
  };
  EXPECT_EQ(open_error(good), "opened");
  // At 29 bytes the file is shorter than the fixed header, so the magic message comes back even
  // though the magic is present.
  EXPECT_EQ(open_error(good.substr(0, 29)), "not a QUORBPH1 photometry catalog");
  EXPECT_EQ(open_error(with(8, 0, 4)), "photometry catalog has an invalid band count");
  EXPECT_EQ(open_error(with(8, 10001, 4)), "photometry catalog has an invalid band count");
  EXPECT_EQ(open_error(with(28, 500, 2)), "photometry catalog header is truncated");
  // The good file has no stars and ends exactly at the index end (32 + 24 = 56), so one byte less
  // truncates the index.
  EXPECT_EQ(open_error(good.substr(0, good.size() - 1)), "photometry catalog index is truncated");
  EXPECT_EQ(open_error(with(28, 3, 2)), "photometry catalog index is truncated");  // index at 40
  EXPECT_EQ(open_error(with(32, 0, 8)), "photometry catalog tile lies outside the file");
  // Bytes 44 to 47 are the low half of the second tile's offset, which becomes 1 and so points
  // into the header.
  EXPECT_EQ(open_error(with(44, 1, 4)), "photometry catalog tile lies outside the file");
  // An offset 5 below the maximum plus 13 bytes for one star overflows 64 bits.
  std::string overflow = with(32, ~std::uint64_t{0} - 5, 8);
  overflow.replace(40, 4, std::string("\x01\0\0\0", 4));
  EXPECT_EQ(open_error(overflow), "photometry catalog tile overflows");
}

TEST(PhotometryCatalog, BandCountOf10000NeedsItsWholeIndex) {
  std::string b = "QUORBPH1";
  put(b, 10000, 4);
  b += std::string(16, '\0');
  put(b, 0, 2);
  // With a text length of 0 the header ends at 30 and the index would start at 32, but no index
  // bytes follow.
  b.resize(32, '\0');
  EXPECT_EQ(open_error(b), "photometry catalog index is truncated");
}

}  // namespace
}  // namespace quorb::catalog::photometry
