// Text helpers of the FITS component: UTF-8 checks, white-space trimming, number syntax.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorb_base/debug_text.hpp"

namespace quorb_fits::internal {

/// True when `bytes` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;
/// `bytes` as UTF-8, each ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

/// Trimming of Unicode white space; the text must be valid UTF-8.
[[nodiscard]] std::string_view trim_start(std::string_view text) noexcept;
[[nodiscard]] std::string_view trim_end(std::string_view text) noexcept;
[[nodiscard]] inline std::string_view trim(std::string_view text) noexcept {
  return trim_end(trim_start(text));
}

/// Decimal float syntax: optional sign, digits with an optional point, optional exponent
/// (E or e); or inf, infinity, nan in any letter case. Nothing else, no surrounding blanks.
[[nodiscard]] std::optional<double> parse_f64(std::string_view text) noexcept;
/// Optional sign and at least one decimal digit, in the signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> parse_i64(std::string_view text) noexcept;

using quorb_base::debug_quoted;

}  // namespace quorb_fits::internal
