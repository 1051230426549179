// Tests of tile-compressed tables: keywords and columns, heap arrays, the tile grid and
// placement, tile decoding and dequantization.
#include "quorb_fits/compressed.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <tuple>

#include "quorb_base/expected.hpp"
#include "quorb_fits/internal/test_files.hpp"

namespace quorb_fits::compressed {
namespace {

using ::testing::ElementsAre;
using HV = HeaderValue;

// Two big-endian bytes holding the low 16 bits of v, so negative values come out in two's
// complement, e.g. be16(-3) is 0xFF 0xFD.
std::string be16(std::int64_t v) {
  return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}
// Four big-endian bytes: the high 16 bits of v, then the low 16.
std::string be32(std::int64_t v) {
  return be16(v >> 16) + be16(v);
}
// The float's IEEE bit pattern as four big-endian bytes.
std::string be_f32(float f) {
  return be32(std::bit_cast<std::uint32_t>(f));
}

// Compresses `in` into a zlib stream, first sizing the buffer by compressBound and then cutting it
// to the length compress reports.
std::string zlib_bytes(const std::string& in) {
  uLongf n = compressBound(in.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
           in.size());
  out.resize(n);
  return out;
}

struct ColumnSpec {
  std::string name;
  std::string tform;
};

// A compressed-image table built column by column. For P columns a row field is the array's
// heap bytes; for other columns it is the field's bytes.
struct Builder {
  // Value of the ZBITPIX card; 16 unless a test sets it.
  std::int64_t zbitpix = 16;
  std::string cmptype = "NOCOMPRESS";
  // ZNAXISn values. With no ZTILEn, decompress splits this default 4 × 2 image into tiles of one
  // 4-pixel line each.
  std::vector<std::int64_t> axes = {4, 2};
  std::vector<std::int64_t> tiles;  // ZTILEn; empty gives the default
  // One 1PB descriptor column by default: 8 bytes in the row, byte elements in the heap.
  std::vector<ColumnSpec> columns = {{"COMPRESSED_DATA", "1PB"}};
  // One vector per row, one string per column; missing trailing fields are built as empty.
  std::vector<std::vector<std::string>> rows;
  std::vector<HeaderCard> extra;  // put first, so they win over the built cards
  std::int64_t truncate = 0;      // bytes cut from the end of the data unit

  void row(std::vector<std::string> fields) { rows.push_back(std::move(fields)); }

  // Byte size of one element of each letter. P descriptors count 8, and every letter not listed, Q
  // among them, counts 16.
  static std::uint64_t element(char c) {
    switch (c) {
      case 'B':
      case 'A':
      case 'L':
        return 1;
      case 'I':
        return 2;
      case 'J':
      case 'E':
        return 4;
      case 'K':
      case 'D':
      case 'P':
        return 8;
      default:
        return 16;
    }
  }
  // Repeat count, letter and element letter of a TFORM written as digits and letters.
  static std::tuple<std::uint64_t, char, char> form(const std::string& tform) {
    // Digits form the repeat, and with none it is 1, so "J" is one element and "0J" is zero.
    std::size_t i = 0;
    std::uint64_t repeat = 0;
    while (i < tform.size() && std::isdigit(static_cast<unsigned char>(tform[i]))) {
      repeat = repeat * 10 + static_cast<std::uint64_t>(tform[i++] - '0');
    }
    if (i == 0) repeat = 1;
    // Only P gets an element letter, the one after it; other letters get 0.
    const char letter = tform[i];
    return {repeat, letter, letter == 'P' && i + 1 < tform.size() ? tform[i + 1] : 0};
  }
  // Bit columns round up to whole bytes; other columns take repeat × element size.
  static std::uint64_t width(const std::string& tform) {
    const auto [repeat, letter, elem] = form(tform);
    return letter == 'X' ? (repeat + 7) / 8 : repeat * element(letter);
  }

  // Lays out the main table and heap the way Table::read expects. Each P field becomes a
  // descriptor of element count and heap offset, with its bytes appended to the heap; every other
  // field is zero-padded or cut to its width. The heap follows the rows directly and PCOUNT is its
  // size, so the default THEAP matches.
  std::pair<std::vector<HeaderCard>, std::string> build() const {
    std::size_t row_bytes = 0;
    for (const auto& c : columns) row_bytes += width(c.tform);
    std::string main;
    std::string heap;
    for (const auto& r : rows) {
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string& f = i < r.size() ? r[i] : std::string();
        const auto [repeat, letter, elem] = form(columns[i].tform);
        if (letter == 'P') {
          // Element count is the field's byte length over the element size, e.g. 6 bytes in a 1PI
          // column give 3; the offset is the heap's length so far.
          main += be32(static_cast<std::int64_t>(f.size() / element(elem)));
          main += be32(static_cast<std::int64_t>(heap.size()));
          heap += f;
        } else {
          main +=
              (f + std::string(width(columns[i].tform), '\0')).substr(0, width(columns[i].tform));
        }
      }
    }
    std::vector<HeaderCard> cards = extra;
    auto add = [&cards](std::string k, HV v) { cards.push_back({std::move(k), std::move(v)}); };
    add("XTENSION", HV::string("BINTABLE"));
    add("NAXIS1", HV::integer(static_cast<std::int64_t>(row_bytes)));
    add("NAXIS2", HV::integer(static_cast<std::int64_t>(rows.size())));
    add("PCOUNT", HV::integer(static_cast<std::int64_t>(heap.size())));
    add("TFIELDS", HV::integer(static_cast<std::int64_t>(columns.size())));
    for (std::size_t i = 0; i < columns.size(); ++i) {
      add("TTYPE" + std::to_string(i + 1), HV::string(columns[i].name));
      add("TFORM" + std::to_string(i + 1), HV::string(columns[i].tform));
    }
    add("ZIMAGE", HV::logical(true));
    add("ZBITPIX", HV::integer(zbitpix));
    add("ZNAXIS", HV::integer(static_cast<std::int64_t>(axes.size())));
    for (std::size_t i = 0; i < axes.size(); ++i) {
      add("ZNAXIS" + std::to_string(i + 1), HV::integer(axes[i]));
    }
    for (std::size_t i = 0; i < tiles.size(); ++i) {
      add("ZTILE" + std::to_string(i + 1), HV::integer(tiles[i]));
    }
    add("ZCMPTYPE", HV::string(cmptype));
    std::string data = main + heap;
    // Cutting bytes makes the data unit shorter than NAXIS1 × NAXIS2 + PCOUNT, which read must
    // then refuse.
    data.resize(data.size() - static_cast<std::size_t>(truncate));
    return {cards, data};
  }

