// Display texts of the stacking error.
#include "quorb_stacking/error.hpp"

#include "quorb_base/float_format.hpp"

namespace quorb_stacking {

// Only the kind and the text are set. Path and tool stay empty and every count stays zero, so a
// path kind built this way shows an empty path in message().
Error Error::with_message(Kind kind, std::string message) {
  Error e(kind);
  e.detail_ = std::move(message);
  return e;
}

// message() shows the path through path_.string(), between the kind's fixed words and the detail.
Error Error::with_path(Kind kind, std::filesystem::path path, std::string detail) {
  Error e(kind);
  e.path_ = std::move(path);
  e.detail_ = std::move(detail);
  return e;
}

// The tool name goes into tool_ and is printed before the detail: ("starnet", "M") reads "external
// tool starnet: M".
Error Error::external_tool(std::string tool, std::string message) {
  Error e(Kind::kExternalTool);
  e.tool_ = std::move(tool);
  e.detail_ = std::move(message);
  return e;
}

// Reuses with_path for the path and detail, then stores the format in tool_, the same field
// external_tool uses for the tool name.
Error Error::write_image(std::string format, std::filesystem::path path, std::string detail) {
  Error e = with_path(Kind::kWriteImage, std::move(path), std::move(detail));
  e.tool_ = std::move(format);
  return e;
}

// The five numbers are kept in counts_ in argument order, and the size_t ones are widened to 64
// bits. detail_ stays empty, since message() for this kind reads only the counts.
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

// path_ is turned into text once up front, even for kinds that never print it. Every kind has a
// case, so the final return is reached only by a value outside the declared kinds.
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
      // std::to_string prints the counts in decimal: (7, 3, 1, 9, 12) yields "7 samples have fewer
      // than 3 … observed range 1..9, 12 masked input samples".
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
    case Kind::kWriteImage:
      return "failed to write " + tool_ + " frame " + path + ": " + detail_;
  }
  return detail_;
}

namespace {

// The exact value of the number, `decimals` digits after the point, ties to even.
std::string fixed(double v, int decimals) {
  return quorb_base::format_fixed(v, decimals);
}

}  // namespace

// A calibration error gives only its detail, so "calibration failed: " is not stacked on
// "calibration error: ". Any other kind keeps its full text: a stacking error "x" reads
// "calibration failed: stacking error: x".
FrameRejectionReason FrameRejectionReason::calibration_failed(const Error& e) {
  return calibration_failed(e.kind() == Error::Kind::kCalibration ? e.detail() : e.message());
}

// The same rule applies with kRegistration, which avoids "registration failed: registration
// failed: …".
FrameRejectionReason FrameRejectionReason::registration_failed(const Error& e) {
  return registration_failed(e.kind() == Error::Kind::kRegistration ? e.detail() : e.message());
}

FrameRejectionReason FrameRejectionReason::normalization_failed(const Error& e) {
  return normalization_failed(e.kind() == Error::Kind::kNormalization ? e.detail() : e.message());
}

// Each factory pairs its kind with the matching variant alternative: text, Wide doubles or Narrow
// floats. The std::get calls below depend on that pairing.
std::string FrameRejectionReason::message() const {
  switch (kind_) {
    case Kind::kCalibrationFailed:
      return "calibration failed: " + std::get<std::string>(data_);
    case Kind::kIncompatibleImage:
      return "incompatible image: " + std::get<std::string>(data_);
    case Kind::kRegistrationFailed:
      return "registration failed: " + std::get<std::string>(data_);
    case Kind::kNormalizationFailed:
      return "normalization failed: " + std::get<std::string>(data_);
    case Kind::kRegistrationRms: {
      const Wide& w = std::get<Wide>(data_);
      // Pixel and degree figures use three decimals and scale deviation uses five, so 0.001234
      // prints as 0.00123.
      return "registration RMS " + fixed(w.value, 3) + "px exceeds " + fixed(w.limit, 3) + "px";
    }
    case Kind::kScaleDeviation: {
      const Wide& w = std::get<Wide>(data_);
      return "scale deviation " + fixed(w.value, 5) + " exceeds " + fixed(w.limit, 5);
    }
    case Kind::kRotationDeviation: {
      const Wide& w = std::get<Wide>(data_);
      return "rotation deviation " + fixed(w.value, 3) +
             "deg from the nearest normal or meridian-flipped orientation exceeds " +
             fixed(w.limit, 3) + "deg";
    }
    case Kind::kOverlap: {
      const Narrow& n = std::get<Narrow>(data_);
      // Narrow values are floats widened to double before formatting. The overlap and
      // integrated-fraction factories set c and d to zero, and nothing here reads them.
      return "overlap fraction " + fixed(n.a, 3) + " is below " + fixed(n.b, 3);
    }
    case Kind::kGainRange: {
      const Narrow& n = std::get<Narrow>(data_);
      // All four Narrow fields are printed: first the observed lowest and highest gains, then the
      // allowed range.
      return "normalization gain range " + fixed(n.a, 3) + "..=" + fixed(n.b, 3) + " is outside " +
             fixed(n.c, 3) + "..=" + fixed(n.d, 3);
    }
    case Kind::kIntegratedFraction: {
      const Narrow& n = std::get<Narrow>(data_);
      return "integrated sample fraction " + fixed(n.a, 3) + " is below " + fixed(n.b, 3);
    }
  }
  // Returns empty text for a value outside the declared kinds.
  return {};
}

}  // namespace quorb_stacking
