// Trimming of Unicode white space (the White_Space property) from UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorb_base {

/// True for the code points with the Unicode White_Space property.
[[nodiscard]] constexpr bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace detail {

// Decodes the well-formed UTF-8 sequence s[i, i + len); U+FFFD when it is not one.
constexpr char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t len) noexcept {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (len == 1) return b0 < 0x80 ? b0 : 0xFFFD;
  char32_t c = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (b & 0x3F);
  }
  return c;
}

constexpr std::size_t utf8_length(std::uint8_t lead) noexcept {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace detail

/// `s` without leading and trailing Unicode white space.
[[nodiscard]] constexpr std::string_view trim_unicode_white_space(std::string_view s) noexcept {
  while (!s.empty()) {
    const std::size_t len = detail::utf8_length(static_cast<std::uint8_t>(s[0]));
    if (len > s.size() || !is_unicode_white_space(detail::decode_utf8(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80)
      --start;
    const std::size_t len = s.size() - start;
    if (detail::utf8_length(static_cast<std::uint8_t>(s[start])) != len ||
        !is_unicode_white_space(detail::decode_utf8(s, start, len)))
      break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace quorb_base
