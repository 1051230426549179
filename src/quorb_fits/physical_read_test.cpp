// Tests of reading an image straight to physical floats: the same values, cards and failures as
// the front-to-back reader with into_physical_f32, across the blocks the pool reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_fits/image.hpp"
#include "quorb_fits/internal/test_files.hpp"

namespace quorb_fits {
namespace {

using testing::be_bytes;
using testing::data_blocks;
using testing::header_blocks;
using testing::TempFile;

// A mono image larger than two pool tasks (2^18 pixels each) and not a multiple of a task or of
// a read, and a three-plane one larger than one task.
constexpr int kWidth = 521;
constexpr int kHeight = 1031;
constexpr int kRgbWidth = 317;
constexpr int kRgbHeight = 999;

std::string header_of(int bitpix, int width, int height, int planes,
                      const std::vector<std::string>& extra) {
  std::vector<std::string> cards = {"SIMPLE  = T", "BITPIX  = " + std::to_string(bitpix),
                                    "NAXIS   = " + std::to_string(planes == 1 ? 2 : 3),
                                    "NAXIS1  = " + std::to_string(width),
                                    "NAXIS2  = " + std::to_string(height)};
  if (planes != 1) cards.push_back("NAXIS3  = " + std::to_string(planes));
  cards.insert(cards.end(), extra.begin(), extra.end());
  cards.push_back("OBJECT  = 'M 42'");
  std::string out;
  for (const auto& c : cards) out += (c + std::string(80, ' ')).substr(0, 80);
  out += "END" + std::string(77, ' ');
  out.append((2880 - out.size() % 2880) % 2880, ' ');
  return out;
}

// Stored samples of a BITPIX: random words, with the given special words at the start, around
// the task boundaries and at the end.
std::string stored_bytes(int bitpix, std::size_t count, const std::vector<std::uint64_t>& special,
                         std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  const std::size_t width = static_cast<std::size_t>(std::abs(bitpix)) / 8;
  std::vector<std::uint64_t> words(count);
  for (auto& w : words) {
    w = rng();
    // Floats in a sane range, so that scaling shows; the special words add the rest.
    if (bitpix == -32) w = std::bit_cast<std::uint32_t>(static_cast<float>(w % 200001) - 1e5f);
    if (bitpix == -64) w = std::bit_cast<std::uint64_t>(static_cast<double>(w % 2000001) / 7.0);
  }
  const std::size_t at[] = {0, 1, (1u << 18) - 1, 1u << 18, (1u << 19) + 3, count - 1};
  for (std::size_t k = 0; k < special.size(); ++k)
    for (std::size_t p : at)
      if (p + k < count) words[p + k] = special[k];
  std::string out;
  out.reserve(count * width);
  for (std::uint64_t w : words)
    for (std::size_t i = width; i-- > 0;) out += static_cast<char>((w >> (8 * i)) & 0xFF);
  return out;
}

struct Case {
  int bitpix;
  std::vector<std::string> cards;
  std::vector<std::uint64_t> special;
};

std::vector<Case> cases() {
  const std::uint64_t f_nan_payload = 0x7FA00001u;  // signalling, kept bit for bit unscaled
  const std::uint64_t f_neg_zero = 0x80000000u;
  const std::uint64_t f_inf = 0x7F800000u;
  const std::uint64_t d_nan = 0x7FF4000000000001ull;
  const std::uint64_t d_big = std::bit_cast<std::uint64_t>(1e300);
  const std::uint64_t d_neg_zero = 0x8000000000000000ull;
  return {
      {8, {}, {0, 255}},
      {8, {"BLANK   = 17", "BSCALE  = 2", "BZERO   = -1"}, {17, 0, 255}},
      {16, {"BZERO   = 32768", "BSCALE  = 1"}, {0x8000, 0x7FFF, 0}},
      {16, {"BZERO   = 32768", "BLANK   = -7"}, {0xFFF9, 0x8000}},
      {16, {"BLANK   = 5"}, {5, 0x8000, 0xFFFF}},
      {16, {"BSCALE  = 0.25", "BZERO   = 10.5", "BLANK   = 3"}, {3, 0x8000}},
      {16, {"BZERO   = 32768", "BLANK   = 70000"}, {0x1170, 0}},
      {32, {}, {0x80000000u, 0x7FFFFFFFu}},
      {32, {"BZERO   = 2147483648", "BSCALE  = 0.5", "BLANK   = 77"}, {77, 0x80000000u}},
      {64, {}, {0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull}},
      {64, {"BZERO   = 9223372036854775808", "BLANK   = 12"}, {12, 0, ~0ull}},
      {64, {"BSCALE  = 0.001", "BZERO   = 1.5", "BLANK   = 4"}, {4, 1}},
      {-32, {"BLANK   = 0"}, {f_nan_payload, f_neg_zero, f_inf, 0}},
      {-32, {"BSCALE  = 0.5", "BZERO   = 3.0"}, {f_nan_payload, f_neg_zero, f_inf}},
      {-32, {"BZERO   = 'x'", "BZERO   = 7"}, {f_nan_payload}},
      {-64, {}, {d_nan, d_big, d_neg_zero}},
      {-64, {"BSCALE  = 3.0"}, {d_nan, d_big, d_neg_zero}},
  };
}

// into_physical_f32 of the front-to-back reader, planes interleaved.
std::vector<std::uint32_t> reference_bits(FitsImage image) {
  const std::size_t plane = image.width * image.height;
  const std::size_t planes = image.planes;
  const std::vector<float> values = std::move(image).into_physical_f32();
  std::vector<std::uint32_t> out(values.size());
  for (std::size_t c = 0; c < planes; ++c)
    for (std::size_t i = 0; i < plane; ++i)
      out[i * planes + c] = std::bit_cast<std::uint32_t>(values[c * plane + i]);
  return out;
}

std::vector<std::uint32_t> bits_of(const quorb_base::LargeBuffer<float>& samples) {
  std::vector<std::uint32_t> out(samples.size());
  std::memcpy(out.data(), samples.data(), samples.size() * sizeof(float));
  return out;
}

TEST(ReadPhysical, EveryBitpixAndScalingAsTheFrontToBackReader) {
  std::uint32_t seed = 1;
  for (const Case& k : cases()) {
    for (const auto& [width, height, planes] :
         {std::tuple{kWidth, kHeight, 1}, std::tuple{kRgbWidth, kRgbHeight, 3}}) {
      const std::size_t count = std::size_t(width) * height * planes;
      TempFile f(header_of(k.bitpix, width, height, planes, k.cards) +
                 data_blocks(stored_bytes(k.bitpix, count, k.special, seed++)));
      const std::string label = "BITPIX " + std::to_string(k.bitpix) + " " +
                                (k.cards.empty() ? "" : k.cards[0]) + " planes " +
                                std::to_string(planes);
      auto reference = FitsImage::read_path(f.path());
      ASSERT_TRUE(reference) << label;
      const std::vector<HeaderCard> cards = reference->cards;
      auto read = read_physical_path(f.path());
      ASSERT_TRUE(read) << label << ": " << read.error().message();
      auto* image = std::get_if<PhysicalImage>(&*read);
      ASSERT_NE(image, nullptr) << label;
      EXPECT_EQ(image->width, std::size_t(width)) << label;
      EXPECT_EQ(image->height, std::size_t(height)) << label;
      EXPECT_EQ(image->planes, std::size_t(planes)) << label;
      EXPECT_EQ(image->cards, cards) << label;
      EXPECT_TRUE(bits_of(image->samples) == reference_bits(std::move(*reference))) << label;
    }
  }
}

TEST(ReadPhysical, BlankAndUnsignedValues) {
  // A few values spelled out, so that the comparison above does not rest on the reference alone.
  const auto values = [](int bitpix, const std::string& data, std::vector<std::string> cards) {
    TempFile f(header_of(bitpix, 2, 2, 1, cards) + data_blocks(data));
    auto read = read_physical_path(f.path());
    EXPECT_TRUE(read && std::holds_alternative<PhysicalImage>(*read));
    std::vector<std::uint32_t> out;
    if (read) out = bits_of(std::get<PhysicalImage>(*read).samples);
    return out;
  };
  const auto bits = [](std::vector<float> v) {
    std::vector<std::uint32_t> out;
    for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
    return out;
  };
  const float nan = std::bit_cast<float>(kBlankNanBits);
  EXPECT_EQ(values(16, be_bytes(std::vector<std::int16_t>{-32768, -7, 0, 32767}),
                   {"BZERO   = 32768", "BLANK   = -7"}),
            bits({0.0f, nan, 32768.0f, 65535.0f}));
  EXPECT_EQ(values(8, std::string("\x00\x11\xff\x01", 4), {"BLANK   = 17", "BSCALE  = 2"}),
            bits({0.0f, nan, 510.0f, 2.0f}));
  EXPECT_EQ(values(64, be_bytes(std::vector<std::int64_t>{INT64_MIN, -1, INT64_MAX, 12}),
                   {"BZERO   = 9223372036854775808", "BSCALE  = 1", "BLANK   = 12"}),
            bits({0.0f, 9223372036854775808.0f, 18446744073709551616.0f, nan}));
  EXPECT_EQ(values(-32, be_bytes(std::vector<std::uint32_t>{0x7FA00001u, 0x80000000u, 0, 1}),
                   {"BLANK   = 0"}),
            (std::vector<std::uint32_t>{0x7FA00001u, 0x80000000u, 0, 1}));
}

// Opens the file, then cuts it to `keep` bytes before the data is read: the size check at
// open passes, and the reads of the blocks come up short.
std::expected<PhysicalRead, FitsError> read_cut_after_open(const std::string& bytes,
                                                           std::size_t keep) {
  TempFile f(bytes);
  auto file = InputFile::open(f.path());
  if (!file) return std::unexpected(file.error());
  EXPECT_EQ(::truncate(f.path().c_str(), static_cast<off_t>(keep)), 0);
  return read_physical_from(*file);
}

std::expected<FitsImage, FitsError> read_reference_cut_after_open(const std::string& bytes,
                                                                  std::size_t keep) {
  TempFile f(bytes);
  auto file = InputFile::open(f.path());
  if (!file) return std::unexpected(file.error());
  EXPECT_EQ(::truncate(f.path().c_str(), static_cast<off_t>(keep)), 0);
  return FitsImage::read_from(*file);
}

TEST(ReadPhysical, DataCutAtBlockBoundariesRunsPastEof) {
  const std::size_t header = 2880;
  const std::size_t read_bytes = std::size_t{1} << 18;
  const std::size_t task_pixels = std::size_t{1} << 18;
  struct Cut {
    int bitpix;
    int planes;
    std::size_t data_bytes;  // data bytes left
  };
  const std::size_t mono = std::size_t(kWidth) * kHeight;
  const std::size_t plane = std::size_t(kRgbWidth) * kRgbHeight;
  const Cut cuts[] = {
      {-32, 1, 0},
      {-32, 1, 1},
      {-32, 1, read_bytes},                   // at the end of a read
      {-32, 1, task_pixels * 4},              // at the end of a task
      {-32, 1, task_pixels * 4 + 5},          // within the next task
      {-32, 1, mono * 4 - 1},                 // one byte short
      {-64, 1, read_bytes},                   // staged reads
      {-64, 1, mono * 8 - 8},                 // the last sample missing
      {16, 1, task_pixels * 2},               // 16-bit samples, staged
      {-32, 3, plane * 4 + task_pixels * 4},  // within the second plane, at a task's end
      {-32, 3, plane * 8 + 3},                // within the third plane
      {16, 3, plane * 6 - 1},
  };
  for (const Cut& c : cuts) {
    const std::size_t width = c.planes == 1 ? kWidth : kRgbWidth;
    const std::size_t height = c.planes == 1 ? kHeight : kRgbHeight;
    const std::size_t count = width * height * c.planes;
    const std::string bytes = header_of(c.bitpix, int(width), int(height), c.planes, {}) +
                              data_blocks(stored_bytes(c.bitpix, count, {}, 3));
    const std::string label = "BITPIX " + std::to_string(c.bitpix) + " planes " +
                              std::to_string(c.planes) + " cut at " + std::to_string(c.data_bytes);
    EXPECT_ERROR(read_cut_after_open(bytes, header + c.data_bytes),
                 "malformed FITS: data runs past EOF")
        << label;
    EXPECT_ERROR(read_reference_cut_after_open(bytes, header + c.data_bytes),
                 "malformed FITS: data runs past EOF")
        << label;
  }
  // Cut after the last sample, in the padding: the image reads whole.
  const std::string bytes =
      header_of(-32, kWidth, kHeight, 1, {}) + data_blocks(stored_bytes(-32, mono, {}, 4));
  auto whole = read_cut_after_open(bytes, header + mono * 4);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(std::holds_alternative<PhysicalImage>(*whole));
}

TEST(ReadPhysical, FailsAsTheFrontToBackReader) {
  const std::string four = be_bytes(std::vector<float>{1, 2, 3, 4});
  const std::string cases[] = {
      // Data shorter than declared (checked before anything is allocated).
      header_of(-32, 2, 2, 1, {}) + four.substr(0, 15),
      header_of(16, 3, 2, 1, {}) + four.substr(0, 11),
      // A declared size far beyond the file.
      header_of(-64, 40000, 50000, 1, {}),
      header_of(-32, 40000, 50000, 3, {}),
      // Header failures.
      header_blocks({"SIMPLE  = T", "NAXIS   = 2", "NAXIS1  = 2", "NAXIS2  = 2"}) + four,
      header_blocks({"SIMPLE  = T", "BITPIX  = 12", "NAXIS   = 2", "NAXIS1  = 2"}) + four,
      header_of(-32, 0, 2, 1, {}),
      std::string("not a FITS file at all"),
  };
  for (const std::string& bytes : cases) {
    TempFile f(bytes);
    auto reference = FitsImage::read_path(f.path());
    ASSERT_FALSE(reference);
    EXPECT_ERROR(read_physical_path(f.path()), reference.error().message());
  }
  EXPECT_ERROR(read_physical_path("/nonexistent/quorb/image.fits"),
               "io error: No such file or directory");
}

TEST(ReadPhysical, OtherImagesComeAsTheFrontToBackReaderReadsThem) {
  // Two planes: no linear image, so it is left to the caller as read.
  const std::vector<float> samples = {1, 2, 3, 4, 5, 6, 7, 8};
  TempFile two(header_of(-32, 2, 2, 2, {}) + data_blocks(be_bytes(samples)));
  auto read = read_physical_path(two.path());
  ASSERT_TRUE(read);
  ASSERT_TRUE(std::holds_alternative<FitsImage>(*read));
  EXPECT_EQ(std::get<FitsImage>(*read).planes, 2u);
  EXPECT_EQ(std::get<std::vector<float>>(std::get<FitsImage>(*read).samples), samples);

  // A pipe is read front to back.
  const std::string bytes = header_of(-32, 2, 2, 1, {}) + data_blocks(be_bytes(samples));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  {
    auto file = InputFile::borrow(fds[0]);
    ASSERT_TRUE(file);
    auto piped = read_physical_from(*file);
    ASSERT_TRUE(piped);
    ASSERT_TRUE(std::holds_alternative<FitsImage>(*piped));
    EXPECT_EQ(std::get<std::vector<float>>(std::get<FitsImage>(*piped).samples),
              (std::vector<float>{1, 2, 3, 4}));
  }
  ::close(fds[0]);

  // A read leaves the file after the image's samples, as the front-to-back reader does.
  TempFile one(bytes);
  auto file = InputFile::open(one.path());
  ASSERT_TRUE(file);
  ASSERT_TRUE(read_physical_from(*file));
  EXPECT_EQ(file->position(), 2880u + 16u);
}

}  // namespace
}  // namespace quorb_fits
