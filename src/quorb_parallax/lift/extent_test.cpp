// Ring medians and re-centring on synthetic far fields.
#include "quorb_parallax/lift/extent.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quorb_parallax::lift {
namespace {

LightImage flat(std::uint64_t w, std::uint64_t h, float v) {
  return LightImage{std::vector<Rgb>(w * h, Rgb{v, v, v}), w, h};
}

void add(LightImage& image, std::uint64_t x, std::uint64_t y, float v) {
  image.pixels[y * image.width + x][0] += v;
}

TEST(RingMedian, InsideAndAtTheBorders) {
  LightImage image = flat(40, 30, 0.5F);
  // The median is of R + G + B; a bright pixel or two on the ring do not move it.
  add(image, 26, 15, 100.0F);
  EXPECT_EQ(ring_median(image, {20, 15, 3, 2, 0.3}, 2.0), 1.5F);
  // Half of a ring inside the image still has a median; a quarter has none.
  EXPECT_EQ(ring_median(image, {0, 15, 4, 4, 0}, 1.0), 1.5F);
  EXPECT_FALSE(ring_median(image, {0, 0, 4, 4, 0}, 1.0));
  EXPECT_FALSE(ring_median(image, {-100, 15, 4, 4, 0}, 1.0));
  // A tiny ellipse still takes 16 samples: a single bright pixel cannot be the median.
  add(image, 11, 10, 50.0F);
  EXPECT_EQ(ring_median(image, {10, 10, 0.2, 0.1, 0}, 1.0), 1.5F);
  // Of the 16 samples of a one-pixel ring, three land on each of the four axis pixels; three of
  // those lit make 9 of 16 bright, so the upper median is bright (8 samples would give 3 of 8).
  LightImage axes = flat(21, 21, 0.0F);
  add(axes, 11, 10, 1.0F);
  add(axes, 10, 11, 1.0F);
  add(axes, 9, 10, 1.0F);
  EXPECT_EQ(ring_median(axes, {10, 10, 1, 1, 0}, 1.0), 1.0F);
}

TEST(RingMedian, TakesUpTo2048Samples) {
  // A ring of radius 400 takes 2048 samples: light the pixels of the odd-numbered ones and more
  // than half of the samples read light (1024 would take only the even-numbered ones).
  LightImage image = flat(820, 820, 0.0F);
  constexpr int n = 2048;
  for (int i = 1; i < n; i += 2) {
    const double theta = static_cast<double>(i) / n * 2.0 * std::numbers::pi;
    const auto x = static_cast<std::uint64_t>(std::lround(410.0 + 400.0 * std::cos(theta)));
    const auto y = static_cast<std::uint64_t>(std::lround(410.0 + 400.0 * std::sin(theta)));
    image.pixels[y * 820 + x] = {1.0F, 0.0F, 0.0F};
  }
  EXPECT_EQ(ring_median(image, {410, 410, 400, 400, 0}, 1.0), 1.0F);
}

TEST(RingMedian, UpperMedianOfAnEvenCount) {
  // Left half 0, right half 1 (per channel): a ring centred on the boundary column keeps as many
  // points on each side, except the two on the axis; the value at index kept / 2 is taken.
  LightImage image = flat(41, 41, 0.0F);
  for (std::uint64_t y = 0; y < 41; ++y)
    for (std::uint64_t x = 21; x < 41; ++x) image.pixels[y * 41 + x] = {1, 1, 1};
  // Centred on x = 20.5: 31 of the 62 points round to column 21 or beyond.
  EXPECT_EQ(ring_median(image, {20.5, 20, 10, 10, 0}, 1.0), 3.0F);
  EXPECT_EQ(ring_median(image, {19.5, 20, 10, 10, 0}, 1.0), 0.0F);  // 29 of 62
}

TEST(Recentred, MovesOntoTheLight) {
  LightImage image = flat(60, 50, 0.1F);
  const double cx = 30.3;
  const double cy = 24.6;
  for (std::uint64_t y = 0; y < 50; ++y) {
    for (std::uint64_t x = 0; x < 60; ++x) {
      const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      add(image, x, y, static_cast<float>(20.0 * std::exp(-r2 / 8.0)));
    }
  }
  const auto moved = recentred(image, {29, 23.5, 4, 3, 0.4});
  ASSERT_TRUE(moved);
  EXPECT_NEAR(moved->x, cx, 0.15);
  EXPECT_NEAR(moved->y, cy, 0.15);
  EXPECT_EQ(moved->semi_major, 4);
  EXPECT_EQ(moved->semi_minor, 3);
  EXPECT_EQ(moved->angle, 0.4);
}

TEST(Recentred, FourPassesAtMost) {
  // A bar of light from x = 50 to the right along one row, an ellipse of half-axes 4 at its
  // left end: each pass takes the mean of the bar within 6 px, 53, 54.5, 55, 55.5 (moves of
  // 3, 1.5, 0.5 and 0.5 px: a move of exactly half a pixel does not stop), and the fourth pass
  // is the last one.
  LightImage image = flat(100, 40, 0.0F);
  for (std::uint64_t x = 50; x <= 75; ++x) add(image, x, 20, 1.0F);
  const auto moved = recentred(image, {50, 20, 4, 4, 0});
  ASSERT_TRUE(moved);
  EXPECT_DOUBLE_EQ(moved->x, 55.5);
  EXPECT_DOUBLE_EQ(moved->y, 20.0);
}

TEST(Recentred, DarkerPixelsWeighNothing) {
  // Sky 1.5 (the ring level), a brighter pixel 2 px to the right and a black one 2 px to the
  // left: only the brighter one weighs, so the centre moves onto it.
  LightImage image = flat(30, 20, 0.5F);
  add(image, 12, 10, 1.0F);
  image.pixels[10 * 30 + 8] = {0, 0, 0};
  const auto moved = recentred(image, {10, 10, 2, 2, 0});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->x, 12.0);
  EXPECT_EQ(moved->y, 10.0);
}

