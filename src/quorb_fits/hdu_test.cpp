// Tests of the HDU walk, the INHERIT merge and the header of a compressed table.
#include "quorb_fits/hdu.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorb_base/expected.hpp"
#include "quorb_base/test_support/expected.hpp"
#include "quorb_fits/compressed.hpp"
#include "quorb_fits/image.hpp"
#include "quorb_fits/internal/test_files.hpp"

namespace quorb_fits {
namespace {

using testing::data_blocks;
using testing::header_blocks;
using testing::TempFile;
using HV = HeaderValue;

// A primary with NAXIS 0 and no data, so the walk goes on to the extensions. It has OBJECT to
// inherit, TELESCOP for the extension to override, BZERO that is never inherited, and a HISTORY
// line.
const std::string kEmptyPrimary =
    header_blocks({"SIMPLE  = T", "BITPIX  = 16", "NAXIS   = 0", "EXTEND  = T", "OBJECT  = 'M 31'",
                   "BZERO   = 32768", "TELESCOP= 'primary scope'", "HISTORY from primary"});

// An 8-bit IMAGE extension of 100 × naxis2 axes. extra_card slots in one more card such as
// INHERIT. The data unit holds 5000 bytes of value 7.
std::string image_extension(const std::string& extra_card = "", int naxis2 = 50) {
  return header_blocks({"XTENSION= 'IMAGE   '", "BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 100",
                        "NAXIS2  = " + std::to_string(naxis2), "PCOUNT  = 0", "GCOUNT  = 1",
                        "TELESCOP= 'extension scope'", extra_card, "HISTORY from extension"}) +
         data_blocks(std::string(100 * 50, '\x07'));
}

// Writes the bytes to a temporary file and runs only the walk; any open error is returned
// unchanged.
std::expected<LocatedImage, FitsError> locate(const std::string& bytes) {
  TempFile f(bytes);
  QUORB_ASSIGN_OR_RETURN(auto file, InputFile::open(f.path()));
  return locate_image(file);
}

// Runs the full reader and gives its outcome as text, for cases where the walk's choice shows only
// through the reader's error.
std::string read_message(const std::string& bytes) {
  TempFile f(bytes);
  auto image = FitsImage::read_path(f.path());
  return quorb_base::test_support::outcome(image);
}

// Keywords in card order, so a test can check both which cards were merged and their order.
std::vector<std::string> keywords(const FitsHeader& h) {
  std::vector<std::string> out;
  for (const auto& c : h.cards) out.push_back(c.keyword);
  return out;
}

TEST(LocateImage, NotFits) {
  // A file one byte short of a block fails on its first read and is not FITS.
  EXPECT_EQ(locate(std::string(2879, ' ')).error().kind(), FitsError::Kind::kNotFits);
  // A whole block without SIMPLE at its start is not FITS either.
  EXPECT_EQ(locate(header_blocks({"SIMPLX  = T"})).error().kind(), FitsError::Kind::kNotFits);
  // With no END card in the only block, the scan reads on to EOF and reports a cut-off header, not
  // a non-FITS file.
  EXPECT_ERROR(locate(header_blocks({"SIMPLE  = T"}, false)),
               "malformed FITS: header runs past EOF");
}

// SIMPLE = F still passes, since the magic check compares only the keyword characters.
TEST(LocateImage, PrimaryImageWinsOverExtensions) {
  const std::string primary =
      header_blocks({"SIMPLE  = F", "BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 10", "NAXIS2  = 5"}) +
      data_blocks(std::string(50, '\1'));
  auto located = locate(primary + image_extension());
  ASSERT_TRUE(located);
  EXPECT_EQ(card_i64(located->header.cards, "NAXIS1"), 10);
  // An uncompressed choice leaves table_cards empty.
  EXPECT_FALSE(located->table_cards);
  // A primary of one axis declares data too: it is chosen, and refused, even when an image
  // extension follows its header directly.
  const std::string one_axis =
      header_blocks({"SIMPLE  = T", "BITPIX  = 8", "NAXIS   = 1", "NAXIS1  = 10"});
  // holds_image needs only one nonzero axis for a primary, so this primary is chosen and the
  // reader refuses it before reaching the extension.
  EXPECT_EQ(read_message(one_axis + image_extension()),
            "unsupported FITS: NAXIS 1 (need a 2D image)");
}

TEST(LocateImage, DataFollowsAnEndCardWithBlankPadding) {
  // "END" followed by a tab ends the header for the parser but not for the block scan.
  const std::string header = header_blocks(
      {"SIMPLE  = T", "BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 2", "NAXIS2  = 1", "END\t"}, false);
  // The block scan reads the header block, the data block and this trailing block, whose END card
  // stops it. locate_image must seek back to primary_length for the samples 5 and 6 to be read.
  TempFile f(header + data_blocks("\x05\x06") + header_blocks({"NEXT    = 1"}));
  auto image = FitsImage::read_path(f.path());
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(image->samples), (std::vector<std::uint8_t>{5, 6}));
}

TEST(LocateImage, ExtensionInheritsThePrimary) {
  auto located = locate(kEmptyPrimary + image_extension());
  ASSERT_TRUE(located);
  // The extension's cards come first in their own order, minus XTENSION, PCOUNT and GCOUNT. Only
  // OBJECT is added from the primary: SIMPLE, BITPIX, EXTEND and BZERO are never inherited, NAXIS
  // is skipped and TELESCOP is already present.
  EXPECT_EQ(keywords(located->header), (std::vector<std::string>{"BITPIX", "NAXIS", "NAXIS1",
                                                                 "NAXIS2", "TELESCOP", "OBJECT"}));
  // The extension's own value wins over the primary's.
  EXPECT_EQ(located->header.find("TELESCOP")->text(), "extension scope");
  // Primary HISTORY lines follow the extension's.
  EXPECT_EQ(located->header.history, (std::vector<std::string>{"from extension", "from primary"}));

  // A Logical F stops the merge; the string 'F' below does not.
  auto no_inherit = locate(kEmptyPrimary + image_extension("INHERIT = F"));
  ASSERT_TRUE(no_inherit);
  EXPECT_EQ(no_inherit->header.find("OBJECT"), nullptr);
  auto string_inherit = locate(kEmptyPrimary + image_extension("INHERIT = 'F'"));
  ASSERT_TRUE(string_inherit);
  EXPECT_NE(string_inherit->header.find("OBJECT"), nullptr);

  // The data unit is where the reader continues.
  TempFile f(kEmptyPrimary + image_extension());
  // The walk leaves the file at the extension's data unit, so the reader gets its 5000 bytes of 7.
  auto image = FitsImage::read_path(f.path());
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(image->samples),
            std::vector<std::uint8_t>(5000, 7));
}

