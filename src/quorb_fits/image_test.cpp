// Tests of image reading (geometry, every BITPIX, scaling rules) and of physical values.
#include "quorb_fits/image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_fits/internal/test_files.hpp"

namespace quorb_fits {
namespace {

using testing::be_bytes;
using testing::data_blocks;
using testing::header_blocks;
using testing::TempFile;
using HV = HeaderValue;

// Tests of FITS image reading, built on image_file, which writes a primary header and data unit as
// bytes, and read, which puts those bytes in a temporary file and calls FitsImage::read_path. Each
// result is checked either as its sample variant or, through physical, as into_physical_f32
// values. ImageSpec::from_headers is also tested on its own, for its error messages and plane
// counts. FitsImage values are also assembled by hand, to test physical conversion apart from file
// reading. Float results go through same_bits, so NaN blanks, signed zeros and infinities match
// only when their bit patterns match.
std::string image_file(int bitpix, int width, int height, const std::string& data,
                       std::initializer_list<std::string> extra = {}) {
  std::vector<std::string> cards = {"SIMPLE  = T", "BITPIX  = " + std::to_string(bitpix),
                                    "NAXIS   = 2", "NAXIS1  = " + std::to_string(width),
                                    "NAXIS2  = " + std::to_string(height)};
  // Extra cards go after NAXIS2 and before END, so a test can add BZERO, BSCALE or BLANK, or
  // repeat one of them in an order that matters.
  cards.insert(cards.end(), extra);
  std::string header;
  for (const auto& c : cards) header += (c + std::string(80, ' ')).substr(0, 80);
  header += "END" + std::string(77, ' ');
  // The outer % 2880 makes the fill 0 for a header already a whole block; five cards plus END are
  // 480 bytes, so 2400 spaces are appended.
  header.append((2880 - header.size() % 2880) % 2880, ' ');
  // Empty data adds no bytes at all, so the file ends right after the header block.
  return header + data_blocks(data);
}

std::expected<FitsImage, FitsError> read(const std::string& bytes) {
  // The temporary file is removed when f is destroyed on return, after read_path has finished.
  TempFile f(bytes);
  return FitsImage::read_path(f.path());
}

std::vector<float> physical(const std::string& bytes) {
  auto image = read(bytes);
  // The streamed message is evaluated only when the expectation fails, so error() is never reached
  // on success. On failure an empty vector is returned, and any same_bits comparison with it then
  // fails.
  EXPECT_TRUE(image) << image.error().message();
  return image ? std::move(*image).into_physical_f32() : std::vector<float>{};
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bits are compared instead of values because NaN never equals itself under ==, and -0.0f ==
    // 0.0f.
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

// The blank NaN in its exact bit pattern, so tests check that blanks become this NaN and not some
// other one.
const float kNan = std::bit_cast<float>(kBlankNanBits);

TEST(ImageSpec, GeometryChecks) {
  struct Case {
    std::vector<HeaderCard> cards;
    std::string message;
  };
  const auto c = [](std::string k, std::int64_t v) {
    return HeaderCard{std::move(k), HV::integer(v)};
  };
  // The message strings also show the order of checks. A BITPIX held as a string counts as
  // missing. GROUPS is looked at before a zero NAXIS1. A negative NAXIS1 is invalid rather than
  // implausible. 40000 × 50001 = 2,000,040,000 is over the limit. INT64_MAX × 4 × 3 does not fit
  // in 64 bits, yet it still yields the dimensions message.
  const Case cases[] = {
      {{c("NAXIS", 2)}, "malformed FITS: missing BITPIX"},
      {{{"BITPIX", HV::string("16")}}, "malformed FITS: missing BITPIX"},
      {{c("BITPIX", 12)}, "unsupported FITS: BITPIX 12"},
      {{c("BITPIX", 8)}, "unsupported FITS: NAXIS 0 (need a 2D image)"},
      {{c("BITPIX", 8), c("NAXIS", 1), c("NAXIS1", 10)},
       "unsupported FITS: NAXIS 1 (need a 2D image)"},
      {{c("BITPIX", 8),
        c("NAXIS", 2),
        c("NAXIS1", 0),
        c("NAXIS2", 4),
        {"GROUPS", HV::logical(true)}},
       "unsupported FITS: random groups"},
      {{c("BITPIX", 8), c("NAXIS", 2), c("NAXIS1", 0), c("NAXIS2", 4)},
       "malformed FITS: implausible dimensions"},
      {{c("BITPIX", 8), c("NAXIS", 2), c("NAXIS1", -1), c("NAXIS2", 4)},
       "malformed FITS: missing or invalid NAXIS1"},
      {{c("BITPIX", 8), c("NAXIS", 2), c("NAXIS1", 4)},
       "malformed FITS: missing or invalid NAXIS2"},
      {{c("BITPIX", 8), c("NAXIS", 2), c("NAXIS1", 40000), c("NAXIS2", 50001)},
       "malformed FITS: implausible dimensions"},
      {{c("BITPIX", 8), c("NAXIS", 3), c("NAXIS1", INT64_MAX), c("NAXIS2", 4), c("NAXIS3", 3)},
       "malformed FITS: implausible dimensions"},
  };
  for (const auto& k : cases) {
    auto spec = ImageSpec::from_headers(k.cards);
    // The message is streamed here as well, so a case that parses by mistake is named in the
    // failure output.
    ASSERT_FALSE(spec) << k.message;
    EXPECT_ERROR(spec, k.message);
  }
  // A BITPIX of 16.0 as a float is accepted and stored as the integer 16. 40000 × 50000 is exactly
  // the 2,000,000,000 upper bound.
  auto limit = ImageSpec::from_headers(std::vector<HeaderCard>{
      {"BITPIX", HV::floating(16.0)}, c("NAXIS", 2), c("NAXIS1", 40000), c("NAXIS2", 50000)});
  ASSERT_TRUE(limit);
  EXPECT_EQ(limit->sample_count, 2'000'000'000u);
  EXPECT_EQ(limit->bitpix, 16);
}

TEST(ImageSpec, Planes) {
  struct Case {
    std::int64_t naxis;
    std::optional<std::int64_t> naxis3;
    std::size_t planes;
  };
  // Each case is {NAXIS, NAXIS3, planes}. NAXIS3 = 5 is capped at 3. A missing NAXIS3, or one of
  // 0, gives 1. With NAXIS 2 the NAXIS3 card is ignored. With NAXIS 4, NAXIS3 = 1 gives 1.
  const Case cases[] = {{3, 5, 3}, {3, std::nullopt, 1}, {2, 3, 1}, {4, 1, 1}, {3, 0, 1},
                        {3, 2, 2}};
  for (const auto& k : cases) {
    std::vector<HeaderCard> cards = {{"BITPIX", HV::integer(8)},
                                     {"NAXIS", HV::integer(k.naxis)},
                                     {"NAXIS1", HV::integer(2)},
                                     {"NAXIS2", HV::integer(2)}};
    if (k.naxis3) cards.push_back({"NAXIS3", HV::integer(*k.naxis3)});
    auto spec = ImageSpec::from_headers(cards);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->planes, k.planes) << k.naxis;
  }
}

TEST(ReadImage, SixteenBitRules) {
  const std::vector<std::int16_t> stored = {-32768, -1, 0, 1, 32767, 7};
  // BZERO 32768 with BSCALE 1 folds each stored value into unsigned storage. For example, -32768 +
  // 32768 = 0, -1 becomes 32767, and 7 becomes 32775.
  auto folded = read(image_file(16, 3, 2, be_bytes(stored), {"BZERO   = 32768", "BSCALE  = 1"}));
  ASSERT_TRUE(folded);
  EXPECT_EQ(std::get<std::vector<std::uint16_t>>(folded->samples),
            (std::vector<std::uint16_t>{0, 32767, 32768, 32769, 65535, 32775}));

  const std::vector<std::int16_t> positive = {0, 1, 32767, 7};
  // With no BZERO and no negative sample, the data still lands in uint16 storage, unchanged.
  auto plain = read(image_file(16, 2, 2, be_bytes(positive)));
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::get<std::vector<std::uint16_t>>(plain->samples),
            (std::vector<std::uint16_t>{0, 1, 32767, 7}));

  // BLANK -1 with negative samples present gives float storage. Here -1 becomes the blank NaN and
  // every other sample keeps its signed value.
  auto negative = read(image_file(16, 3, 2, be_bytes(stored), {"BLANK   = -1"}));
  ASSERT_TRUE(negative);
  EXPECT_TRUE(same_bits(std::get<std::vector<float>>(negative->samples),
                        {-32768.0f, kNan, 0.0f, 1.0f, 32767.0f, 7.0f}));
  // The word 0x8000 alone is a negative sample too.
  auto minimum = read(image_file(16, 2, 2, be_bytes(std::vector<std::int16_t>{0, -32768, 5, 7})));
  ASSERT_TRUE(minimum);
  EXPECT_TRUE(
      same_bits(std::get<std::vector<float>>(minimum->samples), {0.0f, -32768.0f, 5.0f, 7.0f}));

  // A fractional BZERO is applied in physical values: -32768 + 32768.5 = 0.5, and 7 + 32768.5 =
  // 32775.5.
  EXPECT_TRUE(same_bits(physical(image_file(16, 3, 2, be_bytes(stored), {"BZERO   = 32768.5"})),
                        {0.5f, 32767.5f, 32768.5f, 32769.5f, 65535.5f, 32775.5f}));
  // Physical values are stored × 2 + 1, so -32768 gives -65535 and 32767 gives 65535. The stored 7
  // matches BLANK before scaling and becomes NaN.
  EXPECT_TRUE(same_bits(physical(image_file(16, 3, 2, be_bytes(stored),
                                            {"BSCALE  = 2", "BZERO   = 1", "BLANK   = 7"})),
                        {-65535.0f, -1.0f, 1.0f, 3.0f, 65535.0f, kNan}));
  // Only the first BZERO counts, even an unparsable one.
  auto first = read(image_file(16, 2, 2, be_bytes(positive), {"BZERO   = 'x'", "BZERO   = 32768"}));
  ASSERT_TRUE(first);
  EXPECT_EQ(storage_of(first->samples), SampleStorage::kU16);
  // The sample is still 1, not 1 + 32768, so the second BZERO card was not used.
  EXPECT_EQ(std::get<std::vector<std::uint16_t>>(first->samples)[1], 1);
}

TEST(ReadImage, OtherBitpix) {
  auto u8 = read(image_file(8, 2, 1, std::string("\x00\xff", 2)));
  ASSERT_TRUE(u8);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(u8->samples), (std::vector<std::uint8_t>{0, 255}));

