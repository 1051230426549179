// Construction and display texts of the sky-survey query error.
#include "quorb_sources/error.hpp"

namespace quorb_sources {

// Stores the fetched item in url_ and the client's text in text_, so message() renders "failed to
// fetch <what>: <cause>"; the time-out flag is kept apart and never changes the text.
Error Error::fetch(std::string what, std::string cause, bool timed_out) {
  Error e(Kind::kFetch);
  e.url_ = std::move(what);
  e.text_ = std::move(cause);
  e.timed_out_ = timed_out;
  return e;
}

// Leaves text_ empty; message() uses only the URL and the status number, e.g. "… returned HTTP
// 404".
Error Error::http_status(std::string url, std::uint16_t status) {
  Error e(Kind::kHttpStatus);
  e.url_ = std::move(url);
  e.status_ = status;
  return e;
}

// Leaves url_ empty; the detail is appended after "Gaia archive query ".
Error Error::gaia_query(std::string detail) {
  Error e(Kind::kGaiaQuery);
  e.text_ = std::move(detail);
  return e;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::kFetch:
      return "failed to fetch " + url_ + ": " + text_;
    case Kind::kHttpStatus:
      return url_ + " returned HTTP " + std::to_string(status_);
    case Kind::kMalformedGaiaAnswer:
      return "Gaia TAP chunk response was malformed or truncated";
    case Kind::kInvalidCone:
      return "Gaia cone search needs a finite centre, a radius in (0, 90] degrees, and a finite "
             "magnitude limit";
    case Kind::kGaiaQuery:
      return "Gaia archive query " + text_;
    case Kind::kMalformedHipparcosAnswer:
      return "Hipparcos query response was malformed";
  }
  // Reached only for a kind outside the enumerators, e.g. one made by a cast, and then yields
  // empty text.
  return {};
}

}  // namespace quorb_sources
