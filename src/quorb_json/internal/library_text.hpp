// The JSON library's error descriptions, made the same on every library version the machines
// carry, so a message the system builds from one does not depend on the Debian release.
#pragma once

#include <string>
#include <string_view>

namespace quorb_json::internal {

/// `text` (a JSON library error text or its description) with the wording of a later library
/// version replaced by that of Debian 12's: an empty input is reported there as a syntax error at
/// an unexpected end, in the words every other unexpected end gets.
inline std::string library_text(std::string text) {
  constexpr std::string_view kEmptyInput =
      "attempting to parse an empty input; check that your input string or stream contains the "
      "expected JSON";
  constexpr std::string_view kUnexpectedEnd =
      "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
      "literal";
  if (const auto at = text.find(kEmptyInput); at != std::string::npos)
    text.replace(at, kEmptyInput.size(), kUnexpectedEnd);
  return text;
}

}  // namespace quorb_json::internal
