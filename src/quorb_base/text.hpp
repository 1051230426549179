// Text helpers shared by every component: Unicode white-space trimming, ASCII case folding and
// the decimal number syntax of the file headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorb_base {

/// True for the code points with the Unicode White_Space property.
[[nodiscard]] constexpr bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// `s` without leading Unicode white space (UTF-8 text).
[[nodiscard]] std::string_view trim_unicode_white_space_start(std::string_view s) noexcept;
/// `s` without trailing Unicode white space (UTF-8 text).
[[nodiscard]] std::string_view trim_unicode_white_space_end(std::string_view s) noexcept;
/// `s` without leading and trailing Unicode white space (UTF-8 text).
[[nodiscard]] inline std::string_view trim_unicode_white_space(std::string_view s) noexcept {
  return trim_unicode_white_space_end(trim_unicode_white_space_start(s));
}

/// `c` with A-Z mapped to a-z; every other byte unchanged.
[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
/// `c` with a-z mapped to A-Z; every other byte unchanged.
[[nodiscard]] constexpr char ascii_upper(char c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
/// `s` with A-Z mapped to a-z.
[[nodiscard]] std::string to_ascii_lower(std::string_view s);
/// `s` with a-z mapped to A-Z.
[[nodiscard]] std::string to_ascii_upper(std::string_view s);
/// Equality ignoring the case of ASCII letters only.
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b) noexcept;
/// True when `text` begins with `prefix`, ignoring the case of ASCII letters only.
[[nodiscard]] inline bool starts_with_ascii_nocase(std::string_view text,
                                                   std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

/// Decimal float syntax of the FITS and XISF headers: optional sign, digits with an optional
/// point (one digit at least), optional exponent (E or e, optional sign, one digit at least); or
/// inf, infinity, nan in any letter case after the optional sign. Nothing else, no surrounding
/// blanks. The value is correctly rounded; magnitudes past the range give infinity, those below
/// it zero or a subnormal.
[[nodiscard]] std::optional<double> parse_f64(std::string_view text) noexcept;

}  // namespace quorb_base
