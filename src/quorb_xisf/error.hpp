// The error type of the XISF reader: I/O, not XISF, malformed, unsupported, missing image.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace quorb_xisf {

/// An XISF failure; carries no path. `message()` is the display text.
class XisfError {
 public:
  /// Declaration order is the discriminant.
  enum class Kind : std::uint8_t {
    kIo,            ///< an operating-system or stream-decoder failure
    kNotXisf,       ///< the file is not an XISF 1.0 unit
    kMalformed,     ///< the unit breaks the format or its own declarations
    kUnsupported,   ///< a legal unit that uses something this reader does not handle
    kMissingImage,  ///< the requested image does not exist
  };

  [[nodiscard]] static XisfError io(std::error_code code) {
    return XisfError(Kind::kIo, code.message());
  }
  /// I/O error from the current `errno`.
  [[nodiscard]] static XisfError io_from_errno();
  /// I/O error carrying a decoder's own text.
  [[nodiscard]] static XisfError io_text(std::string text) {
    return XisfError(Kind::kIo, std::move(text));
  }
  [[nodiscard]] static XisfError not_xisf() { return XisfError(Kind::kNotXisf, {}); }
  [[nodiscard]] static XisfError malformed(std::string text) {
    return XisfError(Kind::kMalformed, std::move(text));
  }
  [[nodiscard]] static XisfError unsupported(std::string text) {
    return XisfError(Kind::kUnsupported, std::move(text));
  }
  [[nodiscard]] static XisfError missing_image(std::string text) {
    return XisfError(Kind::kMissingImage, std::move(text));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The payload: the I/O text, or the Malformed / Unsupported / MissingImage text.
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  /// "I/O error: {}", "not an XISF 1.0 file", "malformed XISF: {}", "unsupported XISF: {}" or
  /// "XISF image {} does not exist".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const XisfError&, const XisfError&) = default;

 private:
  XisfError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace quorb_xisf
