// Tests of the XISF writer: option checks, block preparation, attachment position, time text.
#include "quorb_xisf/writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <random>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_xisf::writer {
namespace {

using ::testing::HasSubstr;

// Each case breaks one rule. Equal bounds are not a range, Zlib stops at 9, Zstd refuses 0 but
// takes 22, and Lz4 takes no explicit level. LZ4HC is refused as unsupported rather than
// malformed, even without a level.
TEST(XisfWriterTest, OptionChecks) {
  struct Case {
    XisfWriteOptions options;
    std::string message;
  };
  // Builds options with only compression set and shuffling off.
  const auto compression = [](CompressionCodec codec, std::optional<int> level) {
    XisfWriteOptions o;
    o.compression = XisfCompression{codec, level, false};
    return o;
  };
  XisfWriteOptions flat;
  flat.bounds = std::pair{1.0, 1.0};
  const std::vector<Case> cases = {
      {flat, "malformed XISF: bounds 1:1 do not describe a range"},
      {compression(CompressionCodec::kZlib, 10),
       "malformed XISF: compression level 10 is outside the range of Zlib"},
      {compression(CompressionCodec::kZstd, 0),
       "malformed XISF: compression level 0 is outside the range of Zstd"},
      {compression(CompressionCodec::kLz4, 1),
       "malformed XISF: compression level 1 is outside the range of Lz4"},
      {compression(CompressionCodec::kLz4Hc, std::nullopt),
       "unsupported XISF: LZ4HC compression is not available for writing"},
  };
  for (const Case& c : cases) EXPECT_ERROR(validate_options(c.options), c.message);
  EXPECT_TRUE(validate_options(compression(CompressionCodec::kZlib, 9)));
  EXPECT_TRUE(validate_options(compression(CompressionCodec::kZlib, 0)));
  EXPECT_TRUE(validate_options(compression(CompressionCodec::kZstd, 22)));
  EXPECT_TRUE(validate_options(compression(CompressionCodec::kLz4, std::nullopt)));
}

// A 64 by 64 single-plane image holds 4096 samples, so the raw block is 4096 × 4 = 16384 bytes.
// Without compression no bytes are prepared, because write_samples streams them later, but
// stored_size is already known for the header.
TEST(XisfWriterTest, BlockPreparation) {
  const std::vector<float> zeros(4096, 0.0f);
  const F32Pixels mono = *F32Pixels::create(zeros, 64, 64, 1);
  XisfWriteOptions o;
  auto plain = prepare_block(mono, o);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->attributes, "");
  EXPECT_FALSE(plain->stored);
  EXPECT_EQ(plain->stored_size, 16384u);

  // With shuffling, the compression attribute reads the codec word, the uncompressed size and item
  // size 4. A level is recorded even when the caller leaves it to the codec's default.
  o.compression = XisfCompression{CompressionCodec::kZlib, std::nullopt, true};
  auto zlib = prepare_block(mono, o);
  ASSERT_TRUE(zlib);
  EXPECT_EQ(zlib->attributes, " compression=\"zlib+sh:16384:4\"");
  EXPECT_EQ(zlib->level_value, 67);
  EXPECT_EQ(zlib->codec_word, "zlib+sh");
  // Inflating the stored bytes with zlib itself shows they form a plain zlib stream that expands
  // back to exactly the raw size.
  std::vector<std::byte> back(16384);
  uLongf size = back.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &size,
                       reinterpret_cast<const Bytef*>(zlib->stored->data()), zlib->stored->size()),
            Z_OK);
  EXPECT_EQ(size, 16384u);

  o.compression = XisfCompression{CompressionCodec::kZstd, std::nullopt, false};
  EXPECT_EQ(prepare_block(mono, o)->level_value, 10);
  o.compression = XisfCompression{CompressionCodec::kZstd, 2, false};
  EXPECT_EQ(prepare_block(mono, o)->level_value, 6);  // (99 + 10) / 21 + 1: rounded to nearest
  // Lz4 records no XISF:CompressionLevel at all.
  o.compression = XisfCompression{CompressionCodec::kLz4, std::nullopt, false};
  EXPECT_EQ(prepare_block(mono, o)->level_value, std::nullopt);

  // Noise does not shrink: the raw bytes are kept, with no compression attribute.
  std::mt19937 rng(3);
  std::vector<float> noise(4096);
  // bit_cast turns each random 32-bit word into a float, NaNs and infinities included, so the
  // samples have no structure a codec could use.
  for (float& v : noise) v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
  o.compression = XisfCompression{CompressionCodec::kZlib, 9, false};
  auto raw = prepare_block(*F32Pixels::create(noise, 64, 64, 1), o);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->attributes, "");
  // The codec word is dropped too, and stored keeps the raw 16384 bytes rather than becoming
  // absent.
  EXPECT_FALSE(raw->codec_word);
  EXPECT_EQ(raw->stored->size(), 16384u);

  XisfWriteOptions sum;
  sum.checksum = ChecksumAlgorithm::kSha256;
  const std::vector<float> one(1, 0.0f);
  // The checksum attribute joins checksum_word's text and a lowercase hex digest with a colon,
  // here for a single-sample block of four bytes.
  EXPECT_EQ(prepare_block(*F32Pixels::create(one, 1, 1, 1), sum)->attributes,
            " checksum=\"sha-256:"
            "df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119\"");
}

