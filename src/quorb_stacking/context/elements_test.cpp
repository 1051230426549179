/*
 * Tests the element readers, writers and shared checks against real zstd frames. The Stream helper
 * writes elements through a PayloadWriter into a temporary file behind a 12-byte plain header,
 * reopens it as a PayloadReader and consumes that header, so each test reads back exactly what it
 * wrote. The first test also decodes the raw frame with zstd itself to check the declared size,
 * the checksum flag and the byte layout. The remaining tests pin the exact error messages of
 * truncated sections, refused image shapes and the live-array, weight and calibration checks, case
 * by case.
 */
#include "quorb_stacking/context/elements.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>
#include <limits>

#include "quorb_base/byte_sink.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_stacking::context {
namespace {

using quorb_base::test_support::TempDir;
// NaN is compared by memcmp in the round trip, not by ==, so it must come back bit for bit; the
// checks use it to show that a non-finite value is refused.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Writes values through a PayloadWriter into a file after a 12-byte header, and reopens it.
struct Stream {
  // The directory owns the file, and every written() call rewrites the same path, so a reader from
  // an earlier call must not be used after a later one.
  TempDir dir;
  std::filesystem::path path = dir / "s.bin";

  template <typename Fill>
  PayloadReader written(std::uint64_t size, Fill fill) {
    quorb_base::VectorSink sink;
    PayloadWriter out(sink, size);
    fill(out);
    EXPECT_TRUE(out.finish());
    // Twelve zero bytes stand before the frame as its plain header; read_plain below consumes
    // them, so the reader starts at the frame.
    bytes.assign(12, std::byte{0});
    bytes.insert(bytes.end(), sink.data.begin(), sink.data.end());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // The reader takes ownership of the descriptor and is returned by move.
    PayloadReader in(::open(path.c_str(), O_RDONLY));
    std::array<std::byte, 12> skip{};
    EXPECT_TRUE(in.read_plain(skip));
    return in;
  }
  // Keeps the whole file image after written() returns, so a test can decode the raw frame
  // independently of the reader.
  std::vector<std::byte> bytes;
};

TEST(ContextElements, ValueRunsAreContiguousLittleEndian) {
  Stream s;
  std::vector<float> values(16385);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) - 0.5f;
  values[7] = kNaN;
  const std::vector<std::uint32_t> counts = {0u, 1u, 0xffffffffu};
  // Declared size: 16385 floats × 4 = 65540 bytes, just past 64 KiB, plus 3 × 4 = 12 for the
  // counts, 0 for the empty run and 8 for the u64, 65560 in all.
  auto in = s.written(65540 + 12 + 8, [&](PayloadWriter& out) {
    EXPECT_TRUE(write_f32_values(out, values));
    EXPECT_TRUE(write_u32_values(out, counts));
    // An empty run writes no bytes, as the declared size shows.
    EXPECT_TRUE(write_f32_values(out, {}));
    EXPECT_TRUE(write_u64(out, 0x0102030405060708u));
  });
  // The frame declares the exact payload size and carries a checksum.
  ZSTD_frameHeader header{};
  ASSERT_EQ(ZSTD_getFrameHeader(&header, s.bytes.data() + 12, s.bytes.size() - 12), 0u);
  EXPECT_EQ(header.frameContentSize, 65540u + 12 + 8);
  EXPECT_EQ(header.checksumFlag, 1u);
  // Only its size is used: the length of the compressed frame.
  std::vector<std::byte> raw(s.bytes.size() - 12);
  std::vector<std::byte> payload(65560);
  // With exactly 65560 bytes of room, zstd must report the full declared size.
  ASSERT_EQ(ZSTD_decompress(payload.data(), payload.size(), s.bytes.data() + 12, raw.size()),
            65560u);
  float second;
  // Bytes 4..7 hold values[1] = 1 − 0.5 = 0.5; memcpy reads them in host order, so this checks the
  // little-endian layout on a little-endian host.
  std::memcpy(&second, payload.data() + 4, 4);
  EXPECT_EQ(second, 0.5f);
  // Offset 65540 starts the u32 run, and +8 is the first byte of 0xffffffff.
  EXPECT_EQ(std::to_integer<int>(payload[65540 + 8]), 0xff);

  // The float run is read as values, while the u32 run is read below as a plane: both share one
  // byte form, and 65540 bytes have already arrived before the plane, as read_u32_plane requires.
  auto f = read_f32_values(in, values.size());
  ASSERT_TRUE(f);
  EXPECT_EQ(std::memcmp(f->data(), values.data(), values.size() * 4), 0);
  auto u = read_u32_plane(in, 3);
  ASSERT_TRUE(u);
  EXPECT_EQ(std::vector<std::uint32_t>(u->begin(), u->end()), counts);
  // The empty float run left nothing in the stream, so the u64 follows the counts directly.
  auto v = read_u64(in);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 0x0102030405060708u);
  // Passes only after all 65560 bytes are consumed and the checksum matches.
  EXPECT_TRUE(in.expect_end());
}

