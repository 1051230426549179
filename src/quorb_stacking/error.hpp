// The one error type of the stacking side of the system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "quorb_raster/error.hpp"

namespace quorb_stacking {

/// A stacking failure; message() is the text the Python layer raises unchanged.
class Error {
 public:
  /// Declaration order is the discriminant.
  enum class Kind : std::uint8_t {
    kInvalidImage,
    kCalibration,
    kFlatStarMasking,
    kFlatCoverage,
    kRegistration,
    kSkyOrientation,
    kNormalization,
    kStacking,
    kCancelled,
    kReadContext,
    kWriteContext,
    kColorComposition,
    kReadFits,
    kReadXisf,
    kWriteFits,
    kWriteXisf,
    kExternalTool,
    kWriteImage,  ///< a PNG or TIFF output that could not be written
  };

  /// Kinds that carry one message.
  [[nodiscard]] static Error with_message(Kind kind, std::string message);
  [[nodiscard]] static Error invalid_image(std::string message) {
    return with_message(Kind::kInvalidImage, std::move(message));
  }
  /// An image that could not be made: Error::InvalidImage with the same reason.
  [[nodiscard]] static Error from_raster(const quorb_raster::Error& e) {
    return invalid_image(e.detail());
  }
  [[nodiscard]] static Error cancelled() { return Error(Kind::kCancelled); }
  /// Context, FITS and XISF kinds: the path and the underlying error's display text.
  [[nodiscard]] static Error with_path(Kind kind, std::filesystem::path path, std::string detail);
  [[nodiscard]] static Error external_tool(std::string tool, std::string message);
  /// A picture output (`format` "PNG" or "TIFF") that failed to be written, with the cause's
  /// text: "failed to write {format} frame {path}: {detail}".
  [[nodiscard]] static Error write_image(std::string format, std::filesystem::path path,
                                         std::string detail);
  [[nodiscard]] static Error flat_coverage(std::uint64_t short_samples, std::size_t required,
                                           std::size_t observed_min, std::size_t observed_max,
                                           std::uint64_t masked_samples);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The carried message (or the underlying error's text for the path kinds).
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::string message() const;

 private:
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string detail_;
  std::filesystem::path path_;
  std::string tool_;  ///< the external tool, or the format of a picture output
  std::uint64_t counts_[5] = {};
};

/// Why one pushed frame was left out of a stack; not an error (the stack carries on).
class FrameRejectionReason {
 public:
  /// Declaration order is the discriminant.
  enum class Kind : std::uint32_t {
    kCalibrationFailed,    // text
    kIncompatibleImage,    // text
    kRegistrationFailed,   // text
    kRegistrationRms,      // RMS in pixels, maximum
    kScaleDeviation,       // |scale - 1|, maximum
    kRotationDeviation,    // degrees, maximum in degrees
    kOverlap,              // covered fraction, minimum
    kNormalizationFailed,  // text
    kGainRange,            // lowest gain, highest gain, allowed minimum, allowed maximum
    kIntegratedFraction,   // integrated fraction, minimum
  };

  [[nodiscard]] static FrameRejectionReason calibration_failed(std::string text) {
    return FrameRejectionReason(Kind::kCalibrationFailed, std::move(text));
  }
  [[nodiscard]] static FrameRejectionReason incompatible_image(std::string text) {
    return FrameRejectionReason(Kind::kIncompatibleImage, std::move(text));
  }
  [[nodiscard]] static FrameRejectionReason registration_failed(std::string text) {
    return FrameRejectionReason(Kind::kRegistrationFailed, std::move(text));
  }
  [[nodiscard]] static FrameRejectionReason normalization_failed(std::string text) {
    return FrameRejectionReason(Kind::kNormalizationFailed, std::move(text));
  }
  [[nodiscard]] static FrameRejectionReason registration_rms(double rms, double maximum) {
    return FrameRejectionReason(Kind::kRegistrationRms, Wide{rms, maximum});
  }
  [[nodiscard]] static FrameRejectionReason scale_deviation(double deviation, double maximum) {
    return FrameRejectionReason(Kind::kScaleDeviation, Wide{deviation, maximum});
  }
  [[nodiscard]] static FrameRejectionReason rotation_deviation(double degrees, double maximum) {
    return FrameRejectionReason(Kind::kRotationDeviation, Wide{degrees, maximum});
  }
  [[nodiscard]] static FrameRejectionReason overlap(float fraction, float minimum) {
    return FrameRejectionReason(Kind::kOverlap, Narrow{fraction, minimum, 0, 0});
  }
  [[nodiscard]] static FrameRejectionReason gain_range(float lowest, float highest, float minimum,
                                                       float maximum) {
    return FrameRejectionReason(Kind::kGainRange, Narrow{lowest, highest, minimum, maximum});
  }
  [[nodiscard]] static FrameRejectionReason integrated_fraction(float fraction, float minimum) {
    return FrameRejectionReason(Kind::kIntegratedFraction, Narrow{fraction, minimum, 0, 0});
  }

  /// Reason 0 from a failure of the masters: the bare message of an Error::Calibration, the
  /// complete display text of any other kind.
  [[nodiscard]] static FrameRejectionReason calibration_failed(const Error& e);
  /// Reason 2 from a registration failure (bare message of an Error::Registration).
  [[nodiscard]] static FrameRejectionReason registration_failed(const Error& e);
  /// Reason 7 from a normalization failure (bare message of an Error::Normalization).
  [[nodiscard]] static FrameRejectionReason normalization_failed(const Error& e);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The display text; numbers in fixed notation rounded half to even from the exact value.
  [[nodiscard]] std::string message() const;

 private:
  struct Wide {
    double value;
    double limit;
  };
  struct Narrow {
    float a, b, c, d;
  };
  FrameRejectionReason(Kind kind, std::variant<std::string, Wide, Narrow> data)
      : kind_(kind), data_(std::move(data)) {}

  Kind kind_;
  std::variant<std::string, Wide, Narrow> data_;
};

}  // namespace quorb_stacking
