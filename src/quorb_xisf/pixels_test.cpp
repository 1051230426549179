// Tests of sample decoding, planar re-arrangement and CIELab conversion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_xisf/internal/file.hpp"
#include "quorb_xisf/pixels.hpp"

namespace quorb_xisf {
namespace {
// Turns a result into "ok" or its error message, so outcomes can be compared as text.
template <typename T>
std::string error_text_of(const T& r) {
  return r ? std::string("ok") : r.error().message();
}

// Sets only format, geometry, channel count and byte order; every other field keeps its default.
XisfImageInfo info(SampleFormat f, std::uint64_t w, std::uint64_t h, std::uint64_t c,
                   bool big = false) {
  XisfImageInfo i;
  i.sample_format = f;
  i.width = w;
  i.height = h;
  i.channels = c;
  i.big_endian = big;
  return i;
}

TEST(Decode, ByteOrderAndConversions) {
  const Bytes b{1, 2};
  // Bytes 1, 2 read big-endian give 1 * 256 + 2 = 258; read little-endian they give 2 * 256 + 1 =
  // 513.
  EXPECT_EQ(std::get<std::vector<std::uint16_t>>(
                *decode_bytes(b, info(SampleFormat::kUInt16, 1, 1, 1, true))),
            std::vector<std::uint16_t>{258});
  EXPECT_EQ(
      std::get<std::vector<std::uint16_t>>(*decode_bytes(b, info(SampleFormat::kUInt16, 1, 1, 1))),
      std::vector<std::uint16_t>{513});
  const Bytes max64(8, 0xFF), max32(4, 0xFF);
  // All-ones UInt64 becomes the double 2^64, the nearest representable value to 2^64 - 1, while
  // all-ones UInt32 stays exact at 4294967295.
  EXPECT_EQ(
      std::get<std::vector<double>>(*decode_bytes(max64, info(SampleFormat::kUInt64, 1, 1, 1))),
      std::vector<double>{18446744073709551616.0});
  EXPECT_EQ(
      std::get<std::vector<double>>(*decode_bytes(max32, info(SampleFormat::kUInt32, 1, 1, 1))),
      std::vector<double>{4294967295.0});
  // empty_pixels itself refuses complex formats, before any decoding.
  EXPECT_EQ(error_text_of(empty_pixels(SampleFormat::kComplex32, 1)),
            "unsupported XISF: complex samples; use read_complex_image");
}

TEST(Decode, ShuffledMatchesUnshuffledDecode) {
  // Two little-endian floats 1.0 (00 00 80 3f) and -2.0 (00 00 00 c0), shuffled.
  const Bytes shuffled{0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x3f, 0xc0};
  const auto i = info(SampleFormat::kFloat32, 2, 1, 1);
  EXPECT_EQ(std::get<std::vector<float>>(*decode_shuffled(shuffled, i)),
            (std::vector<float>{1.0f, -2.0f}));
  // Big-endian planes 3f c0 | 80 00 | 00 00 | 00 00 gather into 3f 80 00 00 and c0 00 00 00, again
  // 1.0 and -2.0.
  const Bytes big{0x3f, 0xc0, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::get<std::vector<float>>(
                *decode_shuffled(big, info(SampleFormat::kFloat32, 2, 1, 1, true))),
            (std::vector<float>{1.0f, -2.0f}));
  // Nine bytes no longer equal two samples times four bytes.
  Bytes longer = shuffled;
  longer.push_back(0);
  EXPECT_ERROR(decode_shuffled(longer, i),
               "malformed XISF: byte-shuffled image size is inconsistent");
}

TEST(Decode, ReaderTruncation) {
  const Bytes b(5, 1);
  internal::MemoryReader r(b);
  // Three UInt16 samples need 6 bytes, but the stream holds only 5.
  EXPECT_ERROR(decode_reader(r, info(SampleFormat::kUInt16, 3, 1, 1)),
               "malformed XISF: image attachment is truncated");
  // A fresh reader, since the first one was read from; a 2 by 2 UInt8 image takes 4 of the 5
  // bytes, and the spare byte is not an error.
  internal::MemoryReader ok(b);
  EXPECT_EQ(
      std::get<std::vector<std::uint8_t>>(*decode_reader(ok, info(SampleFormat::kUInt8, 2, 2, 1))),
      (std::vector<std::uint8_t>{1, 1, 1, 1}));
}

TEST(Planar, FromNormal) {
  quorb_fits::FitsSamples s = std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6};
  planar_from_normal(s, 3);
  EXPECT_EQ(std::get<std::vector<std::uint16_t>>(s),
            (std::vector<std::uint16_t>{1, 4, 2, 5, 3, 6}));
  // One channel must leave the order as it is.
  planar_from_normal(s, 1);
  EXPECT_EQ(std::get<std::vector<std::uint16_t>>(s),
            (std::vector<std::uint16_t>{1, 4, 2, 5, 3, 6}));
}

TEST(Lab, DefaultRangeAndClamping) {
  // Full-scale L with a and b at the middle of the UInt8 range, converted with the type's default
  // range and then rounded.
  quorb_fits::FitsSamples s = std::vector<std::uint8_t>{255, 128, 128};
  ASSERT_TRUE(rgb_from_lab(s, info(SampleFormat::kUInt8, 1, 1, 3)));
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(s), (std::vector<std::uint8_t>{255, 254, 254}));
  quorb_fits::FitsSamples f = std::vector<float>{1, 0.5, 0.5};
  // Float32 has no default range, so without bounds the conversion fails.
  EXPECT_ERROR(rgb_from_lab(f, info(SampleFormat::kFloat32, 1, 1, 3)),
               "malformed XISF: floating-point CIELab image has no usable bounds");
  auto bounded = info(SampleFormat::kFloat32, 1, 1, 3);
  bounded.bounds = std::pair{0.0, 1.0};
  // 7 and -3 clamp to the bounds 1 and 0, so the result must equal that of edge.
  quorb_fits::FitsSamples over = std::vector<float>{7, 0.5, -3};
  quorb_fits::FitsSamples edge = std::vector<float>{1, 0.5, 0};
  ASSERT_TRUE(rgb_from_lab(over, bounded));
  ASSERT_TRUE(rgb_from_lab(edge, bounded));
  EXPECT_EQ(std::get<std::vector<float>>(over), std::get<std::vector<float>>(edge));
  // An a beyond the upper bound converts as the bound itself.
  quorb_fits::FitsSamples over_a = std::vector<float>{0.5f, 1.5f, 0.5f};
  quorb_fits::FitsSamples edge_a = std::vector<float>{0.5f, 1.0f, 0.5f};
  ASSERT_TRUE(rgb_from_lab(over_a, bounded));
  ASSERT_TRUE(rgb_from_lab(edge_a, bounded));
  EXPECT_EQ(std::get<std::vector<float>>(over_a), std::get<std::vector<float>>(edge_a));
}

