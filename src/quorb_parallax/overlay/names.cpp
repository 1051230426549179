// Name classes of catalogue identifiers.
#include "quorb_parallax/overlay/names.hpp"

#include "quorb_base/text.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb_parallax::overlay {
namespace {

using quorb_base::starts_with_ascii_nocase;

// Index past the white space starting at `i`.
std::size_t skip_white_space(std::string_view text, std::size_t i) {
  // Whole characters are decoded, so a multi-byte space such as U+00A0 is skipped as one unit. The
  // loop stops at the first non-white character without consuming it.
  while (i < text.size()) {
    const auto ch = quorb_base::decode_utf8(text, i);
    if (!is_white_space(ch.code)) break;
    i += ch.length;
  }
  return i;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trailing white space is dropped by remembering where the last non-white character ended while
// walking forward. For all-white text, start is the size and end equals start, so the result is
// empty.
std::string_view trim_white_space(std::string_view text) noexcept {
  const std::size_t start = skip_white_space(text, 0);
  std::size_t end = start;
  std::size_t i = start;
  while (i < text.size()) {
    const auto ch = quorb_base::decode_utf8(text, i);
    i += ch.length;
    if (!is_white_space(ch.code)) end = i;
  }
  return text.substr(start, end - start);
}

bool word(std::string_view text, std::string_view prefix) noexcept {
  if (!starts_with_ascii_nocase(text, prefix)) return false;
  // An exact match counts as a whole word. Otherwise the next character must be white space, so
  // "Abellx" fails for "Abell".
  if (text.size() == prefix.size()) return true;
  // Decoding at prefix.size() treats the prefix's byte length as a character boundary in text.
  return is_white_space(quorb_base::decode_utf8(text, prefix.size()).code);
}

bool numbered(std::string_view text, std::string_view prefix) noexcept {
  if (!starts_with_ascii_nocase(text, prefix)) return false;
  // White space between prefix and digit is optional, so "M31" and "M 31" both match. "Mel 111"
  // fails because 'e' is not a digit.
  const std::size_t i = skip_white_space(text, prefix.size());
  return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

bool sharpless(std::string_view text) noexcept {
  if (!starts_with_ascii_nocase(text, "sh")) return false;
  const std::size_t i = skip_white_space(text, 2);
  // Two bytes must remain after the skipped white space: '2', then a hyphen or a space. "Sh2155"
  // fails on the '1'.
  return i + 1 < text.size() && text[i] == '2' && (text[i + 1] == '-' || text[i + 1] == ' ');
}

}  // namespace quorb_parallax::overlay
