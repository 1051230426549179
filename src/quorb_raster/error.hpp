// The error type of the owning image types.
#pragma once

#include <cstdint>
#include <string>

namespace quorb_raster {

/// An image that cannot be made as asked. `message()` is the display text; `detail()` the
/// reason without its prefix, for components that report it under their own kind.
class Error {
 public:
  /// Declaration order is the discriminant.
  enum class Kind : std::uint8_t {
    kInvalidImage,  ///< dimensions, channel count or sample count that do not make an image
  };

  [[nodiscard]] static Error invalid_image(std::string detail) {
    return Error(Kind::kInvalidImage, std::move(detail));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  /// "invalid image: …".
  [[nodiscard]] std::string message() const { return "invalid image: " + detail_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace quorb_raster