  // Writes the data unit to a temporary file and parses it with Table::read, the same way a real
  // file is read.
  std::expected<Table, FitsError> read() const {
    const auto [cards, data] = build();
    testing::TempFile file(data);
    QUORB_ASSIGN_OR_RETURN(auto input, InputFile::open(file.path()));
    return Table::read(cards, input);
  }

  // Decodes the whole image. Width and height are the first two axes, and a cube keeps at most 3
  // planes, e.g. axes 2 × 1 × 5 give 3 planes.
  std::expected<std::vector<std::byte>, FitsError> image(
      std::optional<std::int64_t> blank = std::nullopt) const {
    QUORB_ASSIGN_OR_RETURN(const Table t, read());
    std::size_t planes =
        axes.size() >= 3 ? static_cast<std::size_t>(std::min<std::int64_t>(axes[2], 3)) : 1;
    return decompress(t, static_cast<std::size_t>(axes[0]), static_cast<std::size_t>(axes[1]),
                      planes, blank);
  }

  // Decodes a single row as a tile of `pixels` pixels, with no placement into an image.
  std::expected<TileSamples, FitsError> tile(std::uint64_t row, std::uint64_t pixels,
                                             std::optional<std::int64_t> blank = {}) const {
    QUORB_ASSIGN_OR_RETURN(const Table t, read());
    return t.tile(row, pixels, blank);
  }
};

// Gives "ok" on success and otherwise the error's message, so expectations can compare exact text.
std::string error_of(const auto& result) {
  return result ? "ok" : result.error().message();
}

// Reads consecutive big-endian 16-bit signed samples; a trailing odd byte is dropped.
std::vector<std::int64_t> be16_samples(const std::vector<std::byte>& bytes) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>((static_cast<unsigned>(bytes[i]) << 8) |
                                            static_cast<unsigned>(bytes[i + 1])));
  }
  return out;
}

// Covers the repeat default, case folding, ignored trailing text, a zero repeat and each way of
// being refused.
TEST(TableKeywords, ParseTform) {
  EXPECT_EQ(parse_tform("1PB(2048)"), (TForm{1, 'P', 'B'}));
  EXPECT_EQ(parse_tform(" 1qe "), (TForm{1, 'Q', 'E'}));
  EXPECT_EQ(parse_tform("16X"), (TForm{16, 'X', 0}));
  EXPECT_EQ(parse_tform("J"), (TForm{1, 'J', 0}));
  EXPECT_EQ(parse_tform("0J"), (TForm{0, 'J', 0}));
  EXPECT_EQ(parse_tform(""), std::nullopt);
  EXPECT_EQ(parse_tform("12"), std::nullopt);
  EXPECT_EQ(parse_tform("1P"), std::nullopt);
  // Twenty digits overflow 64 bits and are refused rather than wrapped.
  EXPECT_EQ(parse_tform("99999999999999999999J"), std::nullopt);
}