TEST(Lab, IntegerImagesWithoutBoundsTakeTheirTypesRange) {
  // Samples near 0.75, 0.625 and 0.375 of the UInt16 range; the float copy bounded to 0..65535
  // converts the same values without rounding, so each pair differs by at most half a step.
  const std::vector<std::uint16_t> lab = {49152, 40960, 24576};
  quorb_fits::FitsSamples u16 = lab;
  quorb_fits::FitsSamples f32 = std::vector<float>(lab.begin(), lab.end());
  auto bounded = info(SampleFormat::kFloat32, 1, 1, 3);
  bounded.bounds = std::pair{0.0, 65535.0};
  ASSERT_TRUE(rgb_from_lab(u16, info(SampleFormat::kUInt16, 1, 1, 3)));
  ASSERT_TRUE(rgb_from_lab(f32, bounded));
  const auto& rounded = std::get<std::vector<std::uint16_t>>(u16);
  const auto& exact = std::get<std::vector<float>>(f32);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(rounded[c], exact[c], 0.5) << c;

  // UInt32 samples sit in 64-bit float storage and come back rounded to whole values.
  const std::vector<double> lab32 = {3221225472.0, 2684354560.0, 1610612736.0};
  quorb_fits::FitsSamples u32 = lab32;
  quorb_fits::FitsSamples f64 = lab32;
  auto bounded64 = info(SampleFormat::kFloat64, 1, 1, 3);
  bounded64.bounds = std::pair{0.0, 4294967295.0};
  // Without bounds UInt32 takes 0..4294967295, the same range as bounded64, so only rounding
  // separates the two results.
  ASSERT_TRUE(rgb_from_lab(u32, info(SampleFormat::kUInt32, 1, 1, 3)));
  ASSERT_TRUE(rgb_from_lab(f64, bounded64));
  const auto& whole = std::get<std::vector<double>>(u32);
  const auto& fraction = std::get<std::vector<double>>(f64);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(whole[c], std::round(fraction[c])) << c;
    EXPECT_NE(fraction[c], std::round(fraction[c])) << c;  // so the rounding shows
  }
}

}  // namespace
}  // namespace quorb_xisf
