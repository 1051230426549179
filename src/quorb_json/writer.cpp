// The JSON writer and its number forms (the library form is nlohmann-json's own).
#include "quorb_json/writer.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

namespace quorb_json {
namespace {

// Shortest round-trip digits and the decimal exponent of the leading digit.
template <typename F>
std::string format_float(F v, int min_exp, int max_exp) {
  // A NaN or an infinity has no JSON number, so it is written as the literal null.
  if (!std::isfinite(v)) return "null";
  // Zero is spelled directly so that the sign of -0.0 survives, read through signbit because -0.0
  // == 0.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // With a format and no precision, to_chars writes the shortest digits that read back to the same
  // value of type F. For example, 2.25e20 becomes "2.25e+20".
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  bool negative = false;
  // Keeps the digits without the point and notes the sign. For example, "-1.25e+02" gives digits
  // "125", negative.
  for (char c : sci.substr(0, e_at)) {
    if (c == '-') negative = true;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  int exp = 0;
  const auto exp_text = sci.substr(e_at + 1);
  // A leading '+' is skipped because from_chars does not accept one.
  std::from_chars(exp_text.data() + (exp_text[0] == '+' ? 1 : 0), exp_text.data() + exp_text.size(),
                  exp);
  std::string out = negative ? "-" : "";
  // Plain form. For example, 3600.0 gives "3.6e+03", so digits "36" and exp 3 make whole 4, and
  // the digits are padded to "3600" plus ".0".
  if (exp >= min_exp && exp <= max_exp) {
    if (exp >= 0) {
      const auto whole = static_cast<std::size_t>(exp) + 1;
      if (digits.size() <= whole) {
        out += digits + std::string(whole - digits.size(), '0') + ".0";
      } else {
        // For example, 2.5 gives digits "25" and exp 0, so the text splits after one whole digit
        // into "2.5".
        out += digits.substr(0, whole) + "." + digits.substr(whole);
      }
    } else {
      // For example, 0.001234 gives "1.234e-03", so exp -3 puts two zeros after "0." and then
      // "1234".
      out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    }
    return out;
  }
  // Exponent form, with the exponent left unpadded. For example, 1.5e-7 gives "1.5e-7" where
  // to_chars wrote "e-07".
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

}  // namespace

// The exponent is that of the leading digit, so -5..15 makes the plain range 1e-5 <= |x| < 1e16.
std::string format_f64(double v) {
  return format_float(v, -5, 15);
}
// Float digits are the shortest for float, so 0.1F gives "0.1" and not the digits of its double
// value.
std::string format_f32(float v) {
  return format_float(v, -6, 12);
}
std::string format_f64_library(double v) {
  // The library's digits are not always the shortest (1e16 range), so the library writes them.
  return nlohmann::json(v).dump();
}

// Only '"', '\\' and bytes below 0x20 are escaped; other bytes, UTF-8 and '/' included, are copied
// as they are. The byte is made unsigned so that bytes of 0x80 and above are not read as negative
// and sent down the control branch.
void append_quoted(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// A new container is a value in its parent, so it takes that parent's comma before it gets its own
// empty entry on the stack.
void Writer::open(char c) {
  before_value();
  out_.push_back(c);
  filled_.push_back(false);
}

// Only the stack entry is dropped, so an empty container comes out as "{}" or "[]".
void Writer::close(char c) {
  filled_.pop_back();
  out_.push_back(c);
}

// A value right after a key takes no comma, since key already placed it. A top-level value takes
// none either. Inside a container, every element except the first is preceded by a comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (filled_.empty()) return;
  if (filled_.back()) out_.push_back(',');
  filled_.back() = true;
}

// Key places the member's comma itself and sets after_key_, so the value that follows does not
// place a second one.
void Writer::key(std::string_view name) {
  if (!filled_.empty()) {
    if (filled_.back()) out_.push_back(',');
    filled_.back() = true;
  }
  append_quoted(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}
void Writer::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void Writer::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}
// This uses the shortest form, not the library form of format_f64_library.
void Writer::f64(double v) {
  before_value();
  out_ += format_f64(v);
}
void Writer::f32(float v) {
  before_value();
  out_ += format_f32(v);
}
void Writer::string(std::string_view v) {
  before_value();
  append_quoted(out_, v);
}

}  // namespace quorb_json