TEST(TableKeywords, ParametersAndTableSize) {
  const std::vector<HeaderCard> cards = {
      {"ZNAME1", HV::string(" blocksize ")}, {"ZVAL1", HV::integer(16)},
      {"ZNAME2", HV::string("BYTEPIX")},     {"ZVAL2", HV::floating(2.7)},
      {"ZNAME4", HV::string("NOISEBIT")},    {"ZVAL4", HV::integer(4)}};
  // The name matches even though ZNAME1 is lower-case and padded.
  EXPECT_EQ(parameter(cards, "BLOCKSIZE"), 16);
  // ZVAL2 is the float 2.7, which card_i64 reads as 2, as this expectation shows.
  EXPECT_EQ(parameter(cards, "BYTEPIX"), 2);
  EXPECT_EQ(parameter(cards, "NOISEBIT"), std::nullopt);  // the run ends at ZNAME3
  const std::vector<HeaderCard> only2 = {{"ZNAME2", HV::string("BYTEPIX")},
                                         {"ZVAL2", HV::integer(2)}};
  // With no ZNAME1 the search stops at once and never reaches ZNAME2.
  EXPECT_EQ(parameter(only2, "BYTEPIX"), std::nullopt);

  // 8 × 3 bytes of rows plus 10 heap bytes give 34.
  EXPECT_EQ(
      table_bytes(std::vector<HeaderCard>{
          {"NAXIS1", HV::integer(8)}, {"NAXIS2", HV::integer(3)}, {"PCOUNT", HV::integer(10)}}),
      34u);
  // A string PCOUNT counts as 0, leaving 8 × 3 = 24.
  EXPECT_EQ(
      table_bytes(std::vector<HeaderCard>{
          {"NAXIS1", HV::integer(8)}, {"NAXIS2", HV::integer(3)}, {"PCOUNT", HV::string("x")}}),
      24u);
  EXPECT_EQ(
      table_bytes(std::vector<HeaderCard>{{"NAXIS1", HV::integer(8)}, {"NAXIS2", HV::integer(-3)}}),
      std::nullopt);
  // INT64_MAX × 3 overflows the unsigned product, so no size is given.
  EXPECT_EQ(table_bytes(std::vector<HeaderCard>{{"NAXIS1", HV::integer(INT64_MAX)},
                                                {"NAXIS2", HV::integer(3)}}),
            std::nullopt);
}

// Offsets follow from the widths: the 1PB descriptor takes bytes 0–7, 1D takes 8–15, 0J takes
// nothing, GZIP_COMPRESSED_DATA's 1J takes 16–19 and ZBLANK 20–23. Rows are therefore 24 bytes and
// the heap starts at 24. A lower-case TTYPE and ZNAME still match, BYTEPIX falls back to 4 and
// ZDITHER0 to 1.
TEST(TableRead, CodecsColumnsAndDefaults) {
  Builder b;
  b.cmptype = "RICE_ONE";
  b.columns = {{"compressed_data", "1PB(2048)"},
               {"ZSCALE", "1D"},
               {"ZZERO", "0J"},
               {"GZIP_COMPRESSED_DATA", "1J"},
               {"ZBLANK", "1J"}};
  b.extra = {{"ZNAME1", HV::string("blocksize")},
             {"ZVAL1", HV::integer(16)},
             {"ZQUANTIZ", HV::string("SUBTRACTIVE_DITHER_2")}};
  b.row({"", "", "", "", ""});
  const auto t = b.read();
  ASSERT_TRUE(t) << error_of(t);
  EXPECT_EQ(t->codec, TileCodec::kRice);
  EXPECT_EQ(t->block_size, 16);
  EXPECT_EQ(t->bytes_per_pixel, 4u);
  EXPECT_EQ(t->quantize, QuantizeMethod::kSubtractiveDither2);
  EXPECT_EQ(t->compressed_column, (Column{0, 'P', 'B'}));
  EXPECT_EQ(t->zscale_column, (Column{8, 'D', 0}));
  EXPECT_EQ(t->gzip_column, std::nullopt);  // not a descriptor column
  EXPECT_EQ(t->zblank_column, (Column{20, 'J', 0}));
  EXPECT_EQ(t->zzero_column, std::nullopt);  // repeat 0: no room and no column
  EXPECT_EQ(t->row_bytes, 24);
  EXPECT_EQ(t->heap_offset, 24);
  EXPECT_EQ(t->dither_offset, 1);
}

TEST(TableRead, ColumnCountIsClampedTo999) {
  // TFIELDS 1000 describes 999 columns: TFORM1000 is never looked for, TFORM999 is.
  Builder b;
  // The 998 zero-width columns leave COMPRESSED_DATA, column 999, at offset 0.
  b.columns.assign(998, ColumnSpec{"UNUSED", "0J"});
  b.columns.push_back({"COMPRESSED_DATA", "1PB"});
  // This TFIELDS is placed before the built one, so it is the one read.
  b.extra = {{"TFIELDS", HV::integer(1000)}};
  b.row({});
  const auto t = b.read();
  ASSERT_TRUE(t) << error_of(t);
  EXPECT_EQ(t->compressed_column, (Column{0, 'P', 'B'}));
}

