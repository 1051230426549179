// Construction of the HTTP client's network error.
#include "quorb_http/error.hpp"

namespace quorb_http {

Error Error::initialization(std::string description) {
  return Error(Kind::kInitialization, std::move(description));
}

Error Error::transport(std::string description, bool timed_out, bool head_delivered) {
  Error e(Kind::kTransport, std::move(description));
  e.timed_out_ = timed_out;
  e.head_delivered_ = head_delivered;
  return e;
}

}  // namespace quorb_http
