// Frame preparation of the measuring detector: hot pixels, binning, noise reduction, noise
// estimate and median.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quorb_stars/hocus_focus_star_detection.hpp"
#include "quorb_stars/internal/detector.hpp"

namespace quorb_stars::hocus_focus_star_detection {
namespace {

TEST(HotPixelFilter, ReplacesOnlyInteriorOutliersBeyondTheThreshold) {
  struct Case {
    int delta;
    bool replaced;
  } cases[] = {{66, true}, {-66, true}, {65, false}, {-65, false}};
  for (const Case& c : cases) {
    std::vector<std::uint16_t> src(7 * 7, 1000);
    src[3 * 7 + 3] = static_cast<std::uint16_t>(1000 + c.delta);
    std::vector<std::uint16_t> dst(src.size());
    apply_hotpixel_filter(src, dst, 7, 7, 0.001 * 65535.0);
    EXPECT_EQ(dst[3 * 7 + 3], c.replaced ? 1000 : 1000 + c.delta) << c.delta;
  }
  // Border pixels never change, and replacements never feed a neighbour's median.
  std::vector<std::uint16_t> src(7 * 7, 1000);
  src[0] = 5000;
  src[3 * 7 + 6] = 5000;
  src[2 * 7 + 2] = 60000;
  src[2 * 7 + 3] = 60000;
  src[3 * 7 + 2] = 60000;
  std::vector<std::uint16_t> dst(src.size());
  apply_hotpixel_filter(src, dst, 7, 7, 65.535);
  EXPECT_EQ(dst[0], 5000);
  EXPECT_EQ(dst[3 * 7 + 6], 5000);
  // (3, 3) sees three 60000s among nine: median 1000, value 1000, unchanged.
  EXPECT_EQ(dst[3 * 7 + 3], 1000);
  // (2, 2) sees 60000 at itself, right and below: its median is 1000, so it is replaced.
  EXPECT_EQ(dst[2 * 7 + 2], 1000);
}

TEST(HotPixelFilter, MatchesANeighbourhoodSortOnNoise) {
  const std::size_t w = 37, h = 23;
  std::vector<std::uint16_t> src(w * h);
  std::uint32_t state = 12345;
  for (auto& v : src) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<std::uint16_t>(900 + (state >> 24));
  }
  std::vector<std::uint16_t> dst(src.size());
  apply_hotpixel_filter(src, dst, w, h, 100.0);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::uint16_t want = src[y * w + x];
      if (x >= 1 && y >= 1 && x + 1 < w && y + 1 < h) {
        std::vector<std::uint16_t> n;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) n.push_back(src[(y + dy) * w + (x + dx)]);
        std::sort(n.begin(), n.end());
        if (std::fabs(double(want) - double(n[4])) > 100.0) want = n[4];
      }
      ASSERT_EQ(dst[y * w + x], want) << x << "," << y;
    }
  }
}

// The filter into another frame and into the frame itself (band by band, each band reading its
// neighbours' rows as they were) against the sort of each neighbourhood, for thresholds of every
// kind: fractional, integral, negative, not a number and beyond the largest sample.
TEST(HotPixelFilter, InPlaceAndCopyMatchTheSortAcrossBands) {
  const std::size_t w = 53, h = 203;
  std::vector<std::uint16_t> src(w * h);
  std::uint32_t state = 777;
  for (auto& v : src) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<std::uint16_t>((state >> 28) == 0 ? state >> 16 : 900 + (state >> 25));
  }
  for (const double t : {65.535, 64.0, 0.0, -1.0, std::nan(""), 65535.0, 70000.0}) {
    std::vector<std::uint16_t> want = src;
    for (std::size_t y = 1; y + 1 < h; ++y)
      for (std::size_t x = 1; x + 1 < w; ++x) {
        std::vector<std::uint16_t> n;
        for (std::size_t dy = 0; dy < 3; ++dy)
          for (std::size_t dx = 0; dx < 3; ++dx) n.push_back(src[(y + dy - 1) * w + x + dx - 1]);
        std::sort(n.begin(), n.end());
        if (std::fabs(double(src[y * w + x]) - double(n[4])) > t) want[y * w + x] = n[4];
      }
    std::vector<std::uint16_t> copied(src.size());
    apply_hotpixel_filter(src, copied, w, h, t);
    EXPECT_EQ(copied, want) << t;
    std::vector<std::uint16_t> in_place = src;
    internal::hotpixel_filter_in_place(in_place, w, h, t);
    EXPECT_EQ(in_place, want) << t;
  }
}

