// The HTTP(S) client: libcurl with TLS verification always on, one GET streamed to a body
// handler. The reactor (reactor.hpp) runs the same transfers many at a time on one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorb_http/error.hpp"

namespace quorb_http {

/// How a client talks to servers.
struct ClientSettings {
  std::string user_agent = "quorb-download/0.8.0";
  std::chrono::milliseconds connect_timeout{30'000};
  /// Bounds the whole request, body included (a request may set its own).
  std::chrono::milliseconds request_timeout{300'000};
  /// Plain http is used (and followed in redirects) only when this is set, which callers do for
  /// an explicitly configured http base address; otherwise only https is spoken.
  bool allow_http = false;
  /// Trust exactly the certificates of this PEM file instead of the system's (tests with their
  /// own certificate authority).
  std::optional<std::filesystem::path> ca_file;
};

/// One request: a GET without extra headers, or a POST of a form.
struct Request {
  std::string url;
  /// A POST with this application/x-www-form-urlencoded body; a GET when none.
  std::optional<std::string> form;
  /// Replaces the settings' request time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

/// The status line and announced length of a final (non-redirect) response.
struct ResponseHead {
  std::uint16_t status = 0;
  /// The exact body length the response announced; none for chunked or unknown lengths.
  std::optional<std::uint64_t> content_length;
  /// The raw value of a Retry-After header, when the response carries one.
  std::optional<std::string> retry_after;
  /// The address that answered, after redirects.
  std::string effective_url;
};

/// Receives one response as it arrives. Returning false from either call stops the transfer.
class BodyHandler {
 public:
  virtual ~BodyHandler() = default;
  /// Called once, before the first body chunk (also for an empty body).
  virtual bool on_head(const ResponseHead& head) = 0;
  virtual bool on_chunk(std::span<const char> chunk) = 0;
};

/// What became of a request that did not fail in transport.
enum class Outcome : std::uint8_t {
  kCompleted,  ///< the whole response was delivered
  kStopped,    ///< the handler stopped it
};

/// An HTTP client; cheap to share by const reference between sequential requests.
class Client {
 public:
  /// Fails with an initialization error ("libcurl could not be initialised") when libcurl
  /// cannot be set up.
  [[nodiscard]] static std::expected<Client, Error> create(ClientSettings settings);

  /// One GET of `url` without extra headers, redirects followed within the allowed protocols.
  /// A transport failure reports whether the head had reached the handler.
  [[nodiscard]] std::expected<Outcome, Error> get(std::string_view url, BodyHandler& handler) const;

  [[nodiscard]] const ClientSettings& settings() const noexcept { return *settings_; }

 private:
  explicit Client(std::shared_ptr<const ClientSettings> s) : settings_(std::move(s)) {}
  std::shared_ptr<const ClientSettings> settings_;
};

/// `key` with every byte outside A-Z a-z 0-9 - . _ ~ percent-encoded, "/" kept as the
/// separator of its segments.
[[nodiscard]] std::string encode_path(std::string_view key);

}  // namespace quorb_http