// Each extension before the last must be passed over by its data size for the walk to land on the
// final IMAGE extension.
TEST(LocateImage, SkipsTablesAndUnusableExtensions) {
  // 8-bit table data of 24 × 1000 bytes plus PCOUNT 5000 makes 29000 bytes, padded here to 31680.
  const std::string table =
      header_blocks({"XTENSION= 'BINTABLE'", "BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 24",
                     "NAXIS2  = 1000", "PCOUNT  = 5000", "GCOUNT  = 1", "TFIELDS = 0"}) +
      std::string(31680, '\0');
  // A zero-length axis is no image, and its data size is 0.
  const std::string flat = header_blocks(
      {"XTENSION= 'IMAGE   '", "BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 100", "NAXIS2  = 0"});
  // One axis is too few for an IMAGE extension, which needs two.
  const std::string one_axis =
      header_blocks({"XTENSION= 'IMAGE   '", "BITPIX  = 8", "NAXIS   = 1", "NAXIS1  = 100"}) +
      data_blocks(std::string(100, '\2'));
  // No axes: no data, whatever PCOUNT says.
  const std::string no_axes =
      header_blocks({"XTENSION= 'IMAGE   '", "BITPIX  = 8", "NAXIS   = 0", "PCOUNT  = 5"});
  // Random groups: NAXIS1 is left out of the data size (10 bytes here).
  const std::string groups = header_blocks({"XTENSION= 'IMAGE   '", "BITPIX  = 8", "NAXIS   = 2",
                                            "NAXIS1  = 0", "NAXIS2  = 10", "GROUPS  = T"}) +
                             data_blocks(std::string(10, '\3'));
  // The walk must pass over all five extensions in order.
  auto located =
      locate(kEmptyPrimary + table + flat + one_axis + no_axes + groups + image_extension());
  ASSERT_TRUE(located);
  // NAXIS2 50 marks the last extension.
  EXPECT_EQ(card_i64(located->header.cards, "NAXIS2"), 50);
}

TEST(AxisLengths, CountIsClampedTo999) {
  // Builds NAXIS = naxis and the cards NAXIS1 to NAXIS<described>, each of length 1, leaving out
  // NAXIS<skipped>; 0 leaves none out.
  const auto cards = [](std::int64_t naxis, std::int64_t described, std::int64_t skipped) {
    std::vector<HeaderCard> out = {{"NAXIS", HV::integer(naxis)}};
    for (std::int64_t i = 1; i <= described; ++i) {
      if (i != skipped) out.push_back({"NAXIS" + std::to_string(i), HV::integer(1)});
    }
    return out;
  };
  // NAXIS 1000 reads the first 999 axes; NAXIS1000 is never looked for.
  const auto clamped = axis_lengths(cards(1000, 999, 0));
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->size(), 999u);
  // Every axis up to the count must be there, the 500th as much as the first.
  EXPECT_EQ(axis_lengths(cards(999, 999, 500)), std::nullopt);
  // A negative NAXIS clamps to 0 and gives an empty list, not none.
  EXPECT_EQ(axis_lengths(cards(-3, 0, 0)), std::vector<std::uint64_t>{});
}

