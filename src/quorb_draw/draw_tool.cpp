// Test-only command-line tool over the text drawing, for the FreeType and fonttools oracle tests:
//   quorb_draw_tool measure FACE SIZE TRACKING TEXT      pen travel in pixels, full precision
//   quorb_draw_tool text FACE SIZE TRACKING X Y W H TEXT OUT
//                                                         coverage of TEXT drawn at (X, Y) into
//                                                         a W x H mask at (0, 0), raw f32 to OUT
//   quorb_draw_tool missing FACE TEXT                    code points the face has no glyph for
// FACE is "regular" or "semibold".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "quorb_base/utf8.hpp"
#include "quorb_draw/fonts.hpp"

namespace {

using quorb_draw::Face;

int usage() {
  std::fputs("usage: quorb_draw_tool measure|text|missing ...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string_view cmd = argv[1];
  const Face face = std::string_view(argv[2]) == "semibold" ? Face::kSemibold : Face::kRegular;
  const auto fonts = quorb_draw::Fonts::load();
  if (!fonts) {
    std::fputs("the typefaces do not parse\n", stderr);
    return 1;
  }
  if (cmd == "measure" && argc == 6) {
    std::printf("%.17g\n", fonts->measure(face, argv[5], std::atof(argv[3]), std::atof(argv[4])));
    return 0;
  }
  if (cmd == "text" && argc == 11) {
    const std::size_t w = std::strtoul(argv[7], nullptr, 10);
    const std::size_t h = std::strtoul(argv[8], nullptr, 10);
    if (w == 0 || h == 0 || w > 8192 || h > 8192) return usage();
    quorb_draw::Mask mask = quorb_draw::Mask::zeros(0, 0, w, h);
    fonts->draw_text(mask, face, argv[9], std::atof(argv[3]), std::atof(argv[4]),
                     std::atof(argv[5]), std::atof(argv[6]));
    std::ofstream out(argv[10], std::ios::binary);
    out.write(reinterpret_cast<const char*>(mask.data.data()),
              static_cast<std::streamsize>(mask.data.size() * sizeof(float)));
    return out ? 0 : 1;
  }
  if (cmd == "missing" && argc == 4) {
    const std::string_view text = argv[3];
    for (std::size_t i = 0; i < text.size();) {
      const auto ch = quorb_base::decode_utf8(text, i);
      if (fonts->glyph(face, ch.code) == 0) std::printf("%u\n", static_cast<unsigned>(ch.code));
      i += ch.length;
    }
    return 0;
  }
  return usage();
}
