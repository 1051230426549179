// Fields built so that one constant of the peak star finder decides the outcome: the noise
// factor of the threshold, the radius of the background ring, the number of centroid passes, the
// core ratio, the significance factor, the exclusion radius, the smallest image, the scan's
// tie rule and the sampling stride of the background statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <tuple>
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

// Single-pixel spikes on a flat luminance: the smoothed peak of a spike of amplitude a is a / 4
// above the flat level, the robust spread is 0 and the threshold the flat level + 0.02.
std::vector<float> spikes(std::size_t w, std::size_t h, float level,
                          std::initializer_list<std::tuple<std::size_t, std::size_t, float>> at) {
  std::vector<float> l(w * h, level);
  for (const auto& [x, y, a] : at) l[y * w + x] += a;
  return l;
}

TEST(PeakStarConstants, FiveByFiveImagesAndEqualNeighboursGiveOneCandidate) {
  // A 5 x 5 image has one scanned pixel, its centre.
  const auto five = find_peak_stars(spikes(5, 5, 0.0f, {{2, 2, 100.0f}}), 5, 5);
  ASSERT_EQ(five.size(), 1u);
  EXPECT_EQ(five[0].x, 2.0);
  EXPECT_EQ(five[0].y, 2.0);
  // Two equal spikes side by side, or one above the other, smooth to two equal maxima: only the
  // first in scan order has no equal neighbour before it.
  for (const bool across : {true, false}) {
    const auto pair =
        spikes(30, 30, 0.0f, {{15, 15, 100.0f}, {across ? 16u : 15u, across ? 15u : 16u, 100.0f}});
    EXPECT_EQ(find_peak_stars(pair, 30, 30).size(), 1u) << across;
  }
}

// On a flat level of 1000 the background is 1000, so a spike counts when its smoothed excess
// exceeds 0.05 * 1000 = 50.
TEST(PeakStarConstants, SignificanceIsFivePercentOfTheBackground) {
  struct Case {
    float excess;
    bool found;
  } cases[] = {{40.0f, false}, {70.0f, true}};
  for (const Case& c : cases) {
    const auto l = spikes(40, 40, 1000.0f, {{20, 20, 4.0f * c.excess}});
    EXPECT_EQ(find_peak_stars(l, 40, 40).size(), c.found ? 1u : 0u) << c.excess;
  }
}

// A dome L = 1000 (1 - 0.0005 r^2) out to r = 14 on a zero field: its smoothed rings fall below
// 0.999 of the peak at radius 3, so the background is the ring at 8, about 967, and the smoothed
// excess of about 32 stays below 0.05 of it. A core of 5 (the ratio 0.99) would take the ring at
// 12, about 927, and keep the star.
TEST(PeakStarConstants, CoreEndsAtTheFirstRingBelow0999OfThePeak) {
  const std::size_t n = 61;
  std::vector<float> l(n * n, 0.0f);
  for (std::size_t y = 0; y < n; ++y)
    for (std::size_t x = 0; x < n; ++x) {
      const double r2 = (x - 30.0) * (x - 30.0) + (y - 30.0) * (y - 30.0);
      if (r2 <= 14.0 * 14.0) l[y * n + x] = static_cast<float>(1000.0 * (1.0 - 0.0005 * r2));
    }
  EXPECT_TRUE(find_peak_stars(l, n, n).empty());
}

// A spike of half the amplitude three columns right of a brighter one pulls the brighter star's
// centroid one column towards it (weights 2 : 1), leaving it 2 pixels from that centroid: inside
// the exclusion radius sqrt(1 / pi) + 2 = 2.56 of an area-1 star. Six columns away it is outside
// the centroid window and the radius.
TEST(PeakStarConstants, ExclusionRadiusIsTheDiscRadiusPlusTwo) {
  struct Case {
    std::size_t faint_x;
    std::size_t stars;
  } cases[] = {{23, 1}, {26, 2}};
  for (const Case& c : cases) {
    const auto l = spikes(40, 40, 0.0f, {{20, 20, 1000.0f}, {c.faint_x, 20, 500.0f}});
    const auto found = find_peak_stars(l, 40, 40);
    ASSERT_EQ(found.size(), c.stars) << c.faint_x;
    EXPECT_EQ(found[0].x, c.stars == 1 ? 21.0 : 20.0);
    EXPECT_EQ(found[0].area, 1u);
  }
}

// Columns repeating -0.5, 0.5, 1.5, 0.5 smooth to 0, 0.5, 1, 0.5. On a 640 x 640 image the
// background statistics take every second smoothed value, columns 0 and 2 of each four: median 1
// and MAD 1, so the threshold is 1 + 1.4826 * 5 = 8.41 and the significance offset 7.41. Of two
// spikes with smoothed peaks of 15 and 6 only the first counts; every value (median 0.5, MAD
// 0.5) or every fourth (median 0, MAD 0) would admit the second as well.
TEST(PeakStarConstants, BackgroundStatisticsStrideOnLargeImages) {
  const std::size_t n = 640;
  const float column[4] = {-0.5f, 0.5f, 1.5f, 0.5f};
  std::vector<float> l(n * n);
  for (std::size_t y = 0; y < n; ++y)
    for (std::size_t x = 0; x < n; ++x) l[y * n + x] = column[x % 4];
  l[320 * n + 200] += 60.0f;
  l[320 * n + 400] += 24.0f;
  const auto stars = find_peak_stars(l, n, n);
  ASSERT_EQ(stars.size(), 1u);
  EXPECT_NEAR(stars[0].x, 200.0, 0.5);
  EXPECT_NEAR(stars[0].y, 320.0, 0.5);
}

}  // namespace
}  // namespace quorb_stars::peak_star_detection
