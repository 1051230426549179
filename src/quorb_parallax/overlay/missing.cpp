// Characters the labels' typeface cannot draw.
#include "quorb_parallax/overlay/missing.hpp"

#include <algorithm>

#include "quorb_base/utf8.hpp"
#include "quorb_parallax/overlay/names.hpp"

namespace quorb_parallax::overlay {
namespace {

// C0 controls below space, and DEL through the C1 range, count as control characters. They are
// skipped rather than reported as missing.
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::vector<char32_t> missing_glyphs(const quorb_draw::Fonts& fonts,
                                     const std::vector<std::string>& texts) {
  std::vector<char32_t> out;
  for (const std::string& text : texts) {
    for (std::size_t i = 0; i < text.size();) {
      // decode_utf8 reads one character at byte i and reports its byte length, which is what
      // advances the loop.
      const auto ch = quorb_base::decode_utf8(text, i);
      i += ch.length;
      if (is_white_space(ch.code) || is_control(ch.code)) continue;
      // A glyph index of zero means the regular face lacks the character. Only the regular face is
      // consulted.
      if (fonts.glyph(quorb_draw::Face::kRegular, ch.code) != 0) continue;
      // A linear search keeps each character once, in order of first appearance. Its cost is
      // quadratic in the number of distinct missing characters.
      if (std::find(out.begin(), out.end(), ch.code) == out.end()) out.push_back(ch.code);
    }
  }
  return out;
}

// Each character is quoted and the quoted characters are joined with commas. An empty list still
// yields the whole sentence, with nothing named.
std::string missing_glyphs_warning(const std::vector<char32_t>& missing) {
  std::string list;
  for (const char32_t c : missing) {
    if (!list.empty()) list += ", ";
    list += '"';
    quorb_base::append_utf8(list, c);
    list += '"';
  }
  return "the labels' typeface (Inter, Latin and Greek letters) has no " + list +
         "; they are left blank";
}

}  // namespace quorb_parallax::overlay
