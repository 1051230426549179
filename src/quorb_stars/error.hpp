// Errors of the star-measurement component.
#pragma once

#include <cstdint>
#include <string>

namespace quorb_stars {

class Error {
 public:
  enum class Kind : std::uint8_t {
    /// A triangle tilt analysis was asked for with a NaN or infinite screw angle.
    kTriangleAngleNotFinite,
  };

  explicit Error(Kind kind) : kind_(kind) {}

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The display text.
  [[nodiscard]] std::string message() const;

 private:
  Kind kind_;
};

}  // namespace quorb_stars
