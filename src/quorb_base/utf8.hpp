// UTF-8: validation, decoding one character at a time, lossy conversion and encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorb_base {

/// Length of the well-formed UTF-8 sequence starting at `s[i]` (1 to 4), or the length of its
/// maximal ill-formed subpart negated (at least -1), which is what the Unicode recommendation
/// replaces by one U+FFFD. Overlong forms, surrogates and code points past U+10FFFF are
/// ill-formed. `i` must be inside `s`.
[[nodiscard]] constexpr std::ptrdiff_t utf8_sequence_length(std::string_view s,
                                                            std::size_t i) noexcept {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  std::size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
  }
  return k == len ? static_cast<std::ptrdiff_t>(len) : -static_cast<std::ptrdiff_t>(k);
}

/// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past
/// U+10FFFF).
[[nodiscard]] constexpr bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const std::ptrdiff_t n = utf8_sequence_length(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

/// One decoded character: its code point and the number of bytes it took.
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 1;
};

/// The character at `s[i]` of well-formed UTF-8; an ill-formed sequence decodes as U+FFFD
/// spanning its maximal ill-formed subpart. `i` must be inside `s`.
[[nodiscard]] constexpr Utf8Char decode_utf8(std::string_view s, std::size_t i) noexcept {
  const std::ptrdiff_t n = utf8_sequence_length(s, i);
  if (n < 0) return {0xFFFD, static_cast<std::size_t>(-n)};
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<std::uint8_t>(s[k]));
  };
  switch (n) {
    case 1:
      return {b(i), 1};
    case 2:
      return {((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F), 2};
    case 3:
      return {((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F), 3};
    default:
      return {((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                  (b(i + 3) & 0x3F),
              4};
  }
}

/// The character at `s[i]` read by its lead byte alone, for text that may carry surrogates
/// passed through from elsewhere: the length comes from the lead byte (1 when the sequence would
/// run past the end), the bits are taken as they stand (so a surrogate or an overlong form gives
/// its value), and U+FFFD stands for a stray byte or a missing continuation byte.
[[nodiscard]] constexpr Utf8Char decode_utf8_lenient(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  std::size_t len = 1;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
  }
  if (len > s.size() - i) len = 1;
  if (len == 1) return {b0 < 0x80 ? char32_t{b0} : char32_t{0xFFFD}, 1};
  char32_t c = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, len};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

/// `s` with every ill-formed sequence (its maximal subpart) replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view s);

/// Appends the UTF-8 form of the code point `c` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t c);

}  // namespace quorb_base
