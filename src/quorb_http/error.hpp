// The network error of the HTTP client: the client could not be set up, or a request got no
// (complete) answer. Each component maps it into its own error kinds.
#pragma once

#include <cstdint>
#include <string>

namespace quorb_http {

/// A failure of the HTTP client. `message()` is the client's own description, the text the
/// components put into their fetch messages. Plain value: may be moved between threads.
class Error {
 public:
  enum class Kind : std::uint8_t {
    kInitialization,  ///< libcurl or one of its handles could not be set up
    kTransport,       ///< connection, TLS, time-out, protocol or body-read failure
  };

  [[nodiscard]] static Error initialization(std::string description);
  /// `timed_out`: the client's own time-out or an operating-system time-out among the causes;
  /// `head_delivered`: the response head had reached the body handler before the failure.
  [[nodiscard]] static Error transport(std::string description, bool timed_out,
                                       bool head_delivered);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool timed_out() const noexcept { return timed_out_; }
  [[nodiscard]] bool head_delivered() const noexcept { return head_delivered_; }
  /// The client's description, nothing added.
  [[nodiscard]] const std::string& message() const noexcept { return description_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}

  Kind kind_;
  bool timed_out_ = false;
  bool head_delivered_ = false;
  std::string description_;
};

}  // namespace quorb_http
