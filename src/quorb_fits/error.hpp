// The error type of every FITS reading and writing operation.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace quorb_fits {

/// A FITS failure. `message()` is the display text; `detail()` the payload of Malformed and
/// Unsupported without its prefix.
class FitsError {
 public:
  /// Declaration order is the discriminant.
  enum class Kind : std::uint8_t {
    kIo,           ///< the operating system's I/O error
    kNotFits,      ///< the file does not begin like a FITS file
    kMalformed,    ///< the file breaks the format or its own declarations
    kUnsupported,  ///< a legal file that uses something this reader does not handle
  };

  [[nodiscard]] static FitsError io(std::error_code code) { return FitsError(Kind::kIo, code); }
  /// I/O error from the current `errno`.
  [[nodiscard]] static FitsError io_from_errno();
  [[nodiscard]] static FitsError not_fits() { return FitsError(Kind::kNotFits, std::error_code{}); }
  [[nodiscard]] static FitsError malformed(std::string text) {
    return FitsError(Kind::kMalformed, std::move(text));
  }
  [[nodiscard]] static FitsError unsupported(std::string text) {
    return FitsError(Kind::kUnsupported, std::move(text));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The Malformed / Unsupported payload; empty for the other kinds.
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  /// The system error of an Io failure.
  [[nodiscard]] std::error_code io_code() const noexcept { return code_; }
  /// "io error: …", "not a FITS file", "malformed FITS: …" or "unsupported FITS: …".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const FitsError&, const FitsError&) = default;

 private:
  FitsError(Kind kind, std::error_code code) : kind_(kind), code_(code) {}
  FitsError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::error_code code_;
  std::string detail_;
};

}  // namespace quorb_fits