TEST(BinAverage, RoundsBlockMeansAndDropsTheRemainder) {
  std::vector<std::uint16_t> img(25, 0);
  // Block (0, 0) holds 1, 2 / 2, 2; block (1, 0) holds 1, 1 / 1, 2.
  img[0] = 1, img[1] = 2, img[5] = 2, img[6] = 2;
  img[2] = 1, img[3] = 1, img[7] = 1, img[8] = 2;
  img[4] = 60000;  // column 4 is dropped
  const auto out = bin_average(img, 5, 5, 2);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 1);
  EXPECT_EQ(out[2], 0);
}

TEST(NoiseReduction, BlackBorderAndAllBlackWhenTheKernelDoesNotFit) {
  std::vector<std::uint16_t> img(8 * 20, 1000);
  for (auto v : apply_gaussian_blur(img, 8, 20, 4)) EXPECT_EQ(v, 0);
  for (auto v : apply_gaussian_blur(img, 20, 8, 4)) EXPECT_EQ(v, 0);
  // An absurd radius never builds its kernel.
  EXPECT_EQ(apply_gaussian_blur(img, 8, 20, std::size_t(1) << 62).size(), img.size());

  std::vector<std::uint16_t> nine(81);
  for (std::size_t i = 0; i < 81; ++i) nine[i] = static_cast<std::uint16_t>(500 + 7 * i);
  const auto out = apply_gaussian_blur(nine, 9, 9, 4);
  for (std::size_t i = 0; i < 81; ++i) {
    if (i != 40) {
      EXPECT_EQ(out[i], 0) << i;
    }
  }
  // The centre by the plain formula: sigma 2, weights normalised.
  double wsum = 0.0, acc = 0.0;
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j) wsum += std::exp(-((j - 4) * (j - 4) + (i - 4) * (i - 4)) / 8.0);
  for (int i = 0; i < 9; ++i)
    for (int j = 0; j < 9; ++j)
      acc += std::exp(-((j - 4) * (j - 4) + (i - 4) * (i - 4)) / 8.0) / wsum * nine[i * 9 + j];
  EXPECT_EQ(out[40], static_cast<std::uint16_t>(acc));
}

TEST(SmoothGaussian, LeavesTheEdgesAndSmallMapsAlone) {
  std::vector<double> small(8 * 8, 0.0);
  small[27] = 9.0;
  auto copy = small;
  smooth_gaussian(small, 8, 8, 4);
  EXPECT_EQ(small, copy);
  std::vector<double> map(11 * 11, 0.0);
  map[5 * 11 + 5] = 1.0;
  map[0] = 7.0;
  smooth_gaussian(map, 11, 11, 2);
  EXPECT_EQ(map[0], 7.0);
  // sigma = 5 / 3; the centre weight of the normalised kernel.
  double wsum = 0.0;
  for (int i = -2; i <= 2; ++i)
    for (int j = -2; j <= 2; ++j) wsum += std::exp(-(i * i + j * j) / (2.0 * 25.0 / 9.0));
  EXPECT_NEAR(map[5 * 11 + 5], 1.0 / wsum, 1e-15);
  EXPECT_EQ(map[5 * 11 + 2], 0.0);  // three columns away: beyond the kernel
}

TEST(NoiseEstimate, Cases) {
  const std::vector<double> empty;
  EXPECT_EQ(kappa_sigma_noise_estimate(empty, 4.0), std::make_pair(1.0, 1.0));
  const std::vector<double> same{5, 5, 5};
  EXPECT_EQ(kappa_sigma_noise_estimate(same, 4.0), std::make_pair(0.0, 5.0));
  // Four clipped passes shrink {1, 2, 3, 4, 100} to {1}.
  const std::vector<double> spread{1, 2, 3, 4, 100};
  EXPECT_EQ(kappa_sigma_noise_estimate(spread, 1.0), std::make_pair(0.0, 1.0));
  // The clipped passes keep values below (mean + kappa * sigma) - epsilon: with mean 1, sigma 0.5
  // and kappa two steps above 1, that sum lies one step above 1.5, so 1.5 is left out and the
  // estimate ends on {0.5}.
  const std::vector<double> edge{0.5, 1.5};
  const double kappa = std::nextafter(std::nextafter(1.0, 2.0), 2.0);
  EXPECT_EQ(kappa_sigma_noise_estimate(edge, kappa), std::make_pair(0.0, 0.5));
  // Zeros take part in the first pass only; here the clipped pass converges at once.
  const std::vector<double> zeros{0, 0, 3, 3};
  const auto [s, m] = kappa_sigma_noise_estimate(zeros, 4.0);
  EXPECT_EQ(s, 0.0);
  EXPECT_EQ(m, 3.0);
}

