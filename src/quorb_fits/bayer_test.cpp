// Tests of the Bayer vocabulary and the row-band debayer.
#include "quorb_fits/bayer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quorb_base/test_support/fill.hpp"

namespace quorb_fits::bayer {
namespace {

// Surrounding white space, including a no-break space, is trimmed and case is ignored. Inner
// spaces, missing hyphens and extra letters are rejected. rows_swapped pairs index i with 3 − i.
TEST(BayerParse, Texts) {
  EXPECT_EQ(parse_bayer_pattern(" rggb "), BayerPattern::kRggb);
  EXPECT_EQ(parse_bayer_pattern("\u00A0GbRg\t"), BayerPattern::kGbrg);
  for (const char* bad : {"RGB", "RGGBB", "", "R G G B"}) {
    EXPECT_EQ(parse_bayer_pattern(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_row_order(" bottom-up"), RowOrder::kBottomUp);
  EXPECT_EQ(parse_row_order("TOP-DOWN"), RowOrder::kTopDown);
  EXPECT_EQ(parse_row_order("TOP DOWN"), std::nullopt);
  EXPECT_EQ(parse_row_order("TOPDOWN"), std::nullopt);
  EXPECT_EQ(rows_swapped(BayerPattern::kRggb), BayerPattern::kGbrg);
  EXPECT_EQ(rows_swapped(BayerPattern::kBggr), BayerPattern::kGrbg);
  EXPECT_EQ(name(BayerPattern::kGrbg), "GRBG");
}

// The output is prefilled with −1, so any sample the debayer failed to write would differ from an
// expected value.
std::vector<float> debayer(const std::vector<float>& cfa, std::size_t w, std::size_t h,
                           BayerPattern p, std::size_t xo = 0, std::size_t yo = 0) {
  std::vector<float> out(w * h * 3, -1.0f);
  debayer_rgb_f32_rows(cfa, w, h, p, xo, yo, 0, out);
  return out;
}

std::vector<float> random_cfa(std::size_t n) {
  return quorb_base::test_support::uniform_samples(n, 0.0f, 1000.0f, 3);
}

// An x offset of 1 shifts RGGB's columns into GRBG, a y offset of 1 swaps its rows into GBRG, and
// both give BGGR. Only parity counts, so offsets (2, 4) equal (0, 0).
TEST(Debayer, OffsetsAreRowAndColumnShifts) {
  const std::size_t w = 7, h = 6;
  const auto cfa = random_cfa(w * h);
  const auto rggb = [&](std::size_t xo, std::size_t yo) {
    return debayer(cfa, w, h, BayerPattern::kRggb, xo, yo);
  };
  EXPECT_EQ(rggb(1, 0), debayer(cfa, w, h, BayerPattern::kGrbg));
  EXPECT_EQ(rggb(0, 1), debayer(cfa, w, h, BayerPattern::kGbrg));
  EXPECT_EQ(rggb(1, 1), debayer(cfa, w, h, BayerPattern::kBggr));
  EXPECT_EQ(rggb(2, 4), rggb(0, 0));
}

// Samples are i², so every sum of different neighbours is distinct. In a 4 × 4 image, only (1..2,
// 1..2) are interior pixels that use the bilinear rules.
TEST(Debayer, InteriorAndEdgeValues) {
  const std::size_t w = 4, h = 4;
  std::vector<float> cfa(w * h);
  for (std::size_t i = 0; i < cfa.size(); ++i) cfa[i] = static_cast<float>(i * i);
  const auto out = debayer(cfa, w, h, BayerPattern::kRggb);
  const auto v = [&](std::size_t x, std::size_t y) { return static_cast<double>(cfa[y * w + x]); };
  const auto px = [&](std::size_t x, std::size_t y, int c) { return out[(y * w + x) * 3 + c]; };
  // (2, 2) is red: blue from the diagonals, green from the four orthogonal neighbours.
  EXPECT_EQ(px(2, 2, kRed), cfa[10]);
  EXPECT_EQ(px(2, 2, kBlue), static_cast<float>((v(1, 1) + v(3, 1) + v(1, 3) + v(3, 3)) * 0.25));
  EXPECT_EQ(px(2, 2, kGreen), static_cast<float>((v(2, 1) + v(1, 2) + v(3, 2) + v(2, 3)) * 0.25));
  // (1, 2) is green on a red row: red from left and right, blue from above and below.
  EXPECT_EQ(px(1, 2, kRed), static_cast<float>((v(0, 2) + v(2, 2)) * 0.5));
  EXPECT_EQ(px(1, 2, kBlue), static_cast<float>((v(1, 1) + v(1, 3)) * 0.5));
  // (2, 1) is green on a blue row: the other way round.
  EXPECT_EQ(px(2, 1, kBlue), static_cast<float>((v(1, 1) + v(3, 1)) * 0.5));
  EXPECT_EQ(px(2, 1, kRed), static_cast<float>((v(2, 0) + v(2, 2)) * 0.5));
  // Top-left red: green is the mean of (1, 0) and (0, 1); blue is (1, 1).
  EXPECT_EQ(px(0, 0, kGreen), static_cast<float>((v(1, 0) + v(0, 1)) / 2));
  EXPECT_EQ(px(0, 0, kBlue), cfa[5]);
  // The first and last columns are image edges on every row: (0, 2) red, (3, 1) blue.
  EXPECT_EQ(px(0, 2, kGreen), static_cast<float>((v(0, 1) + v(1, 2) + v(0, 3)) / 3));
  EXPECT_EQ(px(0, 2, kBlue), static_cast<float>((v(1, 1) + v(1, 3)) / 2));
  // The window of (3, 1) is x 2..3, y 0..2. It holds reds (2, 0) and (2, 2) and greens (3, 0), (2,
  // 1) and (3, 2).
  EXPECT_EQ(px(3, 1, kRed), static_cast<float>((v(2, 0) + v(2, 2)) / 2));
  EXPECT_EQ(px(3, 1, kGreen), static_cast<float>((v(3, 0) + v(2, 1) + v(3, 2)) / 3));
}

TEST(Debayer, TinyImagesAndNaN) {
  // A 1 × 1 RGGB image has only a red sample, so green and blue have no samples in the window and
  // come out as 0.
  EXPECT_EQ(debayer({5.0f}, 1, 1, BayerPattern::kRggb), (std::vector<float>{5.0f, 0.0f, 0.0f}));
  // In a single R G R row, pixel 0's window holds one red and one green (2.0) and no blue.
  const auto row = debayer({1.0f, 2.0f, 3.0f}, 3, 1, BayerPattern::kRggb);
  EXPECT_EQ(row[kBlue], 0.0f);
  EXPECT_EQ(row[kGreen], 2.0f);
  auto cfa = random_cfa(25);
  // The NaN spreads only to outputs that read (2, 2): red at its green neighbour (1, 2) and at its
  // diagonal blue (1, 1). Its own green comes from orthogonal neighbours, and the window of (0, 0)
  // does not reach it.
  cfa[12] = NAN;  // (2, 2), red
  const auto out = debayer(cfa, 5, 5, BayerPattern::kRggb);
  EXPECT_TRUE(std::isnan(out[12 * 3 + kRed]));
  EXPECT_FALSE(std::isnan(out[12 * 3 + kGreen]));
  EXPECT_TRUE(std::isnan(out[(2 * 5 + 1) * 3 + kRed]));  // green neighbour's red
  EXPECT_TRUE(std::isnan(out[(1 * 5 + 1) * 3 + kRed]));  // blue diagonal's red
  EXPECT_FALSE(std::isnan(out[(0 * 5 + 0) * 3 + kRed]));
}

// Each band reads rows just outside itself from cfa, so three-row bands must equal the matching
// slices of one whole-image call.
TEST(Debayer, BandsMatchTheWholeImage) {
  const std::size_t w = 9, h = 100;
  const auto cfa = random_cfa(w * h);
  const auto whole = debayer(cfa, w, h, BayerPattern::kGbrg, 1, 0);
  // The band at 97 ends on row 99, the bottom edge of a 100-row image.
  for (const std::size_t first : {0u, 5u, 97u}) {
    std::vector<float> band(3 * w * 3);
    debayer_rgb_f32_rows(cfa, w, h, BayerPattern::kGbrg, 1, 0, first, band);
    EXPECT_EQ(band, std::vector<float>(whole.begin() + first * w * 3,
                                       whole.begin() + (first + 3) * w * 3));
  }
}

// cfa holds 12 samples, a 4 × 3 image. 25 floats are not whole rows of 12. Two rows from row 2
// would need row 3. Width 5 makes the cfa check fail first, even though 24 floats are not whole
// rows of 15 either.
TEST(DebayerDeathTest, Preconditions) {
  const std::vector<float> cfa(12, 1.0f);
  std::vector<float> partial(3 * 4 * 2 + 1);
  EXPECT_DEATH(debayer_rgb_f32_rows(cfa, 4, 3, BayerPattern::kRggb, 0, 0, 0, partial),
               "output is not whole rows");
  std::vector<float> two_rows(3 * 4 * 2);
  EXPECT_DEATH(debayer_rgb_f32_rows(cfa, 4, 3, BayerPattern::kRggb, 0, 0, 2, two_rows),
               "output runs past the last row");
  EXPECT_DEATH(debayer_rgb_f32_rows(cfa, 5, 3, BayerPattern::kRggb, 0, 0, 0, two_rows), "cfa");
}

}  // namespace
}  // namespace quorb_fits::bayer
