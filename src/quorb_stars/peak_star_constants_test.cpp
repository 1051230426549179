// Fields built so that one constant of the peak star finder decides the outcome: the noise
// factor of the threshold, the radius of the background ring and the number of centroid passes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quorb_stars/peak_star_detection.hpp"

namespace quorb_stars::peak_star_detection {
namespace {

// Columns repeating -3, 1, 5 smooth to exactly 0, 1, 2: the sampled median is 1 and the MAD is
// 1, so the threshold is 1 + 1.4826 * 5 = 8.413. A single-pixel spike of amplitude a on a column
// whose smoothed value is 0 has a smoothed peak of exactly a / 4.
TEST(PeakStarConstants, ThresholdIsFiveRobustSigmasAboveTheMedian) {
  struct Case {
    float peak;  // smoothed peak of the spike
    bool found;
  } cases[] = {
      {8.0f, false},  // below 8.413; a factor of 4.7 or less would admit it
      {9.0f, true},   // above 8.413; a factor of 5.4 or more would refuse it
  };
  const std::size_t w = 60, h = 30;
  for (const Case& c : cases) {
    std::vector<float> l(w * h);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        l[y * w + x] = x % 3 == 0 ? -3.0f : x % 3 == 1 ? 1.0f : 5.0f;
    l[12 * w + 30] += 4.0f * c.peak;
    const auto stars = find_peak_stars(l, w, h);
    ASSERT_EQ(stars.size(), c.found ? 1u : 0u) << c.peak;
    if (c.found) {
      EXPECT_NEAR(stars[0].x, 30.0, 1.0);
      EXPECT_NEAR(stars[0].y, 12.0, 1e-9);
    }
  }
}

// A spike on a cone L = k * (distance from the spike): its core radius is 3, so the background
// is the median of the smoothed ring at radius 2 * 3 + 2 = 8, about 8 k. Inside the 7 x 7
// centroid window the cone stays below that background, so the flux is exactly a - b.
TEST(PeakStarConstants, BackgroundComesFromTheRingAtTwiceTheCorePlusTwo) {
  const std::size_t w = 41, h = 41;
  const double k = 10.0;
  const float a = 10000.0f;
  std::vector<float> l(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      l[y * w + x] = static_cast<float>(k * std::hypot(x - 20.0, y - 20.0));
  l[20 * w + 20] += a;
  const auto stars = find_peak_stars(l, w, h);
  ASSERT_EQ(stars.size(), 1u);
  EXPECT_EQ(stars[0].x, 20.0);
  EXPECT_EQ(stars[0].y, 20.0);
  EXPECT_EQ(stars[0].area, 1u);
  const double background = a - stars[0].flux;
  // Rings at radius 7 or 9 would give about 70 or 90.
  EXPECT_NEAR(background, 8.0 * k, 0.3 * k);
}

// A faint spike (the only positive smoothed peak) followed along its row by brighter spikes every
// 3 pixels, each with -b on its four direct neighbours so that its smoothed values stay below
// zero. Only the positive samples weigh in the centroid, so each pass moves the 7 x 7 window by
// one spike: after four passes the centroid is that of the spikes at +6, +9 and +12.
TEST(PeakStarConstants, CentroidStopsAfterFourPasses) {
  const std::size_t w = 40, h = 15, x0 = 8, y0 = 7;
  const float spikes[] = {1.0f, 10.0f, 110.0f, 1200.0f, 13100.0f, 143000.0f, 1561000.0f};
  std::vector<float> l(w * h, 0.0f);
  for (std::size_t i = 0; i < std::size(spikes); ++i) {
    const std::size_t x = x0 + 3 * i;
    l[y0 * w + x] = spikes[i];
    if (i == 0) continue;
    for (auto [dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}})
      l[(y0 + dy) * w + (x + dx)] = -spikes[i];
  }
  const auto stars = find_peak_stars(l, w, h);
  ASSERT_EQ(stars.size(), 1u);
  // Passes at x0, +3, +6 and +9; a fifth pass would give the spikes at +9, +12 and +15.
  const double flux = 110.0 + 1200.0 + 13100.0;
  EXPECT_EQ(stars[0].flux, flux);
  EXPECT_NEAR(stars[0].x, x0 + (6 * 110.0 + 9 * 1200.0 + 12 * 13100.0) / flux, 1e-9);
  EXPECT_EQ(stars[0].y, static_cast<double>(y0));
  EXPECT_EQ(stars[0].area, 1u);
}

}  // namespace
}  // namespace quorb_stars::peak_star_detection