// Each case alters a valid one-row table of eight 16-bit samples and expects one exact error
// message from Table::read.
TEST(TableRead, Refusals) {
  struct Case {
    std::function<void(Builder&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](Builder& b) { b.cmptype = "rice_1"; }, "unsupported FITS: rice_1 tile compression"},
      {[](Builder& b) { b.cmptype = "HCOMPRESS_1"; },
       "unsupported FITS: HCOMPRESS_1 tile compression"},
      {[](Builder& b) {
         // An integer ZCMPTYPE is not a string, so it counts as missing.
         b.extra = {{"ZCMPTYPE", HV::integer(1)}};
       },
       "malformed FITS: missing ZCMPTYPE"},
      {[](Builder& b) {
         // 12 is not one of the six accepted sample widths.
         b.extra = {{"ZBITPIX", HV::integer(12)}};
       },
       "unsupported FITS: ZBITPIX 12"},
      {[](Builder& b) {
         b.cmptype = "RICE_1";
         b.extra = {{"ZNAME1", HV::string("BYTEPIX")}, {"ZVAL1", HV::integer(8)}};
       },
       "unsupported FITS: Rice BYTEPIX 8"},
      {[](Builder& b) {
         b.cmptype = "RICE_1";
         b.extra = {{"ZNAME1", HV::string("BLOCKSIZE")}, {"ZVAL1", HV::integer(0)}};
       },
       "malformed FITS: invalid Rice BLOCKSIZE"},
      {[](Builder& b) {
         // The test expects F to have no element size, which refuses TFORM1.
         b.columns = {{"COMPRESSED_DATA", "1F"}};
       },
       "malformed FITS: invalid TFORM1"},
      {[](Builder& b) {
         // TFIELDS 2 asks for a TFORM2 that was never written.
         b.extra = {{"TFIELDS", HV::integer(2)}};
       },
       "malformed FITS: missing TFORM2"},
      {[](Builder& b) {
         // A COMPRESSED_DATA column that is neither P nor Q counts as absent.
         b.columns = {{"COMPRESSED_DATA", "1J"}};
       },
       "malformed FITS: compressed image without a COMPRESSED_DATA column"},
      {[](Builder& b) {
         // The 8-byte descriptor does not fit in 4-byte rows.
         b.extra = {{"NAXIS1", HV::integer(4)}, {"NAXIS2", HV::integer(0)}};
       },
       "malformed FITS: table columns overrun NAXIS1"},
      {[](Builder& b) {
         b.extra = {{"THEAP", HV::integer(-1)}};
       },
       "malformed FITS: invalid THEAP"},
      {[](Builder& b) {
         // A non-integer NAXIS2 fails table_bytes, the first check made.
         b.extra = {{"NAXIS2", HV::string("x")}};
       },
       "malformed FITS: implausible table size"},
      {[](Builder& b) { b.truncate = 1; }, "malformed FITS: data runs past EOF"},
  };
  for (const auto& c : cases) {
    Builder b;
    b.row({be16(1) + be16(2) + be16(3) + be16(4) + be16(5) + be16(6) + be16(7) + be16(8)});
    c.change(b);
    EXPECT_EQ(error_of(b.read()), c.message) << c.message;
  }
}

// A w × h 16-bit image of NOCOMPRESS tiles, each holding the true values of its pixels.
Builder grid_image(std::int64_t w, std::int64_t h, std::int64_t t1, std::int64_t t2,
                   std::int64_t extra_rows = 0) {
  // Rows are written tile by tile, left to right and then top to bottom, and edge tiles are cut to
  // the image. Each pixel holds x × 7 + y × 13, so any misplaced sample shows. extra_rows appends
  // empty rows that no tile uses.
  Builder b;
  b.axes = {w, h};
  b.tiles = {t1, t2};
  for (std::int64_t ty = 0; ty < h; ty += t2) {
    for (std::int64_t tx = 0; tx < w; tx += t1) {
      std::string bytes;
      for (std::int64_t y = ty; y < std::min(h, ty + t2); ++y) {
        for (std::int64_t x = tx; x < std::min(w, tx + t1); ++x) bytes += be16(x * 7 + y * 13);
      }
      b.row({bytes});
    }
  }
  for (std::int64_t i = 0; i < extra_rows; ++i) b.row({""});
  return b;
}

TEST(TileGrid, EdgeTilesAndPlacement) {
  // ceil(100 / 32) = 4 tiles per axis gives 16 tiles.
  Builder b = grid_image(100, 100, 32, 32, 1);  // 16 tiles and one spare row
  ASSERT_EQ(b.rows.size(), 17u);
  // 4 columns × 32 lines × 2 bytes = 256.
  EXPECT_EQ(b.rows[3][0].size(), 4u * 32 * 2);  // tile 3: columns 96 to 99
  const auto out = b.image();
  ASSERT_TRUE(out) << error_of(out);
  const auto v = be16_samples(*out);
  ASSERT_EQ(v.size(), 10000u);
  for (std::int64_t y = 0; y < 100; ++y) {
    for (std::int64_t x = 0; x < 100; ++x)
      ASSERT_EQ(v[y * 100 + x], x * 7 + y * 13) << x << "," << y;
  }
  // Fifteen rows for sixteen tiles are refused before any tile is decoded.
  b.rows.resize(15);
  EXPECT_EQ(error_of(b.image()),
            "malformed FITS: compressed image has fewer tiles than its size needs");

  // Rows of one line each when ZTILE2 is not a number.
  Builder rows = grid_image(100, 100, 100, 1);
  rows.tiles = {100};
  // A string ZTILE2 is not an integer, so axis 2 falls back to one-line tiles, matching the 100
  // rows.
  rows.extra = {{"ZTILE2", HV::string("abc")}};
  EXPECT_TRUE(rows.image());
  // An explicit zero tile size is refused.
  rows.extra = {{"ZTILE2", HV::integer(0)}};
  EXPECT_EQ(error_of(rows.image()), "malformed FITS: invalid ZTILEn");
}

