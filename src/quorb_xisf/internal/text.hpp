// Text helpers of the XISF reader: trimming, quoted forms, number syntax.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorb_base/debug_text.hpp"
#include "quorb_base/text.hpp"

namespace quorb_xisf::internal {

/// `text` without Unicode white space at both ends.
[[nodiscard]] inline std::string_view trim(std::string_view text) noexcept {
  return quorb_base::trim_unicode_white_space(text);
}

using quorb_base::debug_quoted;
/// The option form of an optional text: None, or Some("…") around its quoted form.
[[nodiscard]] std::string option_quoted(const std::string* text);

using quorb_base::iequals_ascii;
using quorb_base::parse_f64;

/// True when `text` ends with `suffix` / begins with `prefix`.
[[nodiscard]] inline bool starts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.starts_with(prefix);
}

/// The part of a qualified name after its last colon.
[[nodiscard]] inline std::string_view local_name(std::string_view name) noexcept {
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace quorb_xisf::internal
