// Tests of image file kinds and reading by extension.
#include "quorb_image_io/image_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_image_io {
namespace {

TEST(FormatFromPath, ExtensionsDecideTheKind) {
  const std::pair<const char*, std::optional<Format>> cases[] = {
      {"M31.XISF", Format::kXisf},
      {"m31.Xish", Format::kXisf},
      {"dir/m31.xisf/", Format::kXisf},
      {".xisf", std::nullopt},
      {"xisf", std::nullopt},
      {"frame.FTS", Format::kFits},
      {"frame.fit", Format::kFits},
      {"frame.Fits", Format::kFits},
      {"frame.fits.fz", std::nullopt},
      {"frame.fits.gz", std::nullopt},
      {"shot.JPG", Format::kJpeg},
      {"shot.jpeg", Format::kJpeg},
      {"shot.jpe", std::nullopt},
      {"scan.TIF", Format::kTiff},
      {"scan.tiff", Format::kTiff},
      {"a.png", Format::kPng},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"/", std::nullopt},
      {"name.", std::nullopt},
      {"a.xisf2", std::nullopt},
  };
  // Streaming the path after each expectation makes a failing row name its own case.
  for (const auto& [path, want] : cases) EXPECT_EQ(format_from_path(path), want) << path;
}

// A FITS path that cannot be opened fails as a read of that same path, with the FITS reader's io
// error, carrying the system's message, as the cause.
TEST(ReadAstronomy, MissingFitsPathIsAnIoFitsCause) {
  const auto r = read_astronomy("/nonexistent/dir/frame.fits");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().operation, Operation::kRead);
  EXPECT_EQ(r.error().path, "/nonexistent/dir/frame.fits");
  ASSERT_TRUE(std::holds_alternative<quorb_fits::FitsError>(r.error().cause));
  EXPECT_EQ(r.error().cause_message(), "io error: No such file or directory");
}

// Only XISF names go to the XISF reader, so a .png name reaches the FITS reader and its PNG
// signature bytes are refused as not FITS rather than decoded as a picture.
TEST(ReadAstronomy, PictureExtensionsAreReadAsFits) {
  const quorb_base::test_support::TempDir tmp;
  const auto path = tmp.write("shot.png", "\x89PNG\r\n\x1a\n not really");
  const auto r = read_astronomy(path);
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<quorb_fits::FitsError>(r.error().cause));
  EXPECT_EQ(r.error().cause_message(), "not a FITS file");
}

// Six bytes are fewer than the XISF signature needs, so the XISF reader refuses the file and its
// XisfError stays the cause.
TEST(ReadAstronomy, XisfFailuresCarryTheXisfCause) {
  const quorb_base::test_support::TempDir tmp;
  const auto r = read_astronomy(tmp.write("short.xisf", "XISF01"));
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<quorb_xisf::XisfError>(r.error().cause));
  EXPECT_EQ(r.error().cause_message(), "not an XISF 1.0 file");
}

TEST(ReadAstronomy, XisfUnitComesWithMetadata) {
  const quorb_base::test_support::TempDir tmp;
  const std::string xml =
      "<xisf version=\"1.0\"><Image geometry=\"2:1:1\" sampleFormat=\"UInt8\" "
      "location=\"inline:hex\">0102</Image></xisf>";
  // A monolithic XISF file: the eight-byte signature, the XML length as four bytes in the host's
  // byte order, four zero bytes, then the XML, whose inline hex 0102 holds samples 1 and 2 of a
  // 2-by-1 UInt8 image.
  std::string file = "XISF0100";
  const std::uint32_t len = static_cast<std::uint32_t>(xml.size());
  file.append(reinterpret_cast<const char*>(&len), 4);
  file.append(4, '\0');
  file += xml;
  auto r = read_astronomy(tmp.write("tiny.xisf", file));
  ASSERT_TRUE(r) << r.error().cause_message();
  EXPECT_EQ(r->format, Format::kXisf);
  ASSERT_TRUE(r->metadata);
  ASSERT_TRUE(r->xisf);
  EXPECT_EQ(r->metadata->width, 2u);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(r->image.samples),
            (std::vector<std::uint8_t>{1, 2}));
}

// cause_message gives each cause kind its own prefix, while a MessageCause shows its bare text.
TEST(CauseMessage, ShowsTheCarriedText) {
  EXPECT_EQ(cause_message(MessageCause{"a path of the wrong kind"}), "a path of the wrong kind");
  EXPECT_EQ(cause_message(quorb::Error::image("bad PNG")), "image error: bad PNG");
  EXPECT_EQ(cause_message(quorb_xisf::XisfError::malformed("x")), "malformed XISF: x");
  EXPECT_EQ(cause_message(quorb_raster::Error::invalid_image("x")), "invalid image: x");
}

}  // namespace
}  // namespace quorb_image_io
