// Trimming, ASCII case folding and decimal parsing.
#include "quorb_base/text.hpp"

#include <charconv>

#include <locale.h>

#include <clocale>
#include <cstdlib>
#include <limits>

#include "quorb_base/utf8.hpp"

namespace quorb_base {
namespace {

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string_view trim_unicode_white_space_start(std::string_view s) noexcept {
  while (!s.empty()) {
    const Utf8Char c = decode_utf8_lenient(s, 0);
    if (!is_unicode_white_space(c.code)) break;
    s.remove_prefix(c.length);
  }
  return s;
}

std::string_view trim_unicode_white_space_end(std::string_view s) noexcept {
  while (!s.empty()) {
    // The last character starts at the nearest lead byte within four bytes of the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const Utf8Char c = decode_utf8_lenient(s, start);
    if (c.length != s.size() - start || !is_unicode_white_space(c.code)) break;
    s.remove_suffix(c.length);
  }
  return s;
}

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::optional<double> parse_f64(std::string_view text) noexcept {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  if (iequals_ascii(body, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }
  std::size_t i = 0, digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // The syntax is checked. from_chars gives the correctly rounded value without a copy; only
  // where the value leaves the range does strtod in the C locale (never the process locale,
  // whose decimal point may differ) give the infinity, subnormal or zero.
  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc() && end == body.data() + body.size()) return negative ? -value : value;
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  const std::string copy(text);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace quorb_base
