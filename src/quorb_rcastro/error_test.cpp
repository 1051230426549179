// The rc-astro error: every kind's text, and image-file failures sorted by their cause.
#include "quorb_rcastro/error.hpp"

#include <gtest/gtest.h>

#include "quorb_fits/error.hpp"
#include "quorb_xisf/error.hpp"

namespace quorb_rcastro {
namespace {

namespace io = quorb_image_io;

// Each case is built through a factory and checked for kind and full message; the text also labels
// a failing kind check.
TEST(RcAstroError, EveryKindDisplaysItsText) {
  // The .fits name appears in the XISF cases as well, showing that the kind follows the cause, not
  // the file extension.
  const std::filesystem::path p = "d/f.fits";
  const struct {
    Error error;
    Error::Kind kind;
    std::string text;
  } cases[] = {
      {Error::external_tool("sxt", "exited"), Error::Kind::kExternalTool,
       "external tool sxt: exited"},
      {Error::cancelled(), Error::Kind::kCancelled, "cancelled by the caller"},
      {Error::from_raster(quorb_raster::Error::invalid_image("M")), Error::Kind::kInvalidImage,
       "invalid image: M"},
      {Error::from_image_file(io::Error::read(p, quorb_fits::FitsError::not_fits())),
       Error::Kind::kReadFits, "failed to read FITS frame d/f.fits: not a FITS file"},
      {Error::from_image_file(io::Error::save(p, quorb_fits::FitsError::malformed("x"))),
       Error::Kind::kWriteFits, "failed to write FITS frame d/f.fits: malformed FITS: x"},
      {Error::from_image_file(io::Error::read(p, quorb_xisf::XisfError::malformed("bad"))),
       Error::Kind::kReadXisf, "failed to read XISF frame d/f.fits: malformed XISF: bad"},
      {Error::from_image_file(io::Error::save(p, quorb_xisf::XisfError::malformed("bad"))),
       Error::Kind::kWriteXisf, "failed to write XISF frame d/f.fits: malformed XISF: bad"},
      {Error::from_image_file(io::Error::save(p, io::ImageCodecFailure{"png broke"})),
       Error::Kind::kWriteFits, "failed to write FITS frame d/f.fits: unsupported FITS: png broke"},
      {Error::from_image_file(io::Error::read(p, io::MessageCause{"why"})), Error::Kind::kReadFits,
       "failed to read FITS frame d/f.fits: unsupported FITS: why"},
      {Error::from_image_file(
           io::Error::read(p, quorb_raster::Error::invalid_image("pixel buffer has 8 samples"))),
       Error::Kind::kInvalidImage, "invalid image: pixel buffer has 8 samples"},
  };
  // A PNG codec failure on save lands on kWriteFits, and its detail carries the "unsupported FITS:
  // " prefix.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.message(), c.text);
  }
}

}  // namespace
}  // namespace quorb_rcastro
