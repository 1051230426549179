// The operating-system error text.
#include "quorb_base/os_error.hpp"

#include <string.h>

namespace quorb_base {

std::string os_error_text(int error) {
  // strerror_r (GNU form) rather than strerror: engine threads report errors at the same time.
  char buffer[256];
  const char* text = ::strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

std::string os_error_text(std::error_code code) {
  return os_error_text(code.value());
}

}  // namespace quorb_base