// The attachment lands on a multiple of 4096. A 16-byte preamble plus a 4080-byte header ends
// exactly at 4096, while one more header byte pushes the block to 8192. The preamble's 32-bit
// field at offset 8 records position − 16.
TEST(XisfWriterTest, AttachmentPositionFollowsTheHeaderLength) {
  const quorb_base::test_support::TempDir dir;
  const std::vector<float> samples(4, 0.5f);
  const F32Pixels pixels = *F32Pixels::create(samples, 2, 2, 1);
  XisfWriteOptions o;
  o.bounds = std::pair{0.0, 1.0};
  const std::string now = utc_timestamp(std::chrono::system_clock::now());
  // Measures the header for a given comment length. The PreparedBlock describes an uncompressed,
  // unchecksummed block of 16 bytes (four samples).
  const auto header_size = [&](std::size_t comment) {
    std::vector<WriteHeaderCard> cards{WriteHeaderCard("PAD", quorb_fits::HeaderValue::integer(1))
                                           .with_comment(std::string(comment, 'x'))};
    return render_xml(pixels, cards, *o.bounds, 4096, PreparedBlock{{}, {}, {}, {}, 16, {}}, now)
        .size();
  };
  // A comment of length − base x's makes the header exactly length bytes. This works because 4096
  // and 8192 have the same digit count and the timestamp always has the same width, so the real
  // header differs from the measured one only in those values.
  const std::size_t base = header_size(0);
  for (const auto& [length, position] : {std::pair{4080u, 4096u}, std::pair{4081u, 8192u}}) {
    const std::vector<WriteHeaderCard> cards{
        WriteHeaderCard("PAD", quorb_fits::HeaderValue::integer(1))
            .with_comment(std::string(length - base, 'x'))};
    const auto path = dir / "p.xisf";
    ASSERT_TRUE(write_f32_image_with_options(path, pixels, cards, o));
    // Four samples of four bytes follow the padded header, hence position + 16.
    EXPECT_EQ(std::filesystem::file_size(path), position + 16u);
    std::ifstream f(path, std::ios::binary);
    std::string head(16, '\0');
    f.read(head.data(), 16);
    std::uint32_t recorded = 0;
    std::memcpy(&recorded, head.data() + 8, 4);
    EXPECT_EQ(recorded, position - 16);
  }
}

TEST(XisfWriterTest, TimeText) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // Epoch seconds become whole UTC seconds; a negative time clamps to the epoch's start.
  EXPECT_EQ(utc_timestamp(system_clock::time_point(seconds(1710018307))), "2024-03-09T21:05:07Z");
  EXPECT_EQ(utc_timestamp(system_clock::time_point(seconds(-5))), "1970-01-01T00:00:00Z");
  // A tab in an attribute must become a character reference, since a reader's attribute
  // normalisation turns a literal tab into a space. The C0 control becomes the three UTF-8 bytes
  // of U+FFFD.
  EXPECT_EQ(escape_attribute("a\tb\x01<"), "a&#9;b\xEF\xBF\xBD&lt;");
  // Element content keeps a tab literally, but a carriage return is written as a reference because
  // XML line-end handling would otherwise change it.
  EXPECT_EQ(escape_content("a\tb\r"), "a\tb&#13;");
  // At 2^24 the spacing between floats reaches 2, so v + 1 is exact only because it is computed in
  // double. In float it would round back to v and give an empty range.
  const std::vector<float> big(2, 16777216.0f);
  EXPECT_EQ(sample_bounds(big), (std::pair{16777216.0, 16777217.0}));
}

}  // namespace
}  // namespace quorb_xisf::writer
