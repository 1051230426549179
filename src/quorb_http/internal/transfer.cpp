// The easy-handle set-up and body delivery shared by the client and the reactor.
#include "quorb_http/internal/transfer.hpp"

#include <algorithm>
#include <cerrno>

namespace quorb_http::internal {

// The function-local static runs libcurl's process-wide set-up once, on the first call, under
// C++'s thread-safe static initialisation. Every later call returns that first result, so a failed
// set-up is never retried.
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::expected<std::unique_ptr<Transfer>, Error> Transfer::create(const ClientSettings& s,
                                                                 Request request,
                                                                 BodyHandler& handler) {
  // The transfer goes on the heap before the handle is configured because its address becomes
  // libcurl's write data and its member array becomes the error buffer, so it must not move. An
  // early return frees it through the destructor.
  std::unique_ptr<Transfer> t(new Transfer(std::move(request), handler));
  t->easy_ = curl_easy_init();
  if (t->easy_ == nullptr)
    return std::unexpected(Error::transport("could not create a libcurl handle", false, false));
  CURL* c = t->easy_;
  const Request& r = t->request_;
  // One list limits both the first URL and every redirect. Without allow_http, an http URL or an
  // https-to-http redirect ends as a transport error.
  const char* protocols = s.allow_http ? "http,https" : "https";
  // A request's own time-out wins: a Request with 300 ms under the default settings gives
  // CURLOPT_TIMEOUT_MS 300, not 300000.
  const auto timeout = r.timeout.value_or(s.request_timeout);
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  // Keeps libcurl from using signals for its time-outs, which matters because transfers also run
  // on the reactor's own thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->error_);
  curl_easy_setopt(c, CURLOPT_USERAGENT, s.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Up to 10 redirects are followed, and only the final response's body reaches on_write.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Peer certificate and host name are both checked; ca_file only swaps which authorities are
  // trusted.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (s.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file->c_str());
  // Larger network chunks mean fewer writes and hash updates per byte.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
  // For a POST, the header list belongs to the transfer and is freed in the destructor. The body
  // pointer refers into request_.form, with its length given explicitly.
  if (r.form) {
    t->headers_ = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    // No "Expect: 100-continue" round trip before a long query.
    t->headers_ = curl_slist_append(t->headers_, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, t->headers_);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.form->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.form->data());
  } else {
    // Selects a plain GET when there is no form.
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  return t;
}

Transfer::~Transfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (headers_ != nullptr) curl_slist_free_all(headers_);
}

// Marks the head as delivered first, so neither on_write nor finish offers it a second time. A
// status outside 0..65535 is clamped. A length of -1, meaning unknown, leaves content_length
// empty. Retry-After is looked up in the last request (-1), which is the final one after
// redirects.
bool Transfer::deliver_head() {
  head_delivered_ = true;
  ResponseHead head;
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  head.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
  curl_off_t length = -1;
  if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0)
    head.content_length = static_cast<std::uint64_t>(length);
  struct curl_header* retry = nullptr;
  if (curl_easy_header(easy_, "Retry-After", 0, CURLH_HEADER, -1, &retry) == CURLHE_OK &&
      retry != nullptr && retry->value != nullptr)
    head.retry_after = std::string(retry->value);
  char* effective = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    head.effective_url = effective;
  // A refusing handler sets stopped_, so finish reports kStopped instead of the write error
  // libcurl then raises.
  if (!handler_.on_head(head)) stopped_ = true;
  return !stopped_;
}

// Body data of the final response (libcurl does not pass redirect bodies here).
std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The head is delivered lazily, at the first body write. Returning 0 instead of n makes libcurl
  // abort the transfer.
  if (!t->head_delivered_ && !t->deliver_head()) return 0;
  if (n == 0) return 0;
  if (!t->handler_.on_chunk(std::span<const char>(data, n))) {
    t->stopped_ = true;
    return 0;
  }
  return n;
}

std::expected<Outcome, Error> Transfer::finish(CURLcode code) {
  // stopped_ is checked first because a handler's stop ends libcurl with a failure code, which
  // must not become a transport error.
  if (stopped_) return Outcome::kStopped;
  if (code != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    // Either libcurl's own time-out or an operating-system ETIMEDOUT among the causes counts as
    // timed out.
    const bool timed_out = code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT;
    // Prefers the detailed text libcurl wrote into the error buffer and falls back to the generic
    // text for the code.
    return std::unexpected(Error::transport(
        error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(code)), timed_out,
        head_delivered_));
  }
  // A body-less answer, such as a 204, never calls on_write, so its head is delivered here.
  if (!head_delivered_ && !deliver_head()) return Outcome::kStopped;
  return Outcome::kCompleted;
}

}  // namespace quorb_http::internal
