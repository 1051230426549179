// Tests of the picture codec: 16-bit round trips, kind detection, refusals and orientation.
#include "quorb_picture/codec.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <numeric>
#include <utility>

#include "quorb_base/test_support/interrupted_pipe.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_picture/internal/decoders.hpp"

namespace quorb_picture {
namespace {

using quorb_raster::PixelType;
using quorb_raster::RasterImage;

// Fixture that gives each test its own temporary directory `dir_`, plus helpers that put files
// into it either as raw bytes or through an encoder.
class CodecTest : public ::testing::Test {
 protected:
  // Stores `bytes` exactly as given and returns the path. It is used for content that no encoder
  // would produce, such as foreign headers and truncated signatures.
  std::filesystem::path write_bytes(const std::string& name, std::string_view bytes) {
    return dir_.write(name, bytes);
  }

  // Creates or truncates `name` with mode 0644 and passes the descriptor, geometry and 16-bit
  // samples to `encoder`. It closes the file and returns the path. The checks are EXPECTs rather
  // than ASSERTs, so the calling test still reaches its own decode checks. `Encode` can be any
  // callable whose result converts to bool and provides `error().message()`.
  template <typename Encode>
  std::filesystem::path encode(const std::string& name, Encode encoder, std::uint32_t w,
                               std::uint32_t h, std::uint32_t channels,
                               const std::vector<std::uint16_t>& samples) {
    const auto p = dir_ / name;
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    // The descriptor is closed whatever the encoder returned, so a failing case does not leave it
    // open for the later cases.
    const auto r = encoder(fd, w, h, channels, samples);
    ::close(fd);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return p;
  }