  // With BITPIX 32, BZERO 2^31 leaves the raw int32 words in int32 storage, unlike the 16-bit
  // fold.
  auto i32 = read(image_file(32, 2, 1, be_bytes(std::vector<std::int32_t>{INT32_MIN, -5}),
                             {"BZERO   = 2147483648"}));
  ASSERT_TRUE(i32);
  EXPECT_EQ(std::get<std::vector<std::int32_t>>(i32->samples),
            (std::vector<std::int32_t>{INT32_MIN, -5}));

  const std::vector<std::int64_t> words = {INT64_MIN, -1, INT64_MAX, 12};
  // With BITPIX 64, the scaled values go to double storage. INT64_MIN + 2^63 = 0. -1 + 2^63 rounds
  // to 2^63 as a double. INT64_MAX + 2^63 rounds to 2^64. The stored 12 matches BLANK and becomes
  // NaN.
  auto u64 = read(image_file(64, 2, 2, be_bytes(words),
                             {"BZERO   = 9223372036854775808", "BSCALE  = 1", "BLANK   = 12"}));
  ASSERT_TRUE(u64);
  const auto& d = std::get<std::vector<double>>(u64->samples);
  EXPECT_EQ(d[0], 0.0);
  EXPECT_EQ(d[1], 9223372036854775808.0);
  EXPECT_EQ(d[2], 18446744073709551616.0);
  EXPECT_TRUE(std::isnan(d[3]));
  // -3 × 0.5 + 1 = -0.5, and 4 × 0.5 + 1 = 3.
  auto s64 = read(image_file(64, 2, 1, be_bytes(std::vector<std::int64_t>{-3, 4}),
                             {"BSCALE  = 0.5", "BZERO   = 1"}));
  ASSERT_TRUE(s64);
  EXPECT_EQ(std::get<std::vector<double>>(s64->samples), (std::vector<double>{-0.5, 3.0}));

