// Display texts of the rc-astro error and its reading of image-file failures.
#include "quorb_rcastro/error.hpp"

#include <variant>

#include "quorb_fits/error.hpp"
#include "quorb_xisf/error.hpp"

namespace quorb_rcastro {

Error Error::external_tool(std::string tool, std::string message) {
  Error e(Kind::kExternalTool);
  e.tool_ = std::move(tool);
  e.detail_ = std::move(message);
  return e;
}

Error Error::from_raster(const quorb_raster::Error& r) {
  Error e(Kind::kInvalidImage);
  e.detail_ = r.detail();
  return e;
}

Error Error::from_image_file(const quorb_image_io::Error& io) {
  const bool write = io.operation == quorb_image_io::Operation::kSave;
  if (const auto* r = std::get_if<quorb_raster::Error>(&io.cause)) return from_raster(*r);
  Error e(write ? Kind::kWriteFits : Kind::kReadFits);
  e.path_ = io.path;
  if (const auto* f = std::get_if<quorb_fits::FitsError>(&io.cause)) {
    e.detail_ = f->message();
  } else if (const auto* x = std::get_if<quorb_xisf::XisfError>(&io.cause)) {
    e.kind_ = write ? Kind::kWriteXisf : Kind::kReadXisf;
    e.detail_ = x->message();
  } else {
    e.detail_ = quorb_fits::FitsError::unsupported(io.cause_message()).message();
  }
  return e;
}

std::string Error::message() const {
  const std::string path = path_.string();
  switch (kind_) {
    case Kind::kInvalidImage:
      return "invalid image: " + detail_;
    case Kind::kCancelled:
      return "cancelled by the caller";
    case Kind::kReadFits:
      return "failed to read FITS frame " + path + ": " + detail_;
    case Kind::kReadXisf:
      return "failed to read XISF frame " + path + ": " + detail_;
    case Kind::kWriteFits:
      return "failed to write FITS frame " + path + ": " + detail_;
    case Kind::kWriteXisf:
      return "failed to write XISF frame " + path + ": " + detail_;
    case Kind::kExternalTool:
      return "external tool " + tool_ + ": " + detail_;
  }
  return detail_;
}

}  // namespace quorb_rcastro
