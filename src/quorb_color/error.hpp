// The error type of colour composition and colour calibration.
#pragma once

#include <cstdint>
#include <string>

#include "quorb_raster/error.hpp"

namespace quorb_color {

/// A colour failure; message() is the text the Python layer raises unchanged.
class Error {
 public:
  /// Declaration order is the discriminant.
  enum class Kind : std::uint8_t {
    kInvalidImage,      ///< an image that could not be made from the samples
    kColorComposition,  ///< options, channels or a calibration that cannot be used
  };

  /// Error::kColorComposition with `message`.
  [[nodiscard]] static Error color_composition(std::string message) {
    return Error(Kind::kColorComposition, std::move(message));
  }
  /// Error::kInvalidImage with the image's reason.
  [[nodiscard]] static Error from_raster(const quorb_raster::Error& e) {
    return Error(Kind::kInvalidImage, e.detail());
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The message without its prefix.
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  /// "invalid image: {detail}" or "color composition error: {detail}".
  [[nodiscard]] std::string message() const {
    return (kind_ == Kind::kInvalidImage ? "invalid image: " : "color composition error: ") +
           detail_;
  }

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace quorb_color
