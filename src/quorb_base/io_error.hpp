// The input/output error of the file readers: an operating-system failure or a named broken rule.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace quorb_base {

/// An input/output failure. `message()` is the display text: the operating system's text for
/// kOs, "unexpected end of file" for kUnexpectedEof, and the carried text for the other kinds.
class IoError {
 public:
  enum class Kind : std::uint8_t {
    kOs,             ///< the operating system refused an open, read, stat or map
    kUnexpectedEof,  ///< a stream read ran out of bytes
    kInvalidData,    ///< the bytes break a rule of their format
    kInvalidInput,   ///< the input cannot be handled by this format at all
  };

  [[nodiscard]] static IoError os(std::error_code code) { return IoError(Kind::kOs, code, {}); }
  /// An kOs error from the current `errno`.
  [[nodiscard]] static IoError from_errno();
  [[nodiscard]] static IoError unexpected_eof() { return IoError(Kind::kUnexpectedEof, {}, {}); }
  [[nodiscard]] static IoError invalid_data(std::string text) {
    return IoError(Kind::kInvalidData, {}, std::move(text));
  }
  [[nodiscard]] static IoError invalid_input(std::string text) {
    return IoError(Kind::kInvalidInput, {}, std::move(text));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] std::error_code code() const noexcept { return code_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] std::string message() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, std::error_code code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}

  Kind kind_;
  std::error_code code_;
  std::string text_;
};

}  // namespace quorb_base
