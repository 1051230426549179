// Display texts of the rc-astro error and its reading of image-file failures.
#include "quorb_rcastro/error.hpp"

#include "quorb_image_io/linear.hpp"

namespace quorb_rcastro {

// Only the tool name and detail are set; the path stays empty, as message() never uses it for this
// kind.
Error Error::external_tool(std::string tool, std::string message) {
  Error e(Kind::kExternalTool);
  e.tool_ = std::move(tool);
  e.detail_ = std::move(message);
  return e;
}

// Keeps only the reason text; message() adds the "invalid image: " prefix.
Error Error::from_raster(const quorb_raster::Error& r) {
  Error e(Kind::kInvalidImage);
  e.detail_ = r.detail();
  return e;
}

// Only a save gives a write kind, and any other operation counts as a read; an invalid-image cause
// wins over both and returns kInvalidImage with no path.
Error Error::from_image_file(const quorb_image_io::Error& io) {
  const bool write = io.operation == quorb_image_io::Operation::kSave;
  const quorb_image_io::FrameFileFailure f = quorb_image_io::frame_file_failure(io);
  if (f.invalid_image) return from_raster(*f.invalid_image);
  // Every cause that is not XISF lands on a FITS kind, including image codec failures.
  Error e(f.xisf ? (write ? Kind::kWriteXisf : Kind::kReadXisf)
                 : (write ? Kind::kWriteFits : Kind::kReadFits));
  e.path_ = io.path;
  e.detail_ = f.detail;
  return e;
}

// Each kind has its own case; the final return is reached only for a value outside the listed
// enumerators.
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