TEST(TileGrid, CubesKeepThreePlanesAndTheFirstHigherPosition) {
  // 2 × 1 × 5 with ZTILE3 = 2: tiles at planes 0–1, 2–3 and 4. The last is broken and must
  // never be decoded; the middle one places plane 2 only.
  Builder b;
  // Only min(5, 3) = 3 planes are placed, so the tile starting at plane 4 is not kept and its
  // broken "x" row is never decoded. The middle tile places min(3 − 2, 2) = 1 plane, so 7 and 8
  // are dropped.
  b.axes = {2, 1, 5};
  b.tiles = {2, 1, 2};
  b.row({be16(1) + be16(2) + be16(3) + be16(4)});
  b.row({be16(5) + be16(6) + be16(7) + be16(8)});
  b.row({"x"});
  const auto out = b.image();
  ASSERT_TRUE(out) << error_of(out);
  EXPECT_THAT(be16_samples(*out), ElementsAre(1, 2, 3, 4, 5, 6));

  // With ZTILE3 = 3 the second tile starts at plane 3, the first not kept: never decoded.
  Builder three;
  three.axes = {2, 1, 5};
  three.tiles = {2, 1, 3};
  three.row({be16(1) + be16(2) + be16(3) + be16(4) + be16(5) + be16(6)});
  three.row({"x"});
  const auto out3 = three.image();
  ASSERT_TRUE(out3) << error_of(out3);
  EXPECT_THAT(be16_samples(*out3), ElementsAre(1, 2, 3, 4, 5, 6));

  Builder four;
  // The image has min(1, 3) = 1 plane. The tile at position 1 on the fourth axis is not kept, so
  // only 9 and 10 appear.
  four.axes = {2, 1, 1, 2};
  four.tiles = {2, 1, 1, 1};
  four.row({be16(9) + be16(10)});
  four.row({"x"});
  const auto out4 = four.image();
  ASSERT_TRUE(out4) << error_of(out4);
  EXPECT_THAT(be16_samples(*out4), ElementsAre(9, 10));
}

TEST(TileGrid, FirstFailingTileIsReported) {
  // 200 one-line tiles of 64 pixels each.
  Builder b = grid_image(64, 200, 64, 1);
  // Three rows are bad: 150 holds 3 bytes, 40 holds 192 bytes for 64 pixels and 170 is empty. Tile
  // 40 comes first in tile order, so its error is reported whatever order the pool runs the tiles
  // in.
  b.rows[150] = {"abc"};
  b.rows[40] = {std::string(64 * 3, '\0')};
  b.rows[170] = {""};
  EXPECT_EQ(error_of(b.image()), "malformed FITS: tile holds 3-byte samples");
}

// One 20000 × 20000 NOCOMPRESS tile can reach only its 16 stored bytes. 400,000,000 pixels are far
// past that plus the 2^24 slack, so the image is refused before the pixel buffer is reserved.
TEST(TileGrid, ImageBeyondWhatTheStoredBytesHold) {
  Builder b;
  b.axes = {20000, 20000};
  b.tiles = {20000, 20000};
  b.row({std::string(16, '\0')});
  EXPECT_EQ(error_of(b.image()),
            "malformed FITS: compressed image is larger than its tiles could hold");
}

TEST(TileGrid, PlioListsReachAsFarAsTheirInstructions) {
  // A list without instructions leaves every pixel 0, however large the tile.
  Builder zeros;
  zeros.cmptype = "PLIO_1";
  zeros.columns = {{"COMPRESSED_DATA", "1PI"}};
  zeros.axes = {4100, 4100};
  zeros.tiles = {4100, 4100};
  zeros.row({be16(0) + be16(0) + be16(3)});
  const auto out = zeros.image();
  ASSERT_TRUE(out) << error_of(out);
  ASSERT_EQ(out->size(), 4100u * 4100 * 2);
  EXPECT_TRUE(std::all_of(out->begin(), out->end(), [](std::byte b) { return b == std::byte{0}; }));

  // Lists that run out of words after a few pixels cannot hold a huge image, in one tile or in
  // many, nor can a list too short for its header.
  const std::string cut = be16(0) + be16(7) + be16(9) + be16(16388);
  // The cases are one tile for the whole image, 20000 one-line tiles that each fit the slack alone
  // but not in total, and a two-word list too short for its header.
  for (const auto& [tiles, list] : std::vector<std::pair<std::vector<std::int64_t>, std::string>>{
           {{20000, 20000}, cut}, {{20000, 1}, cut}, {{20000, 1}, be16(0) + be16(7)}}) {
    Builder b;
    b.cmptype = "PLIO_1";
    b.columns = {{"COMPRESSED_DATA", "1PI"}};
    b.axes = {20000, 20000};
    b.tiles = tiles;
    // One row per tile: 20000 / ZTILE2 gives 1 or 20000 rows.
    for (std::int64_t t = 0; t < 20000 / tiles[1]; ++t) b.row({list});
    EXPECT_EQ(error_of(b.image()),
              "malformed FITS: compressed image is larger than its tiles could hold");
  }
}

