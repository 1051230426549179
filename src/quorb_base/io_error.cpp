// Display texts of IoError.
#include "quorb_base/io_error.hpp"

#include <cerrno>

namespace quorb_base {

IoError IoError::from_errno() {
  // Reads errno at the moment of the call, so it must run straight after the failing call, before
  // anything else can overwrite it.
  return os(std::error_code(errno, std::generic_category()));
}

std::string IoError::message() const {
  switch (kind_) {
    case Kind::kOs:
      return code_.message();
    case Kind::kUnexpectedEof:
      return "unexpected end of file";
    case Kind::kInvalidData:
    // Both kinds return the text they carry.
    case Kind::kInvalidInput:
      break;
  }
  return text_;
}

}  // namespace quorb_base
