// The one failure type of the sky-survey queries: transport, HTTP status, answers, arguments.
#pragma once

#include <cstdint>
#include <string>

namespace quorb_sources {

/// A sky-survey query failure. `message()` is the display text callers show or raise.
/// Plain value: may be moved between threads.
class Error {
 public:
  enum class Kind : std::uint8_t {
    kFetch,                     ///< a request could not be sent or its body read: what, cause
    kHttpStatus,                ///< an answer outside 200..299: URL, status
    kMalformedGaiaAnswer,       ///< a Gaia CSV answer without a header or a required column
    kInvalidCone,               ///< the cone arguments are out of range
    kGaiaQuery,                 ///< a Gaia job or synchronous query failed: detail text
    kMalformedHipparcosAnswer,  ///< a Hipparcos CSV answer without a header or required column
  };

  /// `what` is a URL, or "HTTP client initialization"; `cause` is the HTTP client's text.
  /// `timed_out` records that the client classified the failure as a time-out.
  [[nodiscard]] static Error fetch(std::string what, std::string cause, bool timed_out = false);
  [[nodiscard]] static Error http_status(std::string url, std::uint16_t status);
  [[nodiscard]] static Error malformed_gaia_answer() { return Error(Kind::kMalformedGaiaAnswer); }
  [[nodiscard]] static Error invalid_cone() { return Error(Kind::kInvalidCone); }
  [[nodiscard]] static Error gaia_query(std::string detail);
  [[nodiscard]] static Error malformed_hipparcos_answer() {
    return Error(Kind::kMalformedHipparcosAnswer);
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// Fetch: what was fetched; HttpStatus: the URL.
  [[nodiscard]] const std::string& url() const noexcept { return url_; }
  /// Fetch: the client's description; GaiaQuery: the detail.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] std::uint16_t status() const noexcept { return status_; }
  /// Fetch: the client's own time-out, or an operating-system time-out among its causes.
  [[nodiscard]] bool timed_out() const noexcept { return timed_out_; }

  /// The display text of the kind's template.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint16_t status_ = 0;
  bool timed_out_ = false;
  std::string url_;
  std::string text_;
};

}  // namespace quorb_sources