TEST(TileDecode, PlioListsOfUnsignedDataHoldTheValues) {
  // With BZERO 32768 a line list carries stored value + 32768; other offsets keep the stored
  // values in the list.
  const std::string list = be16(0) + be16(7) + be16(-100) + be16(10) + be16(0) + be16(0) + be16(0) +
                           be16(20482) + be16(24576 + 99) + be16(24576 + 3900);
  struct Case {
    std::int64_t zbitpix;
    std::vector<HeaderCard> cards;
    std::vector<std::int64_t> want;
  };
  // shifted is kept minus 32768, e.g. 4000 − 32768 = −28768.
  const std::vector<std::int64_t> shifted = {-32768, -32767, -32668, -28768};
  const std::vector<std::int64_t> kept = {0, 1, 100, 4000};
  // A BZERO of exactly 32768 shifts the values, whether integer, float or trimmed string, with any
  // BSCALE, for 16- or 32-bit images. A fractional or other BZERO, none at all, 2^31 for a 32-bit
  // image, or an 8-bit image keeps them.
  for (const auto& [zbitpix, cards, want] : std::vector<Case>{
           {16, {{"BZERO", HV::integer(32768)}, {"BSCALE", HV::integer(1)}}, shifted},
           {16, {{"BZERO", HV::floating(32768.0)}, {"BSCALE", HV::integer(2)}}, shifted},
           {16, {{"BZERO", HV::string(" 32768 ")}}, shifted},
           {32, {{"BZERO", HV::integer(32768)}}, shifted},
           {16, {{"BZERO", HV::floating(32768.5)}}, kept},
           {16, {{"BZERO", HV::integer(100)}}, kept},
           {16, {}, kept},
           {32, {{"BZERO", HV::floating(2147483648.0)}}, kept},
           {8, {{"BZERO", HV::integer(32768)}}, kept},
       }) {
    Builder b;
    b.cmptype = "PLIO_1";
    b.zbitpix = zbitpix;
    b.columns = {{"COMPRESSED_DATA", "1PI"}};
    b.extra = cards;
    b.row({list});
    // The first four pixels of the line.
    const auto got = b.tile(0, 4);
    ASSERT_TRUE(got) << error_of(got);
    EXPECT_EQ(std::get<0>(*got), want) << zbitpix << " " << cards.size();
  }
}

TEST(HeapArrays, DescriptorChecks) {
  // Builds a valid table, then overwrites row 0's 8-byte descriptor with the given count and
  // offset. array therefore sees values Table::read never checked.
  auto with_descriptor = [](std::int32_t count, std::int32_t offset) {
    Builder b;
    b.columns = {{"COMPRESSED_DATA", "1PB"}, {"PAD", "8B"}};
    b.row({"", ""});
    auto t = b.read();
    std::string desc = be32(count) + be32(offset);
    std::memcpy(t->data.data(), desc.data(), 8);
    return t->array(0, t->compressed_column);
  };
  // Offset INT32_MAX is a valid positive descriptor but lands far past the 16-byte data.
  EXPECT_EQ(error_of(with_descriptor(10, INT32_MAX)),
            "malformed FITS: heap descriptor runs past the heap");
  // A negative count is refused before any range is formed.
  EXPECT_EQ(error_of(with_descriptor(-1, 0)), "malformed FITS: invalid heap descriptor");
  Builder b;
  // Two 2-byte arrays: rows are 8 bytes, the heap starts at 16 and row 1's array sits at offset 2.
  b.row({"ab"});
  b.row({"cd"});
  auto t = b.read();
  // Row 2's descriptor would start at byte 16 and end at 24, past the 20 bytes of data.
  EXPECT_EQ(error_of(t->array(2, t->compressed_column)),
            "malformed FITS: table row runs past its data");
  EXPECT_EQ(t->array(1, t->compressed_column)->start, 16u + 2);
  // Bit arrays have no byte element size.
  t->compressed_column.element = 'X';
  EXPECT_EQ(error_of(t->array(0, t->compressed_column)), "malformed FITS: invalid array type");

  Builder far;
  far.row({""});
  // THEAP 1000 moves every array start past the data.
  far.extra = {{"THEAP", HV::integer(1000)}};
  EXPECT_EQ(error_of(far.tile(0, 8)), "malformed FITS: heap descriptor runs past the heap");
}

