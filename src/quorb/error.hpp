// The single error type of the astrometric core.
#pragma once

#include <string>

namespace quorb {

/// Failure of plate solving, the blind index or the core's image decoding. message() is the text
/// that reaches the Python caller.
class Error {
 public:
  enum class Kind { kImage, kCatalog, kSolve };

  /// `library_message` is the display text of the image-decoding library's own error.
  [[nodiscard]] static Error image(std::string library_message) {
    return Error(Kind::kImage, std::move(library_message));
  }
  [[nodiscard]] static Error catalog(std::string text) {
    return Error(Kind::kCatalog, std::move(text));
  }
  [[nodiscard]] static Error solve(std::string text) {
    return Error(Kind::kSolve, std::move(text));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  /// "image error: {}", "catalog error: {}" or "solve failed: {}".
  [[nodiscard]] std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace quorb
