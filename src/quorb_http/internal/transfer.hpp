// One libcurl transfer as both the blocking client and the reactor run it: the easy handle set
// up from the client settings, the body delivered to a handler, the outcome read at the end.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>

#include "quorb_http/client.hpp"
#include "quorb_http/error.hpp"

namespace quorb_http::internal {

/// libcurl's process-wide set-up, done once; false when it failed.
[[nodiscard]] bool global_init();

class Transfer {
 public:
  /// An easy handle for `request` under `settings` whose body goes to `handler`, which must
  /// outlive the transfer. Fails with "could not create a libcurl handle".
  [[nodiscard]] static std::expected<std::unique_ptr<Transfer>, Error> create(
      const ClientSettings& settings, Request request, BodyHandler& handler);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  [[nodiscard]] CURL* easy() const noexcept { return easy_; }

  /// The outcome once libcurl has ended the transfer with `code`: stopped when the handler
  /// stopped it, a transport error for any other failure, else completed (the head of an
  /// answer without a body is delivered now).
  [[nodiscard]] std::expected<Outcome, Error> finish(CURLcode code);

 private:
  Transfer(Request request, BodyHandler& handler)
      : request_(std::move(request)), handler_(handler) {}
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user);
  bool deliver_head();

  Request request_;  // the form body stays here while libcurl sends it
  BodyHandler& handler_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool head_delivered_ = false;
  bool stopped_ = false;
  char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace quorb_http::internal