TEST(LocateImage, FallsBackToThePrimary) {
  const std::string naxis0 = "unsupported FITS: NAXIS 0 (need a 2D image)";
  // With no extension at all, the primary is returned and refused for its NAXIS 0.
  EXPECT_EQ(read_message(kEmptyPrimary), naxis0);
  // A block of junk after the primary fails the XTENSION check and ends the walk.
  EXPECT_EQ(read_message(kEmptyPrimary + std::string(2880, 'x')), naxis0);
  // An extension cut off after 1000 bytes ends the walk with a short read.
  EXPECT_EQ(read_message(kEmptyPrimary + image_extension().substr(0, 1000)), naxis0);
  // A header that does not parse ends the walk too.
  EXPECT_EQ(read_message(kEmptyPrimary + header_blocks({"XTENSION= 'IMAGE'", "\xff"})), naxis0);
  // A passed-over extension whose size overflows ends the walk.
  const std::string huge = header_blocks({"XTENSION= 'BINTABLE'", "BITPIX  = 64", "NAXIS   = 2",
                                          "NAXIS1  = 9223372036854775807", "NAXIS2  = 1"});
  // 8 bytes per value times an NAXIS1 of INT64_MAX overflows checked_mul, so the image extension
  // after it is never reached.
  EXPECT_EQ(read_message(kEmptyPrimary + huge + image_extension()), naxis0);
  // So does a negative PCOUNT, even where the rest of the size is 0.
  const std::string negative =
      header_blocks({"XTENSION= 'BINTABLE'", "BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 8",
                     "NAXIS2  = 0", "PCOUNT  = -1", "GCOUNT  = 0"});
  // skipped_data_size refuses PCOUNT -1 before it multiplies anything, though NAXIS2 0 and GCOUNT
  // 0 would give size 0.
  EXPECT_EQ(read_message(kEmptyPrimary + negative + image_extension()), naxis0);
  // Random groups in the primary are chosen and refused.
  EXPECT_EQ(read_message(header_blocks({"SIMPLE  = T", "BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 0",
                                        "NAXIS2  = 4", "GROUPS  = T"}) +
                         image_extension()),
            "unsupported FITS: random groups");
}

// A tile-compressed table for a 4096 × 4096 16-bit image. Its data is NAXIS1 × NAXIS2 = 32768
// bytes. The Z, checksum, BSCALE and BZERO cards show which are renamed, kept or dropped in the
// image header.
const std::string kCompressedTable = header_blocks({"XTENSION= 'BINTABLE'",
                                                    "BITPIX  = 8",
                                                    "NAXIS   = 2",
                                                    "NAXIS1  = 8",
                                                    "NAXIS2  = 4096",
                                                    "PCOUNT  = 0",
                                                    "GCOUNT  = 1",
                                                    "TFIELDS = 2",
                                                    "TTYPE1  = 'COMPRESSED_DATA'",
                                                    "TTYPE2  = ' ZBLANK '",
                                                    "TFORM1  = '1PB(0)'",
                                                    "ZIMAGE  = T",
                                                    "ZBITPIX = 16",
                                                    "ZNAXIS  = 2",
                                                    "ZNAXIS1 = 4096",
                                                    "ZNAXIS2 = 4096",
                                                    "ZTILE1  = 4096",
                                                    "ZCMPTYPE= 'RICE_1'",
                                                    "EXTNAME = 'COMPRESSED_IMAGE'",
                                                    "ZHECKSUM= 'abc'",
                                                    "ZDATASUM= '123'",
                                                    "CHECKSUM= 'table'",
                                                    "DATASUM = '9'",
                                                    "TTYPE0  = 'kept'",
                                                    "BSCALE  = 2",
                                                    "BZERO   = 10"}) +
                                     data_blocks(std::string(32768, '\0'));

