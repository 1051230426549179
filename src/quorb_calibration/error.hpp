// The error type of the calibration component.
#pragma once

#include <cstdint>
#include <string>

namespace quorb_calibration {

/// A calibration failure: a kind and its message; message() is the display text.
class Error {
 public:
  enum class Kind : std::uint8_t { kInvalidImage, kResidualFlat, kFrameQuality };

  [[nodiscard]] static Error invalid_image(std::string message) {
    return Error(Kind::kInvalidImage, std::move(message));
  }
  [[nodiscard]] static Error residual_flat(std::string message) {
    return Error(Kind::kResidualFlat, std::move(message));
  }
  [[nodiscard]] static Error frame_quality(std::string message) {
    return Error(Kind::kFrameQuality, std::move(message));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  /// "invalid image: …", "residual flat: …" or "frame quality: …".
  [[nodiscard]] std::string message() const;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace quorb_calibration
