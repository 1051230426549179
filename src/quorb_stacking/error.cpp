// Display texts of the stacking error.
#include "quorb_stacking/error.hpp"

namespace quorb_stacking {

Error Error::with_message(Kind kind, std::string message) {
  Error e(kind);
  e.detail_ = std::move(message);
  return e;
}

Error Error::with_path(Kind kind, std::filesystem::path path, std::string detail) {
  Error e(kind);
  e.path_ = std::move(path);
  e.detail_ = std::move(detail);
  return e;
}

Error Error::external_tool(std::string tool, std::string message) {
  Error e(Kind::kExternalTool);
  e.tool_ = std::move(tool);
  e.detail_ = std::move(message);
  return e;
}

Error Error::flat_coverage(std::uint64_t short_samples, std::size_t required,
                           std::size_t observed_min, std::size_t observed_max,
                           std::uint64_t masked_samples) {
  Error e(Kind::kFlatCoverage);
  e.counts_[0] = short_samples;
  e.counts_[1] = required;
  e.counts_[2] = observed_min;
  e.counts_[3] = observed_max;
  e.counts_[4] = masked_samples;
  return e;
}

std::string Error::message() const {
  const std::string path = path_.string();
  switch (kind_) {
    case Kind::kInvalidImage:
      return "invalid image: " + detail_;
    case Kind::kCalibration:
      return "calibration error: " + detail_;
    case Kind::kFlatStarMasking:
      return "flat star masking failed: " + detail_;
    case Kind::kFlatCoverage:
      return "flat master has insufficient coverage: " + std::to_string(counts_[0]) +
             " samples have fewer than " + std::to_string(counts_[1]) +
             " unmasked retained inputs (observed range " + std::to_string(counts_[2]) + ".." +
             std::to_string(counts_[3]) + ", " + std::to_string(counts_[4]) +
             " masked input samples); capture more sky flats with greater star motion or use a "
             "different flat set; masked samples were not used to fill gaps";
    case Kind::kRegistration:
      return "registration failed: " + detail_;
    case Kind::kSkyOrientation:
      return "sky orientation failed: " + detail_;
    case Kind::kNormalization:
      return "normalization failed: " + detail_;
    case Kind::kStacking:
      return "stacking error: " + detail_;
    case Kind::kCancelled:
      return "cancelled by the caller";
    case Kind::kReadContext:
      return "failed to read stack context " + path + ": " + detail_;
    case Kind::kWriteContext:
      return "failed to write stack context " + path + ": " + detail_;
    case Kind::kColorComposition:
      return "color composition error: " + detail_;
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

}  // namespace quorb_stacking
