// The one failure type of the stretch engine: a message and nothing else.
#pragma once

#include <string>
#include <utility>

namespace quorb_stretch {

/// A failed stretch request; `message()` is the display text (lower case, no final full stop).
class StretchError {
 public:
  explicit StretchError(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

}  // namespace quorb_stretch
