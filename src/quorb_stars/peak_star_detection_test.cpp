// The peak star finder and the folding of core fragments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "quorb_stars/peak_star_detection.hpp"

namespace quorb_stars::peak_star_detection {
namespace {

struct Spot {
  double x, y, sigma, amplitude;
};

std::vector<float> field(std::size_t w, std::size_t h, const std::vector<Spot>& spots) {
  std::vector<float> l(w * h, 0.1f);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      // A faint deterministic ripple keeps the robust spread above zero.
      double v = 0.1 + 0.002 * std::sin(0.37 * x + 1.3 * y) * std::cos(0.91 * y);
      for (const Spot& s : spots) {
        const double r2 = (x - s.x) * (x - s.x) + (y - s.y) * (y - s.y);
        v += s.amplitude * std::exp(-r2 / (2 * s.sigma * s.sigma));
      }
      l[y * w + x] = static_cast<float>(v);
    }
  return l;
}

TEST(PeakStars, TooSmallOrFlatImagesHaveNoStars) {
  EXPECT_TRUE(find_peak_stars(std::vector<float>(400, 1.0f), 4, 100).empty());
  EXPECT_TRUE(find_peak_stars(std::vector<float>(400, 1.0f), 100, 4).empty());
  EXPECT_TRUE(find_peak_stars(std::vector<float>(64 * 64, 3.0f), 64, 64).empty());
  EXPECT_TRUE(find_peak_stars({}, 0, 0).empty());
}

TEST(PeakStars, FindsStarsBrightestFirstWithCentroidsAndAreas) {
  const auto l = field(128, 96, {{40.3, 30.6, 1.5, 5.0}, {90.7, 60.2, 2.0, 10.0}});
  const auto stars = find_peak_stars(l, 128, 96);
  ASSERT_EQ(stars.size(), 2u);
  // The 7 x 7 centroid window around the rounded peak pulls a little towards its centre.
  EXPECT_NEAR(stars[0].x, 90.7, 0.15);
  EXPECT_NEAR(stars[0].y, 60.2, 0.15);
  EXPECT_NEAR(stars[1].x, 40.3, 0.15);
  EXPECT_NEAR(stars[1].y, 30.6, 0.15);
  EXPECT_GT(stars[0].flux, stars[1].flux);
  // Flux: the luminance above the local background over that window, which holds
  // erf(3.5 / (2 sqrt 2))^2 of a sigma-2 star.
  const double captured = std::pow(std::erf(3.5 / (2.0 * std::sqrt(2.0))), 2.0);
  EXPECT_NEAR(stars[0].flux, captured * 10.0 * 2 * std::numbers::pi * 4.0, 0.03 * 212.0);
  for (const auto& s : stars) {
    EXPECT_GE(s.area, 1u);
    // The area is a rounded disc of the measured extent.
    bool disc = false;
    for (int e = 0; e < 200; ++e)
      disc |= s.area == static_cast<std::uint32_t>(
                            std::round(std::numbers::pi * (e + 0.5) * (e + 0.5))) ||
              s.area == 1u;
    EXPECT_TRUE(disc) << s.area;
  }
}

TEST(PeakStars, OuterTwoRowsAndColumnsNeverHoldCandidates) {
  const auto l = field(64, 64, {{1.0, 30.0, 1.0, 10.0}, {30.0, 62.0, 1.0, 10.0}});
  EXPECT_TRUE(find_peak_stars(l, 64, 64).empty());
}

TEST(PeakStars, NonFiniteLuminanceCountsAsZero) {
  auto with_zero = field(64, 64, {{30.2, 30.4, 1.5, 5.0}});
  auto with_nan = with_zero;
  with_zero[5 * 64 + 50] = 0.0f;
  with_nan[5 * 64 + 50] = std::numeric_limits<float>::quiet_NaN();
  with_nan[6 * 64 + 50] = with_zero[6 * 64 + 50] = 0.0f;
  with_nan[7 * 64 + 50] = std::numeric_limits<float>::infinity();
  with_zero[7 * 64 + 50] = 0.0f;
  const auto a = find_peak_stars(with_zero, 64, 64);
  const auto b = find_peak_stars(with_nan, 64, 64);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].x, b[i].x);
    EXPECT_EQ(a[i].flux, b[i].flux);
  }
}

TEST(PeakStars, FainterMaximaInsideAnAcceptedStarAreNotNewStars) {
  // A secondary bump on the wing of a bright star, well inside its exclusion radius.
  const auto l = field(96, 96, {{48.0, 48.0, 3.0, 20.0}, {52.0, 48.0, 0.7, 3.0}});
  const auto stars = find_peak_stars(l, 96, 96);
  ASSERT_EQ(stars.size(), 1u);
}

TEST(PeakStars, LuminanceIsTheUnweightedSum) {
  const std::vector<float> rgb = {1.0f, 2.0f, 4.0f, 0.5f, 0.25f, 0.125f};
  const auto l = luminance(*quorb_base::ImageView<const float>::create(rgb, 2, 1, 3));
  EXPECT_THAT(l, testing::ElementsAre(7.0f, 0.875f));
}

TEST(FoldCoreFragments, DropsStarsWithinTheFoldRadiusOfABrighterOne) {
  EXPECT_TRUE(fold_core_fragments({}).empty());
  // Area 100: fold radius sqrt(100 / pi) * 1.5 + 1 = 9.46.
  const std::vector<PeakStar> stars = {
      {50.0, 50.0, 100.0, 100}, {59.0, 50.0, 5.0, 4}, {60.0, 50.0, 4.0, 4}, {50.0, 41.0, 3.0, 4}};
  const auto kept = fold_core_fragments(stars);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].x, 50.0);
  EXPECT_EQ(kept[1].x, 60.0);
}

}  // namespace
}  // namespace quorb_stars::peak_star_detection
