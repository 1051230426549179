// Construction of catalog input/output errors.
#include "quorb/catalog/io_error.hpp"

#include <cstring>

namespace quorb::catalog {

// Keeps the errno value for os_error() and takes the message text from strerror.
IoError IoError::os(int errno_value) {
  return IoError(Kind::kOs, errno_value, std::strerror(errno_value));
}

// The errno slot is 0, so os_error() reports no operating-system error for data faults.
IoError IoError::invalid_data(std::string text) {
  return IoError(Kind::kInvalidData, 0, std::move(text));
}

namespace photometry {
// Copies the view into an owned string, since the error outlives the caller's text.
IoError invalid(std::string_view message) {
  return IoError::invalid_data(std::string(message));
}
}  // namespace photometry

namespace star_distances {
IoError invalid(std::string_view message) {
  return IoError::invalid_data(std::string(message));
}
}  // namespace star_distances

}  // namespace quorb::catalog
