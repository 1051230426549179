// The display text of an operating-system error number, as every component reports one.
#pragma once

#include <string>
#include <system_error>

namespace quorb_base {

/// "{description} (os error {n})": strerror's description of `error`, then its number.
[[nodiscard]] std::string os_error_text(int error);
/// The same for the number `code` carries, whatever its category.
[[nodiscard]] std::string os_error_text(std::error_code code);

}  // namespace quorb_base