TEST(ContextElements, RunsEndingEarlyAndSections) {
  Stream s;
  const std::vector<std::byte> body(60, std::byte{5});
  // 8 + 3 for the present section, 0 for the absent one, 8 for the u64 and 60 body bytes.
  auto in = s.written(8 + 3 + 8 + 60, [&](PayloadWriter& out) {
    EXPECT_TRUE(write_section(out, std::vector<std::byte>(3, std::byte{1})));
    EXPECT_TRUE(write_section(out, std::nullopt));
    EXPECT_TRUE(write_u64(out, 100));
    EXPECT_TRUE(out.write(body));
  });
  auto first = read_section(in, "frame weight records");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 3u);
  // Because an absent section writes nothing, this read takes 100 as a length with only 60 bytes
  // behind it, and the message uses the plural name.
  auto second = read_section(in, "frame warps");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "frame warps are truncated");

  // Only 8 bytes follow, fewer than the 12 that three float samples need, so the failure is the
  // reader's end-of-file message, not a shape message.
  auto again = s.written(8, [&](PayloadWriter& out) { EXPECT_TRUE(write_u64(out, 1)); });
  auto image = read_image(again, ImageMetadata{1, 1, 3});
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), "unexpected end of file");
  // An empty frame: the two-channel shape is refused before anything is read, so no end-of-file
  // error can appear.
  auto shape = s.written(0, [](PayloadWriter&) {});
  EXPECT_EQ(read_image(shape, ImageMetadata{1, 1, 2}).error(),
            "context has invalid image dimensions or channels");
  // An absent shape reads nothing and succeeds with an empty optional.
  EXPECT_FALSE(read_optional_image(shape, std::nullopt).value());
}

