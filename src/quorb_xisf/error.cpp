// Display texts of the XISF error.
#include "quorb_xisf/error.hpp"

#include <cerrno>

namespace quorb_xisf {

// Reads errno when called, so call it before anything else can set errno; the generic category
// gives the standard text for that number.
XisfError XisfError::io_from_errno() {
  return io(std::error_code(errno, std::generic_category()));
}

std::string XisfError::message() const {
  switch (kind_) {
    case Kind::kIo:
      return "I/O error: " + detail_;
    case Kind::kNotXisf:
      return "not an XISF 1.0 file";
    case Kind::kMalformed:
      return "malformed XISF: " + detail_;
    case Kind::kUnsupported:
      return "unsupported XISF: " + detail_;
    case Kind::kMissingImage:
      return "XISF image " + detail_ + " does not exist";
  }
  // Reached only if kind_ holds none of the listed kinds; the bare detail is returned then.
  return detail_;
}

}  // namespace quorb_xisf