TEST(LocateImage, TileCompressedTable) {
  auto located = locate(kEmptyPrimary + kCompressedTable);
  ASSERT_TRUE(located);
  ASSERT_TRUE(located->table_cards);
  // table_cards are the raw table cards, starting with XTENSION.
  EXPECT_EQ(located->table_cards->front().keyword, "XTENSION");
  // The header starts with BITPIX, NAXIS and the NAXISn cards built from the Z cards. CHECKSUM,
  // DATASUM, TTYPE0, BSCALE and BZERO come next, then the added BLANK. OBJECT and TELESCOP come
  // from the primary, since the table has no TELESCOP.
  EXPECT_EQ(keywords(located->header),
            (std::vector<std::string>{"BITPIX", "NAXIS", "NAXIS1", "NAXIS2", "CHECKSUM", "DATASUM",
                                      "TTYPE0", "BSCALE", "BZERO", "BLANK", "OBJECT", "TELESCOP"}));
  // CHECKSUM holds ZHECKSUM's value 'abc', not the table's own 'table'.
  EXPECT_EQ(located->header.find("CHECKSUM")->text(), "abc");
  // A ZBLANK column name, even padded with spaces, adds BLANK -32768 for ZBITPIX 16.
  EXPECT_EQ(*located->header.find("BLANK"), HV::integer(-32768));
  // The table declares two columns but describes one: the read goes on to the table and stops.
  EXPECT_EQ(read_message(kEmptyPrimary + kCompressedTable), "malformed FITS: missing TFORM2");
}

TEST(CompressedHeader, BlankAndNameRules) {
  // Runs image_header_from_table on a table holding only the given cards.
  const auto built = [](std::vector<HeaderCard> cards) {
    FitsHeader table;
    table.cards = std::move(cards);
    return compressed::image_header_from_table(table);
  };
  const HeaderCard column{"TTYPE3", HV::string("ZBLANK")};
  // A ZBLANK keyword gives its own value as BLANK.
  EXPECT_EQ(*built({{"ZBITPIX", HV::integer(16)}, {"ZBLANK", HV::integer(-999)}}).find("BLANK"),
            HV::integer(-999));
  // With a ZBLANK column, 32- and 64-bit images take their type's minimum as BLANK.
  EXPECT_EQ(*built({{"ZBITPIX", HV::integer(32)}, column}).find("BLANK"), HV::integer(INT32_MIN));
  EXPECT_EQ(*built({{"ZBITPIX", HV::integer(64)}, column}).find("BLANK"), HV::integer(INT64_MIN));
  // 8-bit and floating-point images get no BLANK from the column.
  EXPECT_EQ(built({{"ZBITPIX", HV::integer(8)}, column}).find("BLANK"), nullptr);
  EXPECT_EQ(built({{"ZBITPIX", HV::integer(-32)}, column}).find("BLANK"), nullptr);
  // A BLANK card of the table is copied, and then no other BLANK is added.
  EXPECT_EQ(keywords(built({{"ZBITPIX", HV::integer(16)}, {"BLANK", HV::integer(-5)}, column})),
            (std::vector<std::string>{"BITPIX", "NAXIS", "BLANK"}));
  // ZSIMPLE, ZEXTEND and ZBLOCKED lose their Z and ZTILE12 is dropped. EXTNAME, TTYPE01 and
  // TTYPE1000 are copied under their own names.
  const FitsHeader named = built({{"ZSIMPLE", HV::logical(true)},
                                  {"EXTNAME", HV::string("SCI")},
                                  {"TTYPE01", HV::string("a")},
                                  {"TTYPE1000", HV::string("b")},
                                  {"ZTILE12", HV::integer(1)},
                                  {"ZEXTEND", HV::logical(true)},
                                  {"ZBLOCKED", HV::logical(true)}});
  // SIMPLE leads, BITPIX and NAXIS follow, and the rest keep table order.
  EXPECT_EQ(keywords(named),
            (std::vector<std::string>{"SIMPLE", "BITPIX", "NAXIS", "EXTNAME", "TTYPE01",
                                      "TTYPE1000", "EXTEND", "BLOCKED"}));
}

TEST(LocateImage, CompressedTablesThatDoNotQualify) {
  // Each bad card stands before a good ZIMAGE or ZNAXIS, yet the table is passed over, so the
  // first card of a keyword decides. A string 'T' is not true, and ZNAXIS 1 is not a two-axis
  // image.
  for (const std::string bad : {"ZIMAGE  = 'T'", "ZNAXIS  = 1"}) {
    const std::string table = header_blocks({"XTENSION= 'BINTABLE'", "BITPIX  = 8", "NAXIS   = 2",
                                             "NAXIS1  = 8", "NAXIS2  = 1", bad, "ZIMAGE  = T",
                                             "ZNAXIS  = 2", "ZNAXIS1 = 4", "ZNAXIS2 = 4"}) +
                              data_blocks(std::string(8, '\0'));
    auto located = locate(kEmptyPrimary + table + image_extension());
    ASSERT_TRUE(located);
    // A table that is passed over lets the walk reach the IMAGE extension after it.
    EXPECT_FALSE(located->table_cards) << bad;
    EXPECT_EQ(card_i64(located->header.cards, "NAXIS1"), 100);
  }
}

}  // namespace
}  // namespace quorb_fits