  quorb_base::test_support::TempDir dir_;
};

// Every case encodes a 5 × 3 picture as PNG or TIFF and decodes it again. The pixel type must come
// back 16-bit, the orientation must be 1, and the samples must match bit for bit.
TEST_F(CodecTest, SixteenBitPicturesRoundTrip) {
  std::vector<std::uint16_t> gray(5 * 3);
  // The 15 gray samples run from 65520 to 65534, near the top of the 16-bit range. A decoder that
  // kept only one byte or scaled to 8 bits would change every one of them.
  std::iota(gray.begin(), gray.end(), 65520);
  std::vector<std::uint16_t> rgb(5 * 3 * 3);
  // The cast wraps i × 1409 modulo 65536; for example, i = 47 gives 66223 → 687. The 45 RGB
  // samples therefore spread over the whole range, and their two bytes differ.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint16_t>(i * 1409);
  struct Case {
    const char* name;
    std::uint32_t channels;
    PixelType type;
    const std::vector<std::uint16_t>* samples;
  };
  // Both ".tif" and ".tiff" appear. The test uses the name only to choose the encoder, and the
  // decoder has to work out the kind itself.
  for (const Case& c :
       {Case{"g.png", 1, PixelType::kLuma16, &gray}, Case{"c.png", 3, PixelType::kRgb16, &rgb},
        Case{"g.tif", 1, PixelType::kLuma16, &gray}, Case{"c.tiff", 3, PixelType::kRgb16, &rgb}}) {
    // Any name that does not end in ".png" goes to the TIFF encoder.
    const bool png = std::string_view(c.name).ends_with(".png");
    const auto path = png ? encode(c.name, encode_png16, 5, 3, c.channels, *c.samples)
                          : encode(c.name, encode_tiff16, 5, 3, c.channels, *c.samples);
    const auto decoded = decode_file(path);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message();
    EXPECT_EQ(decoded->image.width(), 5u);
    EXPECT_EQ(decoded->image.height(), 3u);
    // The encoders write no orientation tag, so the decoder reports 1, the identity.
    EXPECT_EQ(decoded->exif_orientation, 1);
    EXPECT_EQ(decoded->image.pixel_type(), c.type) << c.name;
    // `samples()` holds a variant, so `std::get` throws, and the test fails, if the decoder
    // produced any other sample width.
    EXPECT_EQ(std::get<std::vector<std::uint16_t>>(decoded->image.samples()), *c.samples) << c.name;
  }
}

// The file's leading bytes decide the kind first. PNG content named ".tif", or with no extension,
// still decodes. Content that matches no known kind falls back to the extension. Content that
// matches an unsupported kind is refused by name, whatever the extension says.
TEST_F(CodecTest, KindComesFromContentThenExtension) {
  std::vector<std::uint16_t> gray(4, 7);
  const auto png = encode("real.png", encode_png16, 2, 2, 1, gray);
  std::filesystem::copy_file(png, dir_ / "named.tif");
  std::filesystem::copy_file(png, dir_ / "noext");
  EXPECT_TRUE(decode_file(dir_ / "named.tif"));
  EXPECT_TRUE(decode_file(dir_ / "noext"));

  // The ".dat" extension names no picture kind, and these bytes match none either, so no kind can
  // be found.
  const auto fits = write_bytes("frame.dat", "SIMPLE  =                    T");
  EXPECT_EQ(decode_file(fits).error().message(), "the image format could not be determined");
  // The same bytes named ".png" go to the PNG decoder, and its error text carries the "PNG: "
  // prefix.
  const auto named_png = write_bytes("frame.png", "SIMPLE  =                    T");
  EXPECT_THAT(decode_file(named_png).error().message(), ::testing::StartsWith("PNG: "));
  // The content wins over the ".png" name, so the refusal names GIF.
  const auto gif = write_bytes("anim.png", "GIF89a\x01\x00\x01\x00");
  EXPECT_EQ(decode_file(gif).error().message(), "the image format GIF is not supported");
  // The explicit length of 16 keeps the NUL bytes of the little-endian RIFF size inside the
  // string. Building it from the literal alone would stop at the first NUL.
  const auto webp = write_bytes("x.jpg", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
  EXPECT_EQ(decode_file(webp).error().message(), "the image format WebP is not supported");
  // A missing file reports the text of the failing system call's errno.
  EXPECT_EQ(decode_file(dir_ / "missing.png").error().message(), "No such file or directory");
}

// Matching ignores case (".JPG", ".TiFf") and uses only the last extension (".tar.gif" is GIF). It
// needs a non-empty stem, so ".png" and "png" give none. Dots in directory names do not count, and
// a trailing "/" gives none. FITS and XISF names map to no kind.
TEST(KindFromExtensionTest, EveryPictureExtensionAndNoOther) {
  const std::pair<const char*, std::optional<PictureKind>> cases[] = {
      {"a.png", PictureKind::kPng},     {"a.JPG", PictureKind::kJpeg},
      {"a.jpeg", PictureKind::kJpeg},   {"a.tif", PictureKind::kTiff},
      {"a.TiFf", PictureKind::kTiff},   {"a.gif", PictureKind::kGif},
      {"a.webp", PictureKind::kWebp},   {"a.bmp", PictureKind::kBmp},
      {"a.ico", PictureKind::kIco},     {"a.pbm", PictureKind::kPnm},
      {"a.pgm", PictureKind::kPnm},     {"a.ppm", PictureKind::kPnm},
      {"a.pam", PictureKind::kPnm},     {"a.tga", PictureKind::kTga},
      {"a.dds", PictureKind::kDds},     {"a.hdr", PictureKind::kHdr},
      {"a.exr", PictureKind::kOpenExr}, {"a.ff", PictureKind::kFarbfeld},
      {"a.avif", PictureKind::kAvif},   {"dir.x/a.qoi", PictureKind::kQoi},
      {"a.fits", std::nullopt},         {"a.fit", std::nullopt},
      {"a.xisf", std::nullopt},         {"a.xish", std::nullopt},
      {"a.pngx", std::nullopt},         {"a.", std::nullopt},
      {".png", std::nullopt},           {"png", std::nullopt},
      {"a.png/", std::nullopt},         {"a.tar.gif", PictureKind::kGif},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(kind_from_extension(path), kind) << path;
}

// The boundary is exact: a product of 65536 × 65536 × 4 × 1 = 2^34 is accepted, and one more in a
// factor is refused. Three factors of 2^40 times 2 make 2^121, which must be refused rather than
// wrapped around 64 bits.
TEST_F(CodecTest, MemoryLimit) {
  EXPECT_TRUE(internal::check_decoded_size(65536, 65536, 4, 1));
  EXPECT_EQ(internal::check_decoded_size(65536, 65537, 4, 1).error().message(),
            "memory limit exceeded");
  EXPECT_FALSE(internal::check_decoded_size(1ull << 40, 1ull << 40, 1ull << 40, 2));
}

// Writes `bytes` through `write` into a pipe whose writes keep being interrupted and cut short.
// Returns what `write` returned and what the reader received.
std::pair<std::ptrdiff_t, std::vector<std::uint8_t>> write_interrupted(
    const std::vector<std::uint8_t>& bytes,
    const std::function<std::ptrdiff_t(int, const void*, std::ptrdiff_t)>& write) {
  // The callback sets `written` through its reference capture, so the value is available once the
  // draining returns.
  std::ptrdiff_t written = 0;
  auto got = quorb_base::test_support::drain_interrupted<std::uint8_t>([&](int fd) {
    written = write(fd, bytes.data(), static_cast<std::ptrdiff_t>(bytes.size()));
  });
  return {written, std::move(got)};
}

// The 2 << 20 = 2,097,152-byte buffer is large enough that, in this setup, one plain write gets
// cut short, as the control below shows.
TEST(WriteFullyTest, InterruptedAndShortWritesAreRetried) {
  std::vector<std::uint8_t> bytes(2 << 20);
  // The pattern i × 131 + i / 7 does not repeat with a short period, so a chunk that was dropped,
  // repeated or reordered changes the received bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 7);
  // One plain write of the same bytes is cut short by the signals: the setup does interrupt.
  const auto [plain, _] = write_interrupted(bytes, [](int fd, const void* p, std::ptrdiff_t n) {
    return static_cast<std::ptrdiff_t>(::write(fd, p, static_cast<std::size_t>(n)));
  });
  // This control proves the setup really interrupts. Without it, the check on `write_fully` would
  // pass even if nothing were ever interrupted.
  EXPECT_LT(plain, static_cast<std::ptrdiff_t>(bytes.size()));
  const auto [written, got] = write_interrupted(bytes, internal::write_fully);
  EXPECT_EQ(written, static_cast<std::ptrdiff_t>(bytes.size()));
  EXPECT_EQ(got, bytes);

  // On a bad descriptor `write_fully` returns -1 and leaves errno as the failing write set it.
  EXPECT_EQ(internal::write_fully(-1, bytes.data(), 4), -1);
  EXPECT_EQ(errno, EBADF);
}

// For each EXIF code from 1 to 8, every output pixel is compared with the stored pixel that the
// table below selects. Codes 5 to 8 swap width and height.
TEST(OrientationTest, EveryCodeMapsStoredPixelsByTheTable) {
  // Stored 3 × 2 RGB picture whose pixel (x, y) holds x + 10 y in every channel.
  const std::uint32_t w = 3, h = 2;
  // Channel c adds 100 c, so a mix-up between channels shows as well. The largest value is 2 + 10
  // + 200 = 212, which fits in a byte.
  std::vector<std::uint8_t> s;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) s.push_back(static_cast<std::uint8_t>(x + 10 * y + 100 * c));
  const RasterImage stored = *RasterImage::create(w, h, PixelType::kRgb8, s);
  for (std::uint8_t code = 1; code <= 8; ++code) {
    const RasterImage out = quorb_raster::apply_exif_orientation(stored, code);
    const bool swap = code >= 5;
    ASSERT_EQ(out.width(), swap ? h : w);
    ASSERT_EQ(out.height(), swap ? w : h);
    const auto& o = std::get<std::vector<std::uint8_t>>(out.samples());
    for (std::uint32_t y = 0; y < out.height(); ++y)
      for (std::uint32_t x = 0; x < out.width(); ++x) {
        // (sx, sy) is the stored pixel expected at output (x, y). For example, code 6 turns the
        // picture 90° clockwise into a 2 × 3 image. Output (0, 0) then takes sx = 0 and sy = h − 1
        // = 1, the stored bottom-left pixel, whose value is 10.
        std::uint32_t sx = x, sy = y;
        if (code == 2) sx = w - 1 - x;
        if (code == 3) sx = w - 1 - x, sy = h - 1 - y;
        if (code == 4) sy = h - 1 - y;
        if (code == 5) sx = y, sy = x;
        if (code == 6) sx = y, sy = h - 1 - x;
        if (code == 7) sx = w - 1 - y, sy = h - 1 - x;
        if (code == 8) sx = w - 1 - y, sy = x;
        for (int c = 0; c < 3; ++c)
          EXPECT_EQ(o[(y * out.width() + x) * 3 + c], sx + 10 * sy + 100 * c)
              << "code " << int{code};
      }
  }
}

}  // namespace
}  // namespace quorb_picture
