// Display texts of the FITS error.
#include "quorb_fits/error.hpp"

#include <cerrno>

namespace quorb_fits {

// Reads errno at the call, so it must run before anything else can overwrite errno.
FitsError FitsError::io_from_errno() {
  return io(std::error_code(errno, std::system_category()));
}

std::string FitsError::message() const {
  switch (kind_) {
    case Kind::kIo:
      return "io error: " + code_.message();
    case Kind::kNotFits:
      return "not a FITS file";
    case Kind::kMalformed:
      return "malformed FITS: " + detail_;
    case Kind::kUnsupported:
      return "unsupported FITS: " + detail_;
  }
  // Reached only if kind_ holds a value outside the enum, and then it reports the not-FITS text.
  return "not a FITS file";
}

}  // namespace quorb_fits
