/*
 * Tests of frame_noise and measure_reference_noise on seeded Gaussian images around 500. They
 * cover the 1024-difference threshold per direction, recovery of a known σ, zero noise on a linear
 * ramp and small images, and the row stride that leaves some rows unread.
 */
#include "quorb_stacking/noise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace quorb_stacking::noise {
namespace {

using quorb_raster::LinearImage;

// Reproducible for a given seed; create's result is dereferenced without a check.
LinearImage gaussian(std::size_t w, std::size_t h, std::size_t c, unsigned seed, float sigma) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(500.0F, sigma);
  std::vector<float> px(w * h * c);
  for (auto& v : px) v = n(rng);
  return *LinearImage::create(w, h, c, std::move(px));
}

TEST(FrameNoise, MinimumDifferenceCounts) {
  // Interior centres: 34 − 2 = 32 columns by 32 rows, exactly 1024 in each direction.
  EXPECT_TRUE(frame_noise(gaussian(34, 34, 1, 1, 1.0F)));   // 32 × 32 = 1024
  EXPECT_FALSE(frame_noise(gaussian(33, 34, 1, 1, 1.0F)));  // 31 × 32 = 992
  // Width 2 is below the 3-pixel minimum.
  EXPECT_FALSE(frame_noise(gaussian(2, 900, 1, 1, 1.0F)));
  // One NaN removes the differences that touch it: 1024 − 3 horizontal ones remain.
  LinearImage holed = gaussian(34, 34, 1, 1, 1.0F);
  // The NaN at (5, 5) removes its own horizontal difference and those of (4, 5) and (6, 5), which
  // leaves 1021, below 1024.
  holed.samples()[34 * 5 + 5] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(frame_noise(holed));
}

TEST(FrameNoise, GaussianFlatAndGraded) {
  const auto n = frame_noise(gaussian(400, 300, 3, 2, 1.0F));
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size(), 3U);
  for (const float v : *n) EXPECT_NEAR(v, 1.0F, 0.05F);
  std::vector<float> graded(64 * 64);
  for (std::size_t i = 0; i < graded.size(); ++i) graded[i] = static_cast<float>(i % 64) * 2.0F;
  const auto flat = *LinearImage::create(64, 64, 1, graded);
  // Samples rise by 2 per column and are constant down a column, so every second difference is 0
  // and σ is 0.
  EXPECT_EQ(*frame_noise(flat), std::vector<float>{0.0F});
  EXPECT_EQ(measure_reference_noise(flat).error().message(),
            "stacking error: frame weighting needs a reference frame whose noise can be measured");
  // A 10 × 10 image has only 8 × 8 = 64 differences per direction.
  EXPECT_EQ(measure_reference_noise(gaussian(10, 10, 1, 1, 1.0F)).error().message(),
            "stacking error: frame weighting needs a reference frame whose noise can be measured");
  EXPECT_TRUE(measure_reference_noise(gaussian(64, 64, 1, 3, 2.0F)));
}

TEST(FrameNoise, RowStepReadsAtMost512Rows) {
  // 1026 rows: step 2, centre rows 1, 3, …, 1023, so row 1025 is never read; row 1023 is.
  LinearImage img = gaussian(40, 1026, 1, 4, 1.0F);
  const float v = (*frame_noise(img))[0];
  auto s = img.samples();
  std::mt19937 rng(1);
  std::normal_distribution<float> big(0.0F, 1000.0F);
  // Row 1025 is never a centre, and it is not a neighbour of the last centre row 1023 either,
  // whose neighbours are rows 1022 and 1024.
  for (std::size_t x = 0; x < 40; ++x) s[1025 * 40 + x] += big(rng);
  EXPECT_EQ((*frame_noise(img))[0], v);
  // Adding noise to every centre row that is read raises σ far above 1.
  for (std::size_t y = 1; y < 1024; y += 2)
    for (std::size_t x = 0; x < 40; ++x) s[y * 40 + x] += big(rng);
  EXPECT_GT((*frame_noise(img))[0], 100.0F);
}

}  // namespace
}  // namespace quorb_stacking::noise
