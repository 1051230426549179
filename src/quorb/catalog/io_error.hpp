// Input/output errors of the catalog file readers: an operating-system error or invalid data.
#pragma once

#include <string>
#include <string_view>

namespace quorb::catalog {

/// Failure to open or read a catalog file. message() is the text shown to the user.
class IoError {
 public:
  enum class Kind { kOs, kInvalidData };

  /// The operating system's error `errno_value` (its text comes from the C library).
  [[nodiscard]] static IoError os(int errno_value);
  /// A damaged or foreign file; `text` names the broken rule.
  [[nodiscard]] static IoError invalid_data(std::string text);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The errno value of an operating-system error, 0 otherwise.
  [[nodiscard]] int os_error() const noexcept { return errno_; }
  [[nodiscard]] const std::string& message() const noexcept { return text_; }

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, int errno_value, std::string text)
      : kind_(kind), errno_(errno_value), text_(std::move(text)) {}
  Kind kind_;
  int errno_;
  std::string text_;
};

namespace photometry {
/// A format error of the photometry catalog reader.
[[nodiscard]] IoError invalid(std::string_view message);
}  // namespace photometry

namespace star_distances {
/// A format error of the star-distance catalog reader.
[[nodiscard]] IoError invalid(std::string_view message);
}  // namespace star_distances

}  // namespace quorb::catalog
