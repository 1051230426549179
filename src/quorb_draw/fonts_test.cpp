/*
 * Checks the parsed faces against the fixed numbers the layout code depends on, then pins the
 * measuring and drawing behaviour. Measuring is checked as pen travel: a scale of one at size
 * 2478, glyph 0's advance for characters a face lacks, and tracking only between characters.
 * Drawing is checked to leave coverage within [0, 1] and unchanged when the same text is drawn
 * twice, which holds because the mask keeps the maximum rather than a sum. One test traces where
 * the ink of a single glyph falls relative to the line top and the baseline.
 */
#include "quorb_draw/fonts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorb_draw {
namespace {

// Parses the faces once and shares them across all tests; the first test asserts separately that
// loading succeeds.
const Fonts& fonts() {
  static const Fonts f = *Fonts::load();
  return f;
}

TEST(Fonts, FacesHaveTheMetricsTheLayoutReliesOn) {
  ASSERT_TRUE(Fonts::load().has_value());
  for (Face face : {Face::kRegular, Face::kSemibold}) {
    EXPECT_EQ(fonts().glyph_count(face), 445u);
    EXPECT_EQ(fonts().units_per_em(face), 2048u);
    EXPECT_EQ(fonts().ascender(face), 1984);
    EXPECT_EQ(fonts().descender(face), -494);
    // Glyph 0's advance of 1344 units is the width the measure test expects for characters with no
    // glyph.
    EXPECT_EQ(fonts().advance(face, 0), 1344);
    EXPECT_EQ(fonts().kerning(face, fonts().glyph(face, U'A'), fonts().glyph(face, U'V')), 0);
  }
}

TEST(Fonts, BothFacesMapTheSameCharacterSet) {
  // Each range is inclusive at both ends; their sizes (95 + 13 + 155 + 54 + 17 + 39 + 24 + 2 + 4 +
  // 1) add up to the 404 counted below.
  const char32_t ranges[][2] = {
      {0x20, 0x7E},   {0xA0, 0xAC},     {0xAE, 0x148},    {0x14A, 0x17F},   {0x391, 0x3A1},
      {0x3A3, 0x3C9}, {0x2010, 0x2027}, {0x2032, 0x2033}, {0x2190, 0x2193}, {0x2212, 0x2212}};
  int mapped = 0;
  for (const auto& r : ranges) {
    for (char32_t c = r[0]; c <= r[1]; ++c) {
      EXPECT_NE(fonts().glyph(Face::kRegular, c), 0u) << static_cast<unsigned>(c);
      EXPECT_NE(fonts().glyph(Face::kSemibold, c), 0u) << static_cast<unsigned>(c);
      ++mapped;
    }
  }
  EXPECT_EQ(mapped, 404);
  // The first three values sit in the gaps between the ranges above, so the ranges must be exact
  // at their ends.
  for (char32_t c : {char32_t{0xAD}, char32_t{0x149}, char32_t{0x3A2}, char32_t{0x410},
                     char32_t{0x2028}, char32_t{0x4E00}}) {
    EXPECT_EQ(fonts().glyph(Face::kRegular, c), 0u) << static_cast<unsigned>(c);
  }
}

TEST(Fonts, MeasureIsPenTravel) {
  EXPECT_EQ(fonts().measure(Face::kRegular, "", 30.0, 2.0), 0.0);
  // One character at size 2478 is its advance in font units.
  const std::uint32_t g = fonts().glyph(Face::kRegular, U'M');
  // At size 2478, font_scale returns exactly 1, so pen travel equals the raw advance in font
  // units.
  EXPECT_DOUBLE_EQ(fonts().measure(Face::kRegular, "M", 2478.0, 0.0),
                   static_cast<double>(fonts().advance(Face::kRegular, g)));
  // Missing characters take glyph 0's advance, tracking goes between characters only.
  const double s = font_scale(24.0);
  EXPECT_DOUBLE_EQ(fonts().measure(Face::kRegular, "\xe4\xb8\x80\xe4\xb8\x80", 24.0, 3.0),
                   1344.0 * s + 3.0 + 1344.0 * s);
  // Semibold advances differ from regular ones.
  EXPECT_NE(fonts().measure(Face::kRegular, "Orion", 24.0, 0.0),
            fonts().measure(Face::kSemibold, "Orion", 24.0, 0.0));
}

double sum(const Mask& m) {
  double t = 0;
  for (float v : m.data) t += v;
  return t;
}

// Redrawing identical text must leave identical samples, because raise keeps the maximum; text
// placed far outside is discarded by raise's bounds check.
TEST(Fonts, DrawTextAddsCoverageAsAMaximum) {
  Mask m = Mask::zeros(0, 0, 120, 40);
  fonts().draw_text(m, Face::kRegular, "", 24.0, 0.0, 5.0, 5.0);
  EXPECT_EQ(sum(m), 0.0);
  fonts().draw_text(m, Face::kRegular, "\xe4\xb8\x80", 24.0, 0.0, 5.0, 5.0);
  EXPECT_EQ(sum(m), 0.0);
  fonts().draw_text(m, Face::kRegular, "M31 \xc2\xb7 Andromeda", 16.0, 0.0, 2.5, 3.25);
  const Mask once = m;
  EXPECT_GT(sum(m), 20.0);
  for (float v : m.data) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
  fonts().draw_text(m, Face::kRegular, "M31 \xc2\xb7 Andromeda", 16.0, 0.0, 2.5, 3.25);
  EXPECT_EQ(m.data, once.data);
  // Entirely outside the mask: unchanged.
  fonts().draw_text(m, Face::kSemibold, "far away", 16.0, 0.0, 500.0, 500.0);
  EXPECT_EQ(m.data, once.data);
}

TEST(Fonts, GlyphInkSitsBetweenTheLineTopAndTheDescender) {
  // "H" at size 2478/50 (scale 1/50 px per unit): cap height 1490 units lies above the baseline
  // at y + 1984/50; nothing is drawn below the baseline.
  const double size = 2478.0 / 50.0;
  Mask m = Mask::zeros(0, 0, 80, 80);
  fonts().draw_text(m, Face::kRegular, "H", size, 0.0, 10.0, 10.0);
  const double baseline = 10.0 + 1984.0 / 50.0;
  int first_row = -1, last_row = -1;
  for (std::size_t r = 0; r < m.height; ++r) {
    for (std::size_t c = 0; c < m.width; ++c) {
      if (m.data[r * m.width + c] > 0.0f) {
        if (first_row < 0) first_row = static_cast<int>(r);
        last_row = static_cast<int>(r);
      }
    }
  }
  EXPECT_EQ(last_row, static_cast<int>(baseline));  // the row holding the baseline
  EXPECT_GT(first_row, 10);
  EXPECT_LT(first_row, static_cast<int>(baseline) - 25);
}

}  // namespace
}  // namespace quorb_draw
