// GET requests through libcurl, streamed to a handler.
#include "quorb_download/http.hpp"

#include <curl/curl.h>

namespace quorb_download::http {
namespace {

// The function-local static runs curl_global_init once, on the first call, and C++ makes that
// initialisation thread-safe. Later calls return the stored result, so a failed initialisation is
// also remembered and never retried.
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// Lets unique_ptr own an easy handle, so every return path of get() calls curl_easy_cleanup.
struct EasyDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};

// The state one transfer shares with the libcurl callbacks.
struct Transfer {
  CURL* curl = nullptr;
  BodyHandler* handler = nullptr;
  // Set at the start of deliver_head, so on_head runs at most once per transfer, whether it is
  // reached from on_write or after curl_easy_perform returns.
  bool head_delivered = false;
  // Set when the handler refuses the head or a chunk. get() then reports kStopped rather than the
  // write error that libcurl raises after a short write.
  bool stopped = false;

  // Collects the status, length, Retry-After and final address from the handle into a
  // ResponseHead, hands it to the handler, and returns false when the handler refuses it.
  bool deliver_head() {
    head_delivered = true;
    ResponseHead head;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<std::uint16_t>(status);
    // libcurl reports -1 when the length is unknown; content_length is then left unset.
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      head.content_length = static_cast<std::uint64_t>(length);
    struct curl_header* retry = nullptr;
    // With request -1, libcurl takes the last request, which is the final response after
    // redirects. Index 0 is the first instance of the header.
    if (curl_easy_header(curl, "Retry-After", 0, CURLH_HEADER, -1, &retry) == CURLHE_OK &&
        retry != nullptr && retry->value != nullptr)
      head.retry_after = std::string(retry->value);
    // Once redirects are followed, this is the address that finally answered, not the one
    // requested.
    char* effective = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
      head.effective_url = effective;
    if (!handler->on_head(head)) stopped = true;
    return !stopped;
  }
};

// Body data of the final response (libcurl does not pass redirect bodies here).
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl always passes a size of 1, so this product is the byte count of the chunk.
  const std::size_t n = size * count;
  // The first body chunk comes after the final response's headers are complete, so the head is
  // delivered here. Returning 0 instead of n makes libcurl abort the transfer.
  if (!t->head_delivered && !t->deliver_head()) return 0;
  // An empty chunk is not passed to the handler. Returning 0 here equals n, so the transfer goes
  // on.
  if (n == 0) return 0;
  if (!t->handler->on_chunk(std::span<const char>(data, n))) {
    t->stopped = true;
    return 0;
  }
  return n;
}

// The error buffer holds libcurl's detailed message when one was written. It starts zeroed, so an
// empty first byte means nothing was written and the generic text for the code is used.
std::string describe(CURLcode code, const char* buffer) {
  if (buffer[0] != '\0') return buffer;
  return curl_easy_strerror(code);
}

}  // namespace

// A failed global initialisation is reported as a fetch error. The settings are moved into a
// shared const object that copies of the Client share.
std::expected<Client, Error> Client::create(ClientSettings settings) {
  if (!global_init())
    return std::unexpected(
        Error::fetch("HTTP client initialization", "libcurl could not be initialised"));
  return Client(std::make_shared<const ClientSettings>(std::move(settings)));
}

std::expected<Outcome, TransportFailure> Client::get(std::string_view url,
                                                     BodyHandler& handler) const {
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(TransportFailure{"could not create a libcurl handle", false});
  const ClientSettings& s = *settings_;
  const std::string address(url);
  // The same list also limits redirects. With allow_http false, a redirect from https to http is
  // refused.
  const char* protocols = s.allow_http ? "http,https" : "https";
  // libcurl writes into this buffer during perform. It lives on this frame, which outlasts the
  // transfer, and starts zeroed for describe().
  char error_buffer[CURL_ERROR_SIZE] = {};
  // libcurl receives the address of this stack object as write data, so it must stay in place
  // until curl_easy_perform returns.
  Transfer t{curl.get(), &handler};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Stops libcurl from using signals, for example for resolver timeouts, which a multithreaded
  // program needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_USERAGENT, s.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.request_timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes libcurl check that the certificate matches the host name; it is the only
  // value that does.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The path string is kept in a local that lives until perform, so the pointer passed to CAINFO
  // stays valid.
  const std::string ca = s.ca_file ? s.ca_file->string() : std::string();
  if (s.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  // Larger network chunks mean fewer writes and hash updates per byte.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode code = curl_easy_perform(c);
  // A stop by the handler is checked before the result code, because the short write it causes
  // makes perform return an error.
  if (t.stopped) return Outcome::kStopped;
  if (code != CURLE_OK)
    return std::unexpected(TransportFailure{describe(code, error_buffer), t.head_delivered});
  // A response with an empty body never calls on_write, so its head is delivered here instead.
  if (!t.head_delivered && !t.deliver_head()) return Outcome::kStopped;
  return Outcome::kCompleted;
}

// Percent-encodes every byte outside the RFC 3986 unreserved set while keeping '/', so the path
// segments of a key survive. For example, "a b/ü" becomes "a%20b/%C3%BC".
std::string encode_path(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  for (char ch : key) {
    const auto b = static_cast<unsigned char>(ch);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       b == '-' || b == '.' || b == '_' || b == '~' || b == '/';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      // The high nibble comes first, then the low one, in uppercase: a space, 0x20, becomes "%20".
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

}  // namespace quorb_download::http
