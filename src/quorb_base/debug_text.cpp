// Quoted message texts.
#include "quorb_base/debug_text.hpp"

#include <cstdio>

#include "quorb_base/utf8.hpp"

namespace quorb_base {
namespace {

// Code points shown as escapes: controls and the invisible format and separator characters.
bool printable(char32_t c) noexcept {
  // Rejects the C0 and C1 control ranges, scattered invisible formatting and separator code
  // points, the tag block, surrogates, and anything above 0x10FFFF. Every other code point is
  // copied as it stands.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD || c == 0x034F || c == 0x061C || c == 0x180E) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F))
    return false;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE0FFF)) return false;
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
  return true;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [c, len] = decode_utf8_lenient(text, i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (printable(c)) {
          out.append(text.substr(i, len));
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        }
    }
    i += len;
  }
  return out + "\"";
}

}  // namespace quorb_base