TEST(Recentred, TheSkyLevelComesFromThreeTimesTheEllipse) {
  // A bright ring 4-5.5 px around the centre of an ellipse of half-axes 2, and light 3 at the
  // centre and 1 beside it. The sky level is taken 6 px out, off the bright ring, so both weigh
  // and the centre moves a quarter pixel; taken on the bright ring, only the centre would weigh.
  LightImage image = flat(41, 41, 0.0F);
  for (std::uint64_t y = 0; y < 41; ++y) {
    for (std::uint64_t x = 0; x < 41; ++x) {
      const double r = std::hypot(static_cast<double>(x) - 20.0, static_cast<double>(y) - 20.0);
      if (r >= 4.0 && r <= 5.5) add(image, x, y, 1.0F);
    }
  }
  add(image, 20, 20, 3.0F);
  add(image, 21, 20, 1.0F);
  EXPECT_EQ(ring_median(image, {20, 20, 2, 2, 0}, 2.5), 1.0F);
  const auto moved = recentred(image, {20, 20, 2, 2, 0});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->x, 20.25);
  EXPECT_EQ(moved->y, 20.0);
}

TEST(Recentred, RunawayAndKeptCentres) {
  // A bright bar to the right drags a one-pixel ellipse more than 1.5 pixels away.
  LightImage image = flat(30, 20, 0.0F);
  for (std::uint64_t x = 11; x <= 16; ++x) add(image, x, 10, 10.0F);
  EXPECT_FALSE(recentred(image, {10, 10, 1, 1, 0}));
  // A lone bright pixel exactly 1.5 times the half-axis from the catalogued centre: the centre
  // may go that far.
  LightImage lone = flat(30, 20, 0.0F);
  add(lone, 13, 10, 1.0F);
  const auto edge = recentred(lone, {10, 10, 2, 2, 0});
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->x, 13.0);
  EXPECT_EQ(edge->y, 10.0);
  // No outer ring median at a corner: the catalogued centre stays.
  const auto corner = recentred(image, {0, 0, 2, 2, 0});
  ASSERT_TRUE(corner);
  EXPECT_EQ(corner->x, 0);
  EXPECT_EQ(corner->y, 0);
  // No light above the ring's level: the centre stays.
  const auto dark = recentred(flat(30, 20, 1.0F), {15, 10, 2, 2, 0});
  ASSERT_TRUE(dark);
  EXPECT_EQ(dark->x, 15);
}

}  // namespace
}  // namespace quorb_parallax::lift
