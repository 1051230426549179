// Characters of the caller's label texts that the labels' typeface cannot draw, and the warning
// that names them.
#pragma once

#include <string>
#include <vector>

#include "quorb_draw/fonts.hpp"

namespace quorb_parallax::overlay {

/// The distinct characters of `texts` (in order of first appearance) that are neither white
/// space nor control characters and that the regular face has no glyph for.
[[nodiscard]] std::vector<char32_t> missing_glyphs(const quorb_draw::Fonts& fonts,
                                                   const std::vector<std::string>& texts);

/// "the labels' typeface (Inter, Latin and Greek letters) has no "x", "y"; they are left blank"
[[nodiscard]] std::string missing_glyphs_warning(const std::vector<char32_t>& missing);

}  // namespace quorb_parallax::overlay