TEST(TileDecode, CodecsAndFallbacks) {
  // NOCOMPRESS samples of a 32-bit image stay integers, so the float bit pattern 0x3F800000 comes
  // back as that integer.
  Builder ints;
  ints.zbitpix = 32;
  ints.row({be32(0x3F800000) + be32(-5)});
  EXPECT_EQ(std::get<0>(*ints.tile(0, 2)), (std::vector<std::int64_t>{0x3F800000, -5}));

  // GZIP_2 of an unquantized float image: 400 shuffled bytes for 100 pixels.
  std::string plain;
  for (int i = 0; i < 100; ++i) plain += be_f32(static_cast<float>(i) * 0.25f);
  std::string shuffled(400, '\0');
  // Byte k of pixel i goes to k × 100 + i, grouping the bytes by significance across the tile.
  for (int i = 0; i < 100; ++i) {
    for (int k = 0; k < 4; ++k) shuffled[k * 100 + i] = plain[i * 4 + k];
  }
  Builder g2;
  g2.zbitpix = -32;
  g2.cmptype = "GZIP_2";
  g2.row({zlib_bytes(shuffled)});
  const auto floats = g2.tile(0, 100);
  ASSERT_TRUE(floats) << error_of(floats);
  // Pixel 99 is 99 × 0.25 = 24.75.
  EXPECT_EQ(std::get<1>(*floats)[99], 24.75f);

  // An empty COMPRESSED_DATA array falls back to GZIP_COMPRESSED_DATA, here holding the 16-bit
  // samples −3 and 4.
  Builder fallback;
  fallback.cmptype = "RICE_1";
  fallback.columns = {{"COMPRESSED_DATA", "1PB"}, {"GZIP_COMPRESSED_DATA", "1PB"}};
  fallback.row({"", zlib_bytes(be16(-3) + be16(4))});
  EXPECT_EQ(std::get<0>(*fallback.tile(0, 2)), (std::vector<std::int64_t>{-3, 4}));
  // An empty COMPRESSED_DATA array falls back to the UNCOMPRESSED_DATA floats.
  Builder uncompressed;
  uncompressed.zbitpix = -32;
  uncompressed.cmptype = "RICE_1";
  uncompressed.extra = {{"ZSCALE", HV::floating(2.0)}};
  uncompressed.columns = {{"COMPRESSED_DATA", "1PB"}, {"UNCOMPRESSED_DATA", "1PE"}};
  uncompressed.row({"", be_f32(1.5f)});
  EXPECT_EQ(std::get<1>(*uncompressed.tile(0, 1))[0], 1.5f);  // not rescaled

  struct Case {
    Builder b;
    std::string message;
  };
  // Row 1 of none has an empty array and no fallback column. Errors number tiles from 1, hence
  // "tile 2".
  Builder none;
  none.row({"ab"});
  none.row({""});
  // Float samples for the default 16-bit image.
  Builder wrong_kind;
  wrong_kind.columns = {{"COMPRESSED_DATA", "1PB"}, {"UNCOMPRESSED_DATA", "1PE"}};
  wrong_kind.row({"", be_f32(1.0f)});
  // PLIO_1 in a byte column, where the codec needs 16-bit elements.
  Builder plio;
  plio.cmptype = "PLIO_1";
  plio.row({be16(0) + be16(7) + be16(0)});
  // Rice-coded integers for a float image with neither a ZSCALE column nor a ZSCALE card.
  Builder float_ints;
  float_ints.zbitpix = -32;
  float_ints.cmptype = "RICE_1";
  float_ints.row({be32(7) + std::string(4, '\0')});
  // A character ZSCALE column has a size but no numeric reading. The 8X variant below fails
  // earlier, as a bit column.
  Builder bad_scale_type;
  bad_scale_type.zbitpix = -32;
  bad_scale_type.columns = {{"COMPRESSED_DATA", "1PB"}, {"ZSCALE", "1A"}};
  bad_scale_type.row({be32(1), "x"});
  Builder bits_scale = bad_scale_type;
  bits_scale.columns[1].tform = "8X";
  for (const auto& [b, message] : std::vector<Case>{
           {none, "malformed FITS: tile 2 holds no data"},
           {wrong_kind, "malformed FITS: tile 1 holds samples of the wrong kind for its image"},
           {plio, "malformed FITS: PLIO_1 data must be 16-bit words"},
           {float_ints,
            "malformed FITS: floating-point tile holds integers but no ZSCALE to restore them"},
           {bad_scale_type, "malformed FITS: unsupported ZSCALE column type"},
           {bits_scale, "malformed FITS: invalid column type"},
       }) {
    // Each case decodes its last row as a one-pixel tile.
    EXPECT_EQ(error_of(b.tile(b.rows.size() - 1, 1)), message);
  }
  Builder float_to_int;
  float_to_int.zbitpix = 32;
  float_to_int.columns = {{"COMPRESSED_DATA", "1PE"}};
  float_to_int.row({be_f32(1.0f)});
  // 4-byte values of an integer image are integers; only 8-byte floats would be refused.
  EXPECT_TRUE(float_to_int.tile(0, 1));
}

TEST(TileDecode, NullValues) {
  // The ZBLANK column value 7 marks stored 7 as null. With an image blank it becomes −32768;
  // without one the samples pass unchanged.
  Builder column;
  column.columns = {{"COMPRESSED_DATA", "1PB"}, {"ZBLANK", "1J"}};
  column.row({be16(7) + be16(8), be32(7)});
  EXPECT_EQ(std::get<0>(*column.tile(0, 2, -32768)), (std::vector<std::int64_t>{-32768, 8}));
  EXPECT_EQ(std::get<0>(*column.tile(0, 2)), (std::vector<std::int64_t>{7, 8}));
  Builder card;
  // The float ZBLANK card 8.9 is taken as 8, as the expected output shows.
  card.extra = {{"ZBLANK", HV::floating(8.9)}};
  card.row({be16(7) + be16(8)});
  EXPECT_EQ(std::get<0>(*card.tile(0, 2, 99)), (std::vector<std::int64_t>{7, 99}));
}

