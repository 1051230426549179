// Texts quoted for messages: double quotes, backslash escapes, invisible characters as \u{..}.
#pragma once

#include <string>
#include <string_view>

namespace quorb_base {

/// `text` in double quotes with quotes, backslashes, \t \r \n \0 escaped, and control and
/// invisible format or separator characters written as \u{hex} of their code point.
[[nodiscard]] std::string debug_quoted(std::string_view text);

}  // namespace quorb_base
