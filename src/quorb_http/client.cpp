// GET requests through libcurl, streamed to a handler.
#include "quorb_http/client.hpp"

#include "quorb_http/internal/transfer.hpp"

namespace quorb_http {

// Fails with an initialization error when internal::global_init reports failure. Otherwise the
// settings are moved into a shared pointer to const.
std::expected<Client, Error> Client::create(ClientSettings settings) {
  if (!internal::global_init())
    return std::unexpected(Error::initialization("libcurl could not be initialised"));
  return Client(std::make_shared<const ClientSettings>(std::move(settings)));
}

// Sends a blocking GET through curl_easy_perform on the transfer's handle. finish turns the curl
// result into an Outcome or an Error.
std::expected<Outcome, Error> Client::get(std::string_view url, BodyHandler& handler) const {
  auto transfer =
      internal::Transfer::create(*settings_, Request{std::string(url), {}, {}}, handler);
  if (!transfer) return std::unexpected(transfer.error());
  return (*transfer)->finish(curl_easy_perform((*transfer)->easy()));
}

// Percent-encodes each byte except unreserved characters and "/", with upper-case hex digits. Path
// separators stay as they are, and every byte of a multi-byte character gets its own escape: "a b"
// becomes "a%20b".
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
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

}  // namespace quorb_http
