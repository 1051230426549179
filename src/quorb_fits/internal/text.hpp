// Text helpers of the FITS component: the shared UTF-8, trimming and number syntax under the
// names the component uses, and its integer syntax.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorb_base/debug_text.hpp"
#include "quorb_base/text.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb_fits::internal {

using quorb_base::debug_quoted;
using quorb_base::is_valid_utf8;
using quorb_base::parse_f64;
using quorb_base::utf8_lossy;

/// Trimming of Unicode white space; the text must be valid UTF-8.
[[nodiscard]] inline std::string_view trim_start(std::string_view text) noexcept {
  return quorb_base::trim_unicode_white_space_start(text);
}
[[nodiscard]] inline std::string_view trim_end(std::string_view text) noexcept {
  return quorb_base::trim_unicode_white_space_end(text);
}
[[nodiscard]] inline std::string_view trim(std::string_view text) noexcept {
  return quorb_base::trim_unicode_white_space(text);
}

/// Optional sign and at least one decimal digit, in the signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> parse_i64(std::string_view text) noexcept;

}  // namespace quorb_fits::internal