  const std::vector<float> floats = {1.5f, -0.0f, kNan, INFINITY};
  // BLANK 0 has no effect on float data, so every bit pattern, -0.0 included, comes back as
  // written.
  EXPECT_TRUE(
      same_bits(physical(image_file(-32, 2, 2, be_bytes(floats), {"BLANK   = 0"})), floats));
  // Nor on a tile-compressed float image: its quantized tiles take no null value from it.
  const std::string primary = header_blocks({"SIMPLE  = T", "BITPIX  = 8", "NAXIS   = 0"});
  // The image lies in a BINTABLE extension after an empty primary HDU. Its one row is a 1PB
  // descriptor (element count 8, offset 0), and the 8 heap bytes are the int32 words 5 and 7. With
  // ZSCALE 1 and ZZERO 0 these read as 5.0 and 7.0, and the 5 does not become NaN despite BLANK =
  // 5.
  const std::string table =
      header_blocks({"XTENSION= 'BINTABLE'", "BITPIX  = 8", "NAXIS   = 2", "NAXIS1  = 8",
                     "NAXIS2  = 1", "PCOUNT  = 8", "GCOUNT  = 1", "TFIELDS = 1",
                     "TTYPE1  = 'COMPRESSED_DATA'", "TFORM1  = '1PB'", "ZIMAGE  = T",
                     "ZBITPIX = -32", "ZNAXIS  = 2", "ZNAXIS1 = 2", "ZNAXIS2 = 1",
                     "ZCMPTYPE= 'NOCOMPRESS'", "ZSCALE  = 1.0", "ZZERO   = 0.0", "BLANK   = 5"}) +
      data_blocks(be_bytes(std::vector<std::int32_t>{8, 0, 5, 7}));
  EXPECT_TRUE(same_bits(physical(primary + table), {5.0f, 7.0f}));
  // BSCALE does scale float data: 1.5 × 0.5 = 0.75. The expected +0.0 shows that -0.0 × 0.5 plus a
  // zero BZERO ends positive. NaN and infinity keep their bits.
  EXPECT_TRUE(same_bits(physical(image_file(-32, 2, 2, be_bytes(floats), {"BSCALE  = 0.5"})),
                        {0.75f, 0.0f, kNan, INFINITY}));
  // 1e300 is beyond float range and becomes +infinity when narrowed to float; 0.25 is exact.
  EXPECT_TRUE(same_bits(physical(image_file(-64, 2, 1, be_bytes(std::vector<double>{1e300, 0.25}))),
                        {INFINITY, 0.25f}));
}

TEST(ReadImage, TruncatedAndHostileData) {
  const std::string full = be_bytes(std::vector<std::int16_t>{1, 2, 3, 4});
  // With empty data, image_file yields exactly one header block. Only 7 of the 8 data bytes follow
  // it.
  const std::string header = image_file(16, 2, 2, "").substr(0, 2880);
  TempFile cut(header + full.substr(0, 7));
  EXPECT_ERROR(FitsImage::read_path(cut.path()), "malformed FITS: data runs past EOF");
  // Missing padding after the last sample goes unnoticed.
  TempFile unpadded(header + full);
  EXPECT_TRUE(FitsImage::read_path(unpadded.path()));
  // A declared size far beyond the file is refused before anything is allocated.
  TempFile huge(image_file(-64, 40000, 50000, "", {}));
  EXPECT_ERROR(FitsImage::read_path(huge.path()), "malformed FITS: data runs past EOF");
}

TEST(Physical, IntegerStorages) {
  // The image holds only samples and cards, so into_physical_f32 takes BITPIX, BSCALE, BZERO and
  // BLANK from the cards alone.
  const auto image = [](FitsSamples s, std::vector<HeaderCard> cards) {
    FitsImage i;
    i.samples = std::move(s);
    i.cards = std::move(cards);
    return std::move(i).into_physical_f32();
  };
  const auto c = [](std::string k, HV v) { return HeaderCard{std::move(k), std::move(v)}; };
  // 0 × 2 - 1 = -1, and 255 × 2 - 1 = 509.
  EXPECT_TRUE(same_bits(image(std::vector<std::uint8_t>{0, 255},
                              {c("BITPIX", HV::integer(8)), c("BSCALE", HV::integer(2)),
                               c("BZERO", HV::integer(-1))}),
                        {-1.0f, 509.0f}));
  EXPECT_TRUE(same_bits(image(std::vector<std::uint8_t>{0, 255},
                              {c("BITPIX", HV::integer(8)), c("BLANK", HV::integer(0))}),
                        {kNan, 255.0f}));
  // The string BZERO " 32768 " is parsed despite its spaces. BLANK -32768 is compared in stored
  // terms, so it matches the folded value 0.
  EXPECT_TRUE(same_bits(image(std::vector<std::uint16_t>{0, 65535},
                              {c("BITPIX", HV::integer(16)), c("BZERO", HV::string(" 32768 ")),
                               c("BLANK", HV::integer(-32768))}),
                        {kNan, 65535.0f}));
  // BLANK 70000 lies outside the 16-bit range and matches nothing, so 0 stays 0.
  EXPECT_TRUE(same_bits(image(std::vector<std::uint16_t>{0, 65535},
                              {c("BITPIX", HV::integer(16)), c("BZERO", HV::integer(32768)),
                               c("BLANK", HV::integer(70000))}),
                        {0.0f, 65535.0f}));
  // An unparsable BSCALE counts as 1. INT32_MAX + 2^31 = 4294967295, which rounds to 4294967296 as
  // a float.
  EXPECT_TRUE(same_bits(image(std::vector<std::int32_t>{INT32_MIN, INT32_MAX},
                              {c("BITPIX", HV::integer(32)), c("BZERO", HV::floating(2147483648.0)),
                               c("BSCALE", HV::string("no number"))}),
                        {0.0f, 4294967296.0f}));
  // A BLANK with a Float value is ignored; BITPIX 16 floats are not scaled twice.
  EXPECT_TRUE(same_bits(image(std::vector<std::int32_t>{3},
                              {c("BITPIX", HV::integer(32)), c("BLANK", HV::floating(3.0))}),
                        {3.0f}));
  EXPECT_TRUE(same_bits(
      image(std::vector<float>{4.0f}, {c("BITPIX", HV::integer(16)), c("BSCALE", HV::integer(2))}),
      {4.0f}));
  // The double sample already holds 2^63, and the result is 2^63 rather than 2^64, so BZERO is not
  // added again.
  EXPECT_TRUE(same_bits(
      image(std::vector<double>{9223372036854775808.0},
            {c("BITPIX", HV::integer(64)), c("BZERO", HV::floating(9223372036854775808.0))}),
      {9223372036854775808.0f}));
}

TEST(SignedWords, ToFloatWithBlank) {
  const std::vector<std::uint16_t> words = {0x8000, 0xFFFF, 0x0001};
  // The words are read as two's-complement int16: 0x8000 is -32768 and 0xFFFF is -1, which matches
  // the blank and becomes NaN.
  auto out = signed_u16_bits_to_f32(words, -1);
  ASSERT_TRUE(out);
  EXPECT_TRUE(same_bits(*out, {-32768.0f, kNan, 1.0f}));
  // The blank 65535 is compared with the signed value -1, so the two do not match and -1 comes
  // through as a number.
  auto far = signed_u16_bits_to_f32(words, 65535);
  ASSERT_TRUE(far);
  EXPECT_EQ((*far)[1], -1.0f);
}

}  // namespace
}  // namespace quorb_fits
