// Shortest round-trip float text, laid out positionally or in the debug form.
#include "quorb_base/float_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quorb_base {
namespace {

// Shortest round-trip digits and the decimal exponent of the first digit: value = 0.d1d2... *
// 10^(exp+1).
struct Digits {
  bool negative = false;
  std::string digits;
  int exponent = 0;  // value = d1.d2d3... * 10^exponent
};

// to_chars in scientific form with no precision gives the shortest digits that read back to v:
// 83.8221 becomes "8.38221e+01", giving digits "838221" and exponent 1, and -0.0 becomes "-0e+00",
// negative with digits "0".
template <typename F>
Digits shortest_digits(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  auto e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  // atoi accepts the exponent's sign, so "e-07" gives -7 and "e+01" gives 1.
  d.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Places the point from the exponent: 5e-7 (digits "5", exponent -7) gets six zeros after "0.";
// 65535 (exponent 4, five digits) needs no padding zeros; 83.8221 splits after exponent+1 = 2
// digits into "83.8221".
std::string positional(const Digits& d, bool keep_point_zero) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // Zero is caught first so that its sign survives, giving "-0" or "-0.0".
  if (d.digits == "0") {
    out += keep_point_zero ? "0.0" : "0";
    return out;
  }
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (d.exponent + 1 >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
    if (keep_point_zero) out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
  }
  return out;
}

template <typename F>
std::string special(F v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

template <typename F>
std::string display(F v) {
  if (!std::isfinite(v)) return special(v);
  return positional(shortest_digits(v), false);
}

template <typename F>
std::string debug(F v) {
  if (!std::isfinite(v)) return special(v);
  const F a = std::fabs(v);
  Digits d = shortest_digits(v);
  // Zero and magnitudes in [1e-4, 1e16) stay positional; others become d.ddd followed by 'e' and
  // the bare exponent, so 1.5e-7 gives digits "15", exponent -7 and "1.5e-7".
  if (a == F{0} || (a >= F(1e-4) && a < F(1e16))) return positional(d, true);
  std::string out = d.negative ? "-" : "";
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.exponent);
  return out;
}

}  // namespace

std::string format_float(double v) {
  return display(v);
}
std::string format_float(float v) {
  return display(v);
}
std::string format_float_debug(double v) {
  return debug(v);
}
std::string format_float_debug(float v) {
  return debug(v);
}

std::string format_fixed(double v, int decimals, bool plus) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : (plus ? "+inf" : "inf");
  const char* const form = plus ? "%+.*f" : "%.*f";
  // A null buffer of size 0 makes snprintf return only the length; the second call writes those n
  // characters plus its terminator into out.size()+1 bytes.
  const int n = std::snprintf(nullptr, 0, form, decimals, v);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, form, decimals, v);
  return out;
}

std::string format_scientific(double v, int decimals) {
  if (!std::isfinite(v)) return special(v);
  const int n = std::snprintf(nullptr, 0, "%.*E", decimals, v);
  std::string s(static_cast<std::size_t>(n), '\0');
  std::snprintf(s.data(), s.size() + 1, "%.*E", decimals, v);
  // s ends in E, a sign and at least two exponent digits.
  const std::size_t e = s.find('E');
  // printf writes, for example, "-1.230000000000E-04"; the mantissa and E are kept, then only a
  // minus sign, then the exponent digits with leading zeros skipped.
  std::string out = s.substr(0, e + 1);
  if (s[e + 1] == '-') out += '-';
  std::size_t i = e + 2;
  while (i + 1 < s.size() && s[i] == '0') ++i;
  return out + s.substr(i);
}

}  // namespace quorb_base