// The plain k x k formula over a copy, kernel row by kernel row, left to right.
std::vector<double> plain_sums(const std::vector<double>& in, std::size_t w, std::size_t h,
                               std::size_t r, double sigma) {
  const std::size_t k = 2 * r + 1;
  std::vector<double> wt(k * k);
  double wsum = 0.0;
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < k; ++j) {
      const double dj = static_cast<double>(j) - static_cast<double>(r);
      const double di = static_cast<double>(i) - static_cast<double>(r);
      wt[i * k + j] = std::exp(-(dj * dj + di * di) / (2.0 * sigma * sigma));
      wsum += wt[i * k + j];
    }
  for (double& v : wt) v /= wsum;
  std::vector<double> out = in;
  for (std::size_t y = r; y + r < h; ++y)
    for (std::size_t x = r; x + r < w; ++x) {
      double s = 0.0;
      for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) s += wt[i * k + j] * in[(y - r + i) * w + x - r + j];
      out[y * w + x] = s;
    }
  return out;
}

TEST(KernelSums, BlurAndSmoothingMatchThePlainFormulaAcrossBands) {
  // Tall enough for several smoothing bands, wide enough for vector blocks and a tail.
  const std::size_t w = 77, h = 300;
  std::vector<std::uint16_t> img(w * h);
  std::vector<double> map(w * h);
  std::uint32_t state = 4242;
  for (std::size_t i = 0; i < w * h; ++i) {
    state = state * 1664525u + 1013904223u;
    img[i] = static_cast<std::uint16_t>(state >> 16);
    map[i] = static_cast<double>(state >> 8) / 977.0;
  }
  for (const std::size_t r : {std::size_t{1}, std::size_t{4}, std::size_t{5}}) {
    const std::vector<double> as_double(img.begin(), img.end());
    const auto want_blur = plain_sums(as_double, w, h, r, static_cast<double>(r) / 2.0);
    const auto blurred = apply_gaussian_blur(img, w, h, r);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const bool inside = x >= r && y >= r && x + r < w && y + r < h;
        const double c = std::clamp(want_blur[y * w + x], 0.0, 65535.0);
        ASSERT_EQ(blurred[y * w + x], inside ? static_cast<std::uint16_t>(c) : 0)
            << "r=" << r << " x=" << x << " y=" << y;
      }
    const auto want = plain_sums(map, w, h, r, static_cast<double>(2 * r + 1) / 3.0);
    std::vector<double> smoothed = map;
    smooth_gaussian(smoothed, w, h, r);
    for (std::size_t i = 0; i < w * h; ++i)
      ASSERT_EQ(smoothed[i], want[i]) << "r=" << r << " x=" << i % w << " y=" << i / w;
  }
}

TEST(Median, OddAndEven) {
  EXPECT_EQ(calculate_median(std::vector<double>{4, 1, 3, 2}), 2.5);
  EXPECT_EQ(calculate_median(std::vector<double>{3, 1, 2}), 2.0);
  EXPECT_EQ(calculate_median(std::vector<double>{7}), 7.0);
}

TEST(Median, FullFrameListsMatchASort) {
  // Map-sized lists (odd and even counts) with runs of zeros and ties around the middle, and
  // a list whose two middle values differ: the sorted list's middle values decide.
  std::uint32_t state = 99;
  for (const std::size_t n : {std::size_t{200001}, std::size_t{200000}, std::size_t{65536}}) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
      state = state * 1664525u + 1013904223u;
      v[i] = i % 4 == 0 ? 0.0 : static_cast<double>(state >> 20) / 64.0;
    }
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    const double want = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
    EXPECT_EQ(calculate_median(v), want) << n;
  }
  std::vector<double> halves(100000, 1.0);
  std::fill(halves.begin(), halves.begin() + 50000, 0.5);
  EXPECT_EQ(calculate_median(halves), 0.75);
}

}  // namespace
}  // namespace quorb_stars::hocus_focus_star_detection
