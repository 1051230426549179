// One request of the sky-survey client on the reactor, its answer collected as the queries
// read it: the body kept, skipped or dropped by status, under a length cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quorb_http/reactor.hpp"

namespace quorb_sources::internal {

/// What becomes of an answer's body.
enum class BodyMode : std::uint8_t {
  kKeepIfSuccess,  ///< kept for a status in 200..299, not read otherwise
  kKeepAlways,     ///< kept whatever the status
  kDiscard,        ///< read and dropped
};

struct HttpRequest {
  std::string url;
  /// A POST with this application/x-www-form-urlencoded body; a GET when none.
  std::optional<std::string> form;
  std::chrono::milliseconds timeout{0};
  BodyMode body = BodyMode::kKeepIfSuccess;
  /// A kept body longer than this ends the transfer with `over_cap`.
  std::size_t body_cap = 0;
};

struct HttpResponse {
  /// The client's description when no (complete) answer came.
  std::optional<std::string> failure;
  /// The failure is the client's time-out or an operating-system time-out.
  bool timed_out = false;
  /// The body passed `body_cap` and was not read further.
  bool over_cap = false;
  std::uint16_t status = 0;
  /// The final URL after redirects.
  std::string effective_url;
  std::string body;
};

/// Starts `request` on `reactor`; `done` runs on the loop thread unless `scope` is cancelled.
void fetch(quorb_http::Reactor& reactor, const quorb_http::ScopePtr& scope, HttpRequest request,
           std::function<void(HttpResponse)> done);

}  // namespace quorb_sources::internal
