/*
 * Builds star tile files byte by byte in both layouts, writes them to a temporary directory and
 * checks TileCatalog::open and its queries against them. tile_file lays out header, index and tile
 * data, code turns degrees and magnitudes into the stored integer codes, and put_at patches single
 * fields so each test can damage a known good file at exact offsets. The TileFile fixture gives
 * every written file a fresh name and turns an open into either "opened" or the error message,
 * which most checks compare. The tests cover header checks, the version 2 index position,
 * decoding, cone limits, index damage and random bit flips.
 */
#include "quorb/catalog/tiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb::catalog::tiles {
namespace {

namespace fs = std::filesystem;

// A star as stored: the three codes.
struct Coded {
  // Each star takes 4 + 4 + 2 = 10 bytes in either layout, which the offset arithmetic in the
  // tests below relies on.
  std::uint32_t ra, dec;
  std::uint16_t mag;
};

// Appends the low `bytes` bytes of v, least significant first: put(b, 0x0102, 2) appends 0x02 then
// 0x01. Higher bytes of v are dropped.
void put(std::string& b, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Bytes of a tile file laid out from the format table: header, index, then tile data.
std::string tile_file(int version, std::uint32_t bands,
                      const std::map<std::uint32_t, std::vector<Coded>>& tiles,
                      std::uint32_t n_tiles, std::uint64_t total = 0, std::string text = {}) {
  // The magic is followed by the band count (4 bytes), the eight bytes that reserved() reports and
  // the total (8 bytes), so a version 1 index starts at 8 + 4 + 8 + 8 = 28 and the total sits at
  // byte 20.
  std::string b = version == 1 ? "QUORBST1" : "QUORBST2";
  put(b, bands, 4);
  b += "reserved";
  put(b, total, 8);
  // Version 2 adds a 2-byte text length and the text, then pads with zeros to a multiple of 8:
  // empty text ends at 30 and pads to 32, "abc" ends at 33 and pads to 40.
  if (version == 2) {
    put(b, text.size(), 2);
    b += text;
    while (b.size() % 8) b.push_back('\0');
  }
  const std::size_t index_at = b.size();
  // The index is reserved as zeros first, so tiles absent from the map keep offset 0 and count 0,
  // and each present tile's data start at the current end of b, which becomes its offset.
  b.resize(index_at + 12 * std::size_t{n_tiles}, '\0');
  for (std::uint32_t t = 0; t < n_tiles; ++t) {
    auto it = tiles.find(t);
    std::string entry;
    put(entry, it == tiles.end() ? 0 : b.size(), 8);
    put(entry, it == tiles.end() ? 0 : it->second.size(), 4);
    b.replace(index_at + 12 * t, 12, entry);
    if (it == tiles.end()) continue;
    // Version 1 stores each star as one 10-byte record; version 2 stores all ra codes of the tile,
    // then all dec codes, then all magnitude codes, still 10 bytes per star in total.
    if (version == 1) {
      for (const Coded& s : it->second) {
        put(b, s.ra, 4);
        put(b, s.dec, 4);
        put(b, s.mag, 2);
      }
    } else {
      for (const Coded& s : it->second) put(b, s.ra, 4);
      for (const Coded& s : it->second) put(b, s.dec, 4);
      for (const Coded& s : it->second) put(b, s.mag, 2);
    }
  }
  return b;
}

// Each write gets a new file name from the counter, so a file written earlier in a test is never
// overwritten while a catalog may still map it.
class TileFile : public ::testing::Test {
 protected:
  fs::path write(const std::string& bytes) {
    return dir_.write("tiles-" + std::to_string(n_++) + ".bin", bytes);
  }
  // Returns "opened" on success so that success and every failure can be compared as one string.
  std::string open_error(const std::string& bytes) {
    auto r = TileCatalog::open(write(bytes));
    if (r) return "opened";
    return r.error().message();
  }

 private:
  quorb_base::test_support::TempDir dir_;
  int n_ = 0;
};

// Maps ra 0..360 and dec -90..90 linearly onto the full 32-bit range, rounding to nearest, and
// stores the magnitude as (mag + 3) * 1000: mag 1.5 becomes 4500 and mag 0 becomes 3000.
// Magnitudes below -3 or above 62.535 do not fit the 16-bit code.
Coded code(double ra, double dec, double mag) {
  return {static_cast<std::uint32_t>(std::llround(ra / 360.0 * 4294967295.0)),
          static_cast<std::uint32_t>(std::llround((dec + 90.0) / 180.0 * 4294967295.0)),
          static_cast<std::uint16_t>(std::lround((mag + 3.0) * 1000.0))};
}

// Checks run in order: length below 28 bytes, then the magic, then the band count, then the index
// length. Forty bytes of 'x' pass the length check, so the magic is what fails.
TEST_F(TileFile, HeaderChecksInOrder) {
  EXPECT_EQ(open_error(""), "file too short for a quorb star tile file");
  EXPECT_EQ(open_error(std::string(27, 'x')), "file too short for a quorb star tile file");
  EXPECT_EQ(open_error(std::string(40, 'x')), "not a quorb star tile file");
  std::string v1 = tile_file(1, 1, {}, 2);
  // 28 header bytes plus two 12-byte index entries, and no tile data because every tile is empty.
  EXPECT_EQ(v1.size(), 52u);
  EXPECT_EQ(open_error(v1), "opened");
  EXPECT_EQ(open_error(v1.substr(0, 28)), "truncated index");
  EXPECT_EQ(open_error(v1.substr(0, 51)), "truncated index");
  std::string bad = v1;
  // Bytes 8 to 11 hold the band count little-endian: 0x01 + 0x10 * 256 = 4097.
  bad.replace(8, 4, std::string("\x01\x10\0\0", 4));  // 4097
  EXPECT_EQ(open_error(bad), "implausible band count 4097");
  bad.replace(8, 4, std::string(4, '\0'));
  EXPECT_EQ(open_error(bad), "implausible band count 0");
  {
    // 4096 bands: a sparse file of the exact index length opens, one byte less does not.
    std::string head = tile_file(1, 4096, {}, 0);
    const fs::path p = write(head);
    // resize_file pads with zeros, so all added index entries read as empty tiles and no tile data
    // are needed.
    const auto needed = 28 + 12 * std::uintmax_t{Grid(4096).n_tiles()};
    fs::resize_file(p, needed);
    EXPECT_TRUE(TileCatalog::open(p));
    fs::resize_file(p, needed - 1);
    EXPECT_EQ(TileCatalog::open(p).error().message(), "truncated index");
  }
  std::string v2 = tile_file(2, 1, {}, 2);
  // A version 2 header needs 30 bytes before its text, so 29 is short; with "abc" it needs 33, so
  // 32 is short even though 32 bytes would hold an empty-text header.
  EXPECT_EQ(open_error(v2.substr(0, 29)), "truncated header");
  std::string v2text = tile_file(2, 1, {}, 2, 0, "abc");
  EXPECT_EQ(open_error(v2text.substr(0, 32)), "truncated header");
}

TEST_F(TileFile, MissingFileIsOsError) {
  auto r = TileCatalog::open("/nonexistent/quorb/stars.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::kOs);
  // A failing OS call reports the errno value and its strerror text as the message.
  EXPECT_EQ(r.error().code().value(), ENOENT);
  EXPECT_EQ(r.error().message(), std::strerror(ENOENT));
}

TEST_F(TileFile, IndexPositionOfVersion2) {
  struct Case {
    std::string text;
    std::uint64_t index_at;
  };
  // Nine stars in tile 0, so that the header total of 9 is right.
  const std::map<std::uint32_t, std::vector<Coded>> nine{
      {0, std::vector<Coded>(9, code(10.0, 0.0, 5.0))}};
  // index_at is the padded header length, 30 plus the text length rounded up to a multiple of 8;
  // "\xff ok" is four bytes, so it pads like "abc".
  for (const Case& c : {Case{"", 32}, Case{"ab", 32}, Case{"abc", 40}, Case{"\xff ok", 40}}) {
    auto r = TileCatalog::open(write(tile_file(2, 1, nine, 2, 9, c.text)));
    ASSERT_TRUE(r) << c.text;
    // Two 12-byte index entries follow the header, hence index_at + 24.
    EXPECT_EQ(r->data_start(), c.index_at + 24) << c.text;
    EXPECT_TRUE(r->columnar());
    EXPECT_EQ(r->star_count(), 9u);
  }
  auto r = TileCatalog::open(write(tile_file(2, 1, {}, 2, 0, "\xff ok")));
  // The header text is kept as UTF-8: the lone invalid byte comes back as the three-byte
  // replacement character.
  EXPECT_EQ(r->header_text(), "\xEF\xBF\xBD ok");
}

TEST_F(TileFile, DecodesBothLayoutsAndRefusesTilesOutsideTheFile) {
  const Grid g(4);
  std::map<std::uint32_t, std::vector<Coded>> tiles;
  // Two stars share one tile and one star lies in another; the (10, 10) tile comes first in tile
  // order, which the assertions on all[0] to all[2] rely on.
  tiles[g.tile_of(10.0, 10.0)] = {code(10.0, 10.0, 1.5), code(11.0, 10.5, 4.25)};
  tiles[g.tile_of(100.0, 60.0)] = {code(100.0, 60.0, 0.0)};
  for (int version : {1, 2}) {
    std::string bytes = tile_file(version, 4, tiles, g.n_tiles());
    auto cat = TileCatalog::open(write(bytes));
    ASSERT_TRUE(cat);
    auto all = cat->all_brighter_than(100.0f);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_NEAR(all[0].ra, 10.0, 1e-7);
    EXPECT_NEAR(all[0].dec, 10.0, 1e-7);
    EXPECT_EQ(all[0].mag, 1.5f);
    EXPECT_EQ(all[1].mag, 4.25f);
    // Grouped by tile, not sorted as a whole.
    EXPECT_EQ(all[2].mag, 0.0f);
    EXPECT_EQ(cat->all_brighter_than(2.0f).size(), 2u);
    // Every comparison with NaN is false, so no star has a magnitude at most NaN.
    EXPECT_TRUE(cat->all_brighter_than(NAN).empty());
    // These files carry total 0, which star_count reports as stored rather than counting stars.
    EXPECT_EQ(cat->star_count(), 0u);
    auto cone = cat->cone_search(10.5, 10.2, 2.0, 10);
    ASSERT_EQ(cone.size(), 2u);
    EXPECT_EQ(cone[0].mag, 1.5f);

    // A tile pointing past the end is damage reported at open, not a tile without stars.
    const std::size_t index_at = version == 1 ? 28 : 32;
    const std::uint32_t first = g.tile_of(10.0, 10.0);
    std::string broken = bytes;
    std::string far;
    // Pointing the two-star tile at size - 5 leaves 5 bytes for its 20, so open has to refuse the
    // file.
    put(far, bytes.size() - 5, 8);
    broken.replace(index_at + 12 * first, 8, far);
    EXPECT_EQ(open_error(broken),
              "tile " + std::to_string(first) + " runs past the end of the file");
  }
}

// Many stars share the cut-off magnitude: exactly `limit` come back and nothing brighter is
// left out. A radius of 180 returns the brightest stars of the whole sky.
TEST_F(TileFile, ConeLimitWithTiesAndWholeSky) {
  const Grid g(18);
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::map<std::uint32_t, std::vector<Coded>> tiles;
  std::vector<std::pair<double, double>> mags;
  for (int i = 0; i < 2000; ++i) {
    // Taking dec as asin of a uniform value in -1..1 spreads stars evenly over the sphere's area
    // instead of crowding the poles.
    const double ra = 360 * u(rng), dec = std::asin(2 * u(rng) - 1) * 180 / M_PI;
    // One star in three gets exactly 8.0, so many stars tie at the cut-off for most limits.
    const double mag = i % 3 == 0 ? 8.0 : 5.0 + 8.0 * u(rng);
    tiles[g.tile_of(ra, dec)].push_back(code(ra, dec, mag));
  }
  // Each tile is written in ascending magnitude, with equal magnitudes kept in insertion order.
  for (auto& [t, list] : tiles)
    std::stable_sort(list.begin(), list.end(),
                     [](const Coded& a, const Coded& b) { return a.mag < b.mag; });
  auto cat = TileCatalog::open(write(tile_file(1, 18, tiles, g.n_tiles())));
  ASSERT_TRUE(cat);
  auto all = cat->all_brighter_than(1000.0f);
  ASSERT_EQ(all.size(), 2000u);
  std::vector<float> sorted;
  for (const auto& s : all) sorted.push_back(s.mag);
  std::sort(sorted.begin(), sorted.end());
  // 5000 exceeds the 2000 stars, so that case checks the result stops at the star count; the
  // others compare the i-th brightest magnitude overall, so with ties at 8.0 any tied star may
  // come back but the magnitudes must match.
  for (std::uint64_t limit : {1ull, 50ull, 700ull, 5000ull}) {
    auto sky = cat->cone_search(0.0, 0.0, 180.0, limit);
    ASSERT_EQ(sky.size(), std::min<std::uint64_t>(limit, 2000));
    for (std::size_t i = 0; i < sky.size(); ++i) EXPECT_EQ(sky[i].mag, sorted[i]);
  }
  // A NaN radius and a zero limit both give no stars.
  EXPECT_TRUE(cat->cone_search(0.0, 0.0, NAN, 10).empty());
  EXPECT_TRUE(cat->cone_search(0.0, 0.0, 10.0, 0).empty());
}

// Takes bytes by value and returns a patched copy, so every case starts from the same good file;
// `width` bytes at `at` are overwritten little-endian.
std::string put_at(std::string bytes, std::size_t at, std::uint64_t v, int width) {
  std::string field;
  put(field, v, width);
  bytes.replace(at, static_cast<std::size_t>(width), field);
  return bytes;
}

// A damaged index (tiles overlapping the index, each other or the end of the file, out of
// order, or counts that do not add up to the total) is refused at open with its own message.
TEST_F(TileFile, DamagedIndexIsReportedAtOpen) {
  const Grid g(4);
  const std::uint32_t a = g.tile_of(10.0, -60.0), b = g.tile_of(10.0, 10.0),
                      c = g.tile_of(300.0, 60.0), empty = g.tile_of(200.0, 10.0);
  // The out-of-order and overlap cases need a < b < c in tile order.
  ASSERT_LT(a, b);
  ASSERT_LT(b, c);
  std::map<std::uint32_t, std::vector<Coded>> tiles;
  tiles[a] = {code(10.0, -60.0, 1.0), code(11.0, -61.0, 2.0)};
  tiles[b] = {code(10.0, 10.0, 1.0), code(11.0, 11.0, 2.0), code(12.0, 12.0, 3.0)};
  tiles[c] = {code(300.0, 60.0, 4.0)};
  for (int version : {1, 2}) {
    const std::string good = tile_file(version, 4, tiles, g.n_tiles(), 6);
    const std::size_t index_at = version == 1 ? 28 : 32;
    const std::uint64_t data_start = index_at + 12 * std::uint64_t{g.n_tiles()};
    auto offset_at = [&](std::uint32_t t) { return index_at + 12 * std::size_t{t}; };
    auto count_at = [&](std::uint32_t t) { return offset_at(t) + 8; };
    // The tiles hold 2, 3 and 1 stars of 10 bytes each: a at data_start, b 20 bytes later, c 30
    // bytes after b, and the file ends 10 bytes after c.
    const std::uint64_t off_a = data_start, off_b = data_start + 20, off_c = data_start + 50;
    ASSERT_EQ(good.size(), off_c + 10);
    auto ta = [](std::uint32_t t) { return "tile " + std::to_string(t); };
    struct Case {
      std::string what, bytes, error;
    };
    // An empty tile's offset is ignored; a nonempty tile must start at or after data_start, end by
    // the file end with offset + 10 * count not wrapping (~0 - 4 plus 10 would), and start at or
    // after the previous nonempty tile's end. Counts must add up to the total only when it is
    // nonzero. Each case names the tile where a check first fails: swapping a and b reports b,
    // whose offset now lies below a's.
    const Case cases[] = {
        {"intact", good, "opened"},
        {"unknown total", put_at(good, 20, 0, 8), "opened"},
        {"empty tile anywhere", put_at(good, offset_at(empty), ~0ull, 8), "opened"},
        {"inside the index", put_at(good, offset_at(b), data_start - 10, 8),
         ta(b) + " starts inside the tile index"},
        {"at offset 0", put_at(good, offset_at(a), 0, 8), ta(a) + " starts inside the tile index"},
        {"beyond the file", put_at(good, offset_at(c), good.size() - 5, 8),
         ta(c) + " runs past the end of the file"},
        {"offset far out", put_at(good, offset_at(c), good.size() + 1000, 8),
         ta(c) + " runs past the end of the file"},
        {"end wraps around", put_at(good, offset_at(c), ~0ull - 4, 8),
         ta(c) + " runs past the end of the file"},
        {"count too large", put_at(good, count_at(c), 2, 4),
         ta(c) + " runs past the end of the file"},
        {"largest count", put_at(good, count_at(a), 0xFFFFFFFFu, 4),
         ta(a) + " runs past the end of the file"},
        {"swapped", put_at(put_at(good, offset_at(a), off_b, 8), offset_at(b), off_a, 8),
         ta(b) + " out of order"},
        {"last before first", put_at(good, offset_at(c), off_a, 8), ta(c) + " out of order"},
        {"overlapping", put_at(good, offset_at(b), off_a + 10, 8), ta(b) + " overlaps " + ta(a)},
        {"same offset", put_at(good, offset_at(c), off_b, 8), ta(c) + " overlaps " + ta(b)},
        {"count too small", put_at(good, count_at(b), 2, 4),
         "tile star counts sum to 5 but the header total is 6"},
        {"tile emptied", put_at(good, count_at(a), 0, 4),
         "tile star counts sum to 4 but the header total is 6"},
        {"total too large", put_at(good, 20, 7, 8),
         "tile star counts sum to 6 but the header total is 7"},
    };
    for (const Case& k : cases)
      EXPECT_EQ(open_error(k.bytes), k.error) << k.what << " (version " << version << ")";
    // An empty tile's offset is never used, however far out it points.
    auto cat = TileCatalog::open(write(put_at(good, offset_at(empty), ~0ull, 8)));
    ASSERT_TRUE(cat);
    EXPECT_EQ(cat->cone_search(0.0, 0.0, 180.0, 100).size(), 6u);
    // A small cone inside the empty tile finds nothing rather than reading at the bad offset.
    EXPECT_EQ(cat->cone_search(200.0, 10.0, 1.0, 100).size(), 0u);
    EXPECT_EQ(cat->all_brighter_than(100.0f).size(), 6u);
  }
}

// Random bit flips anywhere in a file either fail the open with a message or leave a catalog
// whose whole-sky cone holds exactly star_count() stars: never missing or invented stars.
TEST_F(TileFile, BitFlipsNeverChangeTheStarCountSilently) {
  const Grid g(18);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int version : {1, 2}) {
    std::map<std::uint32_t, std::vector<Coded>> tiles;
    // 300 has four bits set: up to three flips never make the total 0 ("unknown").
    for (int i = 0; i < 300; ++i) {
      const double ra = 360 * u(rng), dec = std::asin(2 * u(rng) - 1) * 180 / M_PI;
      tiles[g.tile_of(ra, dec)].push_back(code(ra, dec, 5.0 + 8.0 * u(rng)));
    }
    for (auto& [t, list] : tiles)
      std::stable_sort(list.begin(), list.end(),
                       [](const Coded& x, const Coded& y) { return x.mag < y.mag; });
    // The stored total of 300 means an opened mutant's index counts must add to 300, so
    // star_count() is exactly what the queries have to return.
    const std::string good = tile_file(version, 18, tiles, g.n_tiles(), 300, "flip");
    int opened = 0, refused = 0;
    for (int m = 0; m < 300; ++m) {
      std::string bytes = good;
      // One to three bit flips at uniform positions over the whole file, header and index
      // included.
      const int flips = 1 + static_cast<int>(rng() % 3);
      for (int f = 0; f < flips; ++f) {
        const std::size_t bit = rng() % (8 * bytes.size());
        bytes[bit / 8] = static_cast<char>(bytes[bit / 8] ^ (1 << (bit % 8)));
      }
      auto cat = TileCatalog::open(write(bytes));
      if (!cat) {
        // Every refusal must be a data error with a message, never an OS error.
        EXPECT_EQ(cat.error().kind(), IoError::Kind::kInvalidData) << cat.error().message();
        EXPECT_FALSE(cat.error().message().empty());
        ++refused;
        continue;
      }
      ++opened;
      // A limit of 2^40 cannot cap the result, so the whole-sky cone has to return every star the
      // index counts.
      ASSERT_EQ(cat->cone_search(0.0, 0.0, 180.0, std::uint64_t{1} << 40).size(), cat->star_count())
          << "mutant " << m << " of version " << version;
      ASSERT_EQ(cat->all_brighter_than(1000.0f).size(), cat->star_count()) << "mutant " << m;
    }
    // Both outcomes occur, so the loop exercises the checks and the queries.
    EXPECT_GT(opened, 50);
    EXPECT_GT(refused, 20);
  }
}

}  // namespace
}  // namespace quorb::catalog::tiles