TEST(Dequantize, DitherMethods) {
  const auto& seq = random_sequence();
  auto quantized = [](std::string method, std::vector<HeaderCard> more = {}) {
    Builder b;
    b.zbitpix = -32;
    b.axes = {3, 2};
    // Samples are restored as (v − seq[i] + 0.5) × 0.5 + 10 with dithering, or v × 0.5 + 10
    // without.
    b.extra = {{"ZSCALE", HV::floating(0.5)},
               {"ZZERO", HV::floating(10.0)},
               {"ZQUANTIZ", HV::string(std::move(method))}};
    b.extra.insert(b.extra.end(), more.begin(), more.end());
    // Row 0 holds an ordinary value, a value one above the ZBLANK used below, and that ZBLANK
    // value itself.
    b.row({be32(4) + be32(-2147483646) + be32(-2147483647)});
    b.row({be32(4) + be32(0) + be32(1)});
    return b;
  };
  // The expected dithered value of sample v at sequence index `index`, computed in double and then
  // narrowed to float.
  auto formula = [&seq](std::int64_t v, std::size_t index) {
    return static_cast<float>(
        (static_cast<double>(v) - static_cast<double>(seq[index]) + 0.5) * 0.5 + 10.0);
  };
  const Builder d1 = quantized("SUBTRACTIVE_DITHER_1", {{"ZBLANK", HV::integer(-2147483647)}});
  const auto row0 = std::get<1>(*d1.tile(0, 3));
  EXPECT_EQ(row0[0], formula(4, 0));
  EXPECT_EQ(row0[1], formula(-2147483646, 1));
  // The sample equal to ZBLANK comes out NaN.
  EXPECT_TRUE(std::isnan(row0[2]));
  const auto row1 = std::get<1>(*d1.tile(1, 3));
  // Row 1's samples use sequence indices from 65 on.
  EXPECT_EQ(row1[0], formula(4, 65));
  EXPECT_EQ(row1[2], formula(1, 67));

  // SUBTRACTIVE_DITHER_2 maps −2147483646 to an exact zero bit pattern. With no ZBLANK,
  // −2147483647 is an ordinary value.
  const auto d2 = std::get<1>(*quantized("SUBTRACTIVE_DITHER_2").tile(0, 3));
  EXPECT_EQ(d2[0], formula(4, 0));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(d2[1]), 0u);
  EXPECT_FALSE(std::isnan(d2[2]));

  const auto plain = std::get<1>(*quantized("NO_DITHER").tile(1, 3));
  // With no dithering, 4 × 0.5 + 10 = 12, 0 gives 10 and 1 gives 10.5.
  EXPECT_THAT(plain, ElementsAre(12.0f, 10.0f, 10.5f));

  // ZDITHER0 moves the starting point; an unreadable ZSCALE string still quantizes, scale 1.
  const auto offset = std::get<1>(
      *quantized("SUBTRACTIVE_DITHER_1", {{"ZDITHER0", HV::integer(10001)}}).tile(1, 3));
  // ZDITHER0 10001 gives row 1 the same starting index, 65, as the default of 1.
  EXPECT_EQ(offset[0], formula(4, 65));
  Builder unreadable;
  unreadable.zbitpix = -64;
  // An unparsable ZSCALE string yields scale 1, so stored 3 becomes 3.0 in a 64-bit image.
  unreadable.extra = {{"ZSCALE", HV::string("abc")}};
  unreadable.row({be32(3)});
  EXPECT_EQ(std::get<2>(*unreadable.tile(0, 1))[0], 3.0);
  // A ZSCALE string is read with its blanks trimmed.
  Builder spaced = unreadable;
  spaced.extra = {{"ZSCALE", HV::string("  2")}};
  // Scale 2 from the trimmed string gives 3 × 2 = 6.
  EXPECT_EQ(std::get<2>(*spaced.tile(0, 1))[0], 6.0);

  // The running index wraps at the end of the sequence onto the next starting point.
  Builder wrap;
  wrap.zbitpix = -64;
  wrap.extra = {{"ZSCALE", HV::floating(1.0)},
                {"ZQUANTIZ", HV::string("SUBTRACTIVE_DITHER_1")},
                {"ZDITHER0", HV::integer(0)}};  // row 0 starts at iseed 9999
  // The row starts at index floor(seq[9999] × 500). n = kRandomCount − start + 1 covers every
  // index from start to the end plus one pixel more, which is the one that wraps.
  const auto start = static_cast<std::size_t>(static_cast<double>(seq[9999]) * 500.0);
  const std::size_t n = kRandomCount - start + 1;
  // All-zero samples with scale 1 and no zero make each value −seq[i] + 0.5.
  wrap.row({std::string(4 * n, '\0')});
  const auto w = std::get<2>(*wrap.tile(0, n));
  EXPECT_EQ(w[0], -static_cast<double>(seq[start]) + 0.5);
  EXPECT_EQ(w[n - 1], -static_cast<double>(
                          seq[static_cast<std::size_t>(static_cast<double>(seq[0]) * 500.0)]) +
                          0.5);
}

TEST(WriteSamples, KeepsTheLowBitsAndConvertsFloats) {
  std::vector<std::byte> out(4);
  // Skips sample 0. 0x12345 keeps its low 16 bits, 0x2345, and −1 becomes 0xFFFF, read back as −1.
  write_samples(TileSamples(std::vector<std::int64_t>{0, 0x12345, -1}), 1, 2, 16, out);
  EXPECT_EQ(be16_samples(out), (std::vector<std::int64_t>{0x2345, -1}));
  std::vector<std::byte> d(8);
  // A float sample written to a −64 image is widened to double; 1.5 then begins with bytes 0x3F
  // 0xF8.
  write_samples(TileSamples(std::vector<float>{1.5f}), 0, 1, -64, d);
  EXPECT_EQ(d[0], std::byte{0x3F});
  EXPECT_EQ(d[1], std::byte{0xF8});
}

}  // namespace
}  // namespace quorb_fits::compressed
