#include "quorb_stacking/cosmetic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_stacking::cosmetic {
namespace {

using quorb_fits::BayerPattern;

quorb_raster::LinearImage flat(std::size_t w, std::size_t h, std::size_t c, float v) {
  return *quorb_raster::LinearImage::create(w, h, c, std::vector<float>(w * h * c, v));
}

TEST(Impulses, Refusals) {
  auto i = flat(8, 8, 1, 1);
  for (float bad : {0.0f, -1.0f, INFINITY, NAN}) {
    EXPECT_ERROR(suppress_impulses(i, std::nullopt, {bad, 3}),
                 "calibration error: impulse filter sigmas must be positive finite numbers");
    EXPECT_ERROR(suppress_impulses(i, std::nullopt, {3, bad}),
                 "calibration error: impulse filter sigmas must be positive finite numbers");
  }
  auto rgb = flat(8, 8, 3, 1);
  EXPECT_ERROR(suppress_impulses(rgb, BayerPattern::kRggb, {3, 3}),
               "calibration error: a CFA impulse filter needs a one-channel image");
  EXPECT_ERROR(suppress_impulses(rgb, BayerPattern::kRggb, {0, 3}),
               "calibration error: impulse filter sigmas must be positive finite numbers");
  rgb.samples()[(4 * 8 + 4) * 3 + 1] = 1000;
  EXPECT_EQ(*suppress_impulses(rgb, std::nullopt, {3, 3}), 1u);
  EXPECT_EQ(rgb.samples()[(4 * 8 + 4) * 3 + 1], 1.0f);
}

TEST(Impulses, SmallImagesUntouched) {
  auto bayer = flat(4, 10, 1, 1);
  bayer.samples()[22] = 1000;
  EXPECT_EQ(*suppress_impulses(bayer, BayerPattern::kRggb, {3, 3}), 0u);
  EXPECT_EQ(bayer.samples()[22], 1000.0f);
  auto plain = flat(10, 2, 1, 1);
  EXPECT_EQ(*suppress_impulses(plain, std::nullopt, {3, 3}), 0u);
  auto three = flat(3, 3, 1, 100);
  three.samples()[4] = 10000;  // centre: eight neighbours
  three.samples()[1] = -500;   // edge: five neighbours, tested
  EXPECT_EQ(*suppress_impulses(three, std::nullopt, {3, 3}), 2u);
  EXPECT_EQ(three.samples()[4], 100.0f);
  EXPECT_EQ(three.samples()[1], 100.0f);
  auto four = flat(3, 3, 1, 100);
  four.samples()[1] = -500;  // edge: five neighbours, one of them NaN, so four usable: kept
  four.samples()[5] = NAN;
  EXPECT_EQ(*suppress_impulses(four, std::nullopt, {3, 3}), 0u);
  EXPECT_EQ(four.samples()[1], -500.0f);
  auto corner = flat(3, 3, 1, 100);
  corner.samples()[0] = 10000;  // three neighbours: never replaced
  EXPECT_EQ(*suppress_impulses(corner, std::nullopt, {3, 3}), 0u);
}

TEST(Impulses, HotPixelAndNeighbours) {
  auto i = flat(9, 9, 1, 100);
  i.samples()[40] = 10000;
  i.samples()[10] = NAN;
  EXPECT_EQ(*suppress_impulses(i, std::nullopt, {3, 3}), 1u);
  for (std::size_t k = 0; k < 81; ++k)
    if (k != 10) {
      EXPECT_EQ(i.samples()[k], 100.0f) << k;
    }
  EXPECT_TRUE(std::isnan(i.samples()[10]));
  // Infinite neighbours are skipped like NaN ones: with one of its eight neighbours infinite and
  // three NaN the centre has four usable values, too few, and stays.
  auto inf = flat(9, 9, 1, 100);
  inf.samples()[40] = 10000;
  inf.samples()[31] = INFINITY;
  for (const std::size_t k : {39u, 41u, 49u}) inf.samples()[k] = NAN;
  EXPECT_EQ(*suppress_impulses(inf, std::nullopt, {3, 3}), 0u);
  EXPECT_EQ(inf.samples()[40], 10000.0f);
}

TEST(Impulses, BayerComparesSameColour) {
  // Red pixels at even (x, y) hold 1000, the others 10: no sample is an impulse of its colour.
  auto i = flat(10, 10, 1, 10);
  for (std::size_t y = 0; y < 10; y += 2)
    for (std::size_t x = 0; x < 10; x += 2) i.samples()[y * 10 + x] = 1000;
  EXPECT_EQ(*suppress_impulses(i, BayerPattern::kRggb, {3, 3}), 0u);
  // Without the pattern the red samples stand out against their green neighbours.
  EXPECT_GT(*suppress_impulses(i, std::nullopt, {3, 3}), 0u);
}

TEST(Impulses, StrictThreshold) {
  // Neighbours -1 and 1 around the centre: median 0, deviations all 1, sigma 1.4826.
  const float sigma = 1.4826f;
  std::vector<float> s{-1, -1, -1, -1, 2 * sigma, 1, 1, 1, 1};
  auto i = *quorb_raster::LinearImage::create(3, 3, 1, s);
  ASSERT_TRUE(suppress_impulses(i, std::nullopt, {2, 2}));
  EXPECT_EQ(i.samples()[4], 2 * sigma);
  s[4] = std::nextafter(2 * sigma, 100.0f);
  auto j = *quorb_raster::LinearImage::create(3, 3, 1, s);
  ASSERT_TRUE(suppress_impulses(j, std::nullopt, {2, 2}));
  EXPECT_EQ(j.samples()[4], 0.0f);
  // Each side has its own limit: 2 sigma below the median passes a high limit of 1 sigma and
  // fails a low one, 2 sigma above the other way round.
  struct Case {
    float centre, low, high, after;
  } cases[] = {
      {-2 * sigma, 100, 1, -2 * sigma},
      {-2 * sigma, 1, 100, 0},
      {2 * sigma, 1, 100, 2 * sigma},
      {2 * sigma, 100, 1, 0},
  };
  for (const Case& c : cases) {
    s[4] = c.centre;
    auto k = *quorb_raster::LinearImage::create(3, 3, 1, s);
    ASSERT_TRUE(suppress_impulses(k, std::nullopt, {c.low, c.high}));
    EXPECT_EQ(k.samples()[4], c.after) << c.centre << " " << c.low << " " << c.high;
  }
  // Deviations of 0 give sigma 2^-126, not 0: a subnormal step above the median stays.
  std::vector<float> zeros(9, 0.0f);
  zeros[4] = std::numeric_limits<float>::denorm_min();
  auto z = *quorb_raster::LinearImage::create(3, 3, 1, zeros);
  ASSERT_TRUE(suppress_impulses(z, std::nullopt, {3, 3}));
  EXPECT_EQ(z.samples()[4], std::numeric_limits<float>::denorm_min());
}

}  // namespace
}  // namespace quorb_stacking::cosmetic
