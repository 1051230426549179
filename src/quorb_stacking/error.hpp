// The one error type of the stacking side of the system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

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
  };

  /// Kinds that carry one message.
  [[nodiscard]] static Error with_message(Kind kind, std::string message);
  [[nodiscard]] static Error invalid_image(std::string message) {
    return with_message(Kind::kInvalidImage, std::move(message));
  }
  [[nodiscard]] static Error cancelled() { return Error(Kind::kCancelled); }
  /// Context, FITS and XISF kinds: the path and the underlying error's display text.
  [[nodiscard]] static Error with_path(Kind kind, std::filesystem::path path, std::string detail);
  [[nodiscard]] static Error external_tool(std::string tool, std::string message);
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
  std::string tool_;
  std::uint64_t counts_[5] = {};
};

}  // namespace quorb_stacking