TEST(ContextChecks, LiveArrays) {
  std::vector<float> mean(20, 1.0f), second(20, -3.0f);  // a negative second moment passes
  // Rejection counts of 99 exceed the accepted count of 2 and still pass; only coverage is bounded
  // by it.
  std::vector<std::uint32_t> coverage(20, 2), rejection(20, 99);
  auto check = [&](std::uint64_t n, std::uint32_t accepted) {
    auto r = validate_live_arrays(n, mean, second, coverage, rejection, accepted);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(check(20, 2), "ok");
  // The sample count is checked against the mean first, so a count of 21 names that buffer.
  EXPECT_EQ(check(21, 2), "context mean buffer has 20 samples; expected 21");
  rejection.pop_back();
  EXPECT_EQ(check(20, 2), "context rejection buffer has 19 samples; expected 20");
  rejection.push_back(0);
  // Zero accepted frames is refused before any per-sample check, although coverage 2 would also
  // exceed it.
  EXPECT_EQ(check(20, 0), "context must contain at least its reference frame");
  coverage[17] = 3;
  // The message names the first sample where coverage is larger than the accepted count.
  EXPECT_EQ(check(20, 2), "context coverage 3 exceeds accepted frame count 2 at sample 17");
  mean[7] = kNaN;
  // Coverage[17] is still 3, yet sample 7 is reported: samples are scanned in order.
  EXPECT_EQ(check(20, 2), "context has a non-finite accumulator at sample 7");
  mean[7] = 1.0f;
  second[17] = std::numeric_limits<float>::infinity();
  // At sample 17 both faults are present and the non-finite second moment is reported, so
  // finiteness is checked before coverage at each sample.
  EXPECT_EQ(check(20, 2), "context has a non-finite accumulator at sample 17");
}

TEST(ContextChecks, Weights) {
  const std::vector<std::uint32_t> coverage = {0, 1, 3};
  auto check = [&](bool weighted, std::optional<std::vector<float>> sums,
                   std::vector<float> noise) {
    // Turns the optional vector into the optional span that validate_weights takes.
    std::optional<std::span<const float>> s;
    if (sums) s = *sums;
    auto r = validate_weights(weighted, 1, coverage, s, noise);
    return r ? std::string("ok") : r.error();
  };
  const struct {
    bool weighted;
    std::optional<std::vector<float>> sums;
    std::vector<float> noise;
    std::string expected;
  } kCases[] = {
      {true, std::vector<float>{-0.0f, 1.0f, 2.0f}, {0.5f}, "ok"},
      {true, std::vector<float>{0.0f, 1.0f, 2.0f}, {1e-45f}, "ok"},
      {false,
       std::vector<float>{0.0f, 1.0f, 2.0f},
       {0.5f},
       "equally weighted stack carries weight sums"},
      {true,
       std::vector<float>{0.0f, 1.0f},
       {0.5f},
       "context weight buffer has 2 samples; expected 3"},
      {true, std::vector<float>{0.0f, 1.0f, 2.0f}, {}, "context has invalid reference-frame noise"},
      {true,
       std::vector<float>{0.0f, 1.0f, 2.0f},
       {0.0f},
       "context has invalid reference-frame noise"},
      {true,
       std::vector<float>{kNaN, 1.0f, 2.0f},
       {0.5f},
       "context has an invalid weight sum NaN for coverage 0 at sample 0"},
      {true,
       std::vector<float>{0.5f, 1.0f, 2.0f},
       {0.5f},
       "context has an invalid weight sum 0.5 for coverage 0 at sample 0"},
      {true,
       std::vector<float>{0.0f, 1.0f, 0.0f},
       {0.5f},
       "context has an invalid weight sum 0 for coverage 3 at sample 2"},
      {true,
       std::vector<float>{0.0f, -1.5f, 1.0f},
       {0.5f},
       "context has an invalid weight sum -1.5 for coverage 1 at sample 1"},
      {true, std::nullopt, {}, "weighted stack has no weight sums"},
      {false, std::nullopt, {0.5f}, "equally weighted stack carries reference noise"},
      {false, std::nullopt, {}, "ok"},
  };
  // Per the cases: coverage 0 needs a sum equal to zero (−0.0 passes), positive coverage needs a
  // positive sum, noise must be one positive value per channel (1e-45 passes), and an unweighted
  // stack may carry neither sums nor noise.
  for (const auto& c : kCases) EXPECT_EQ(check(c.weighted, c.sums, c.noise), c.expected);
}

// A zero-filled image; the dereference assumes the shape is accepted.
quorb_raster::LinearImage img(std::size_t w, std::size_t h, std::size_t c) {
  return *quorb_raster::LinearImage::create(w, h, c, std::vector<float>(w * h * c));
}

// The reference is always 6×4, with 1 or 3 channels per case.
TEST(ContextChecks, Calibration) {
  using Edit = void (*)(calibration::CalibrationMasters&);
  const struct {
    std::size_t reference_channels;
    bool integrated;
    Edit edit;
    std::string expected;
  } kCases[] = {
      {3, true, [](calibration::CalibrationMasters& m) { m.dark_signal = img(6, 4, 1); }, "ok"},
      {1, true, [](calibration::CalibrationMasters& m) { m.flat_response = img(6, 4, 3); },
       "flat response channels are incompatible with the registration reference"},
      {1, true, [](calibration::CalibrationMasters& m) { m.bias = img(6, 5, 1); },
       "bias dimensions do not match the registration reference"},
      {3, true,
       [](calibration::CalibrationMasters& m) {
         m.bias = img(6, 4, 1);
         m.flat_response = img(6, 4, 3);
       },
       "calibration buffers have inconsistent dimensions"},
      {3, false,
       [](calibration::CalibrationMasters& m) {
         // Without an integrated reference, 40×30 masters are not compared with the 6×4 reference,
         // only with each other.
         m.bias = img(40, 30, 1);
         m.flat_response = img(40, 30, 1);
       },
       "ok"},
      {3, false,
       [](calibration::CalibrationMasters& m) {
         m.bias = img(40, 30, 1);
         m.flat_response = img(40, 31, 1);
       },
       "calibration buffers have inconsistent dimensions"},
      {1, true,
       [](calibration::CalibrationMasters& m) {
         // With no dark buffer at all, dark Bayer metadata is still refused, since there is no
         // one-channel buffer.
         m.dark_bayer = image::BayerLayout{quorb_fits::BayerPattern::kRggb, 0, 0};
       },
       "dark signal Bayer metadata requires a one-channel buffer"},
      {3, true,
       [](calibration::CalibrationMasters& m) {
         m.flat_response = img(6, 4, 3);
         m.flat_bayer = image::BayerLayout{quorb_fits::BayerPattern::kRggb, 0, 0};
       },
       "flat response Bayer metadata requires a one-channel buffer"},
      {3, true,
       [](calibration::CalibrationMasters& m) {
         m.dark_signal = img(6, 4, 3);
         m.dark_bayer = image::BayerLayout{quorb_fits::BayerPattern::kRggb, 0, 0};
       },
       "dark signal Bayer metadata requires a one-channel buffer"},
      {1, true,
       [](calibration::CalibrationMasters& m) {
         m.dark_signal = img(6, 4, 1);
         m.flat_response = img(6, 4, 1);
         m.dark_bayer = image::BayerLayout{quorb_fits::BayerPattern::kRggb, 0, 0};
         // The same pattern with different offsets counts as different layouts.
         m.flat_bayer = image::BayerLayout{quorb_fits::BayerPattern::kRggb, 2, 0};
       },
       "master dark and flat have different Bayer layouts"},
  };
  for (const auto& c : kCases) {
    // Each case edits fresh, empty masters through a captureless lambda turned into a function
    // pointer.
    calibration::CalibrationMasters m;
    c.edit(m);
    auto r = validate_calibration(img(6, 4, c.reference_channels), m, c.integrated);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected);
  }
}

}  // namespace
}  // namespace quorb_stacking::context
