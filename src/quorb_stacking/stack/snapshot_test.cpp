#include "quorb_stacking/stack/snapshot.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quorb_stacking::stack {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Snapshot, MeanVarianceAndCountsFollowTheCoverage) {
  // Positions: integrated twice, once, never.
  Accumulator acc(3, false);
  const RejectionMode none = RejectionMode::none();
  std::vector<float> a{1.0f, 5.0f, kNaN};
  std::vector<float> b{3.0f, kNaN, kNaN};
  (void)acc.integrate(a, none, std::nullopt);
  (void)acc.integrate(b, none, std::nullopt);
  acc.rejection[2] = 4;
  auto snap = snapshot_of(acc, {3, 1, 1, CfaIntegration::kDemosaic, 2, 1});
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->image.samples()[0], 2.0f);
  EXPECT_EQ(snap->image.samples()[1], 5.0f);
  EXPECT_TRUE(std::isnan(snap->image.samples()[2]));
  EXPECT_EQ(snap->variance.samples()[0], 2.0f);  // M2 = 2 over n - 1 = 1
  EXPECT_EQ(snap->variance.samples()[1], 0.0f);
  EXPECT_EQ(snap->variance.samples()[2], 0.0f);
  EXPECT_EQ(snap->coverage[0], 2u);
  EXPECT_EQ(snap->rejected_samples[2], 4u);
  EXPECT_EQ(snap->accepted_frames, 2u);
  EXPECT_EQ(snap->rejected_frames, 1u);
  // The running stack is untouched.
  EXPECT_EQ(acc.mean[2], 0.0f);
  EXPECT_EQ(acc.second_moment[0], 2.0f);
}

TEST(Snapshot, NegativeSecondMomentGivesZeroVariance) {
  Accumulator acc(2, false);
  acc.coverage[0] = 3;
  acc.second_moment[0] = -1e-7f;
  acc.coverage[1] = 3;
  acc.second_moment[1] = 4.0f;
  auto snap = into_snapshot(std::move(acc), {2, 1, 1, CfaIntegration::kDemosaic, 3, 0});
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->variance.samples()[0], 0.0f);
  EXPECT_FALSE(std::signbit(snap->variance.samples()[0]));
  EXPECT_EQ(snap->variance.samples()[1], 2.0f);
}

TEST(Snapshot, ShapeMismatchIsTheImageError) {
  Accumulator acc(5, false);
  auto snap = into_snapshot(std::move(acc), {2, 2, 1, CfaIntegration::kDemosaic, 0, 0});
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().message(), "invalid image: pixel buffer has 5 samples; expected 4");
}

// A 5 x 5 three-channel grid where only the green of every pixel is covered, except as set.
struct Grid {
  std::size_t w = 5, h = 5;
  std::vector<float> mean = std::vector<float>(75, kNaN);
  std::vector<std::uint32_t> cov = std::vector<std::uint32_t>(75, 0);
  void set(std::size_t x, std::size_t y, std::size_t c, float v) {
    mean[(y * w + x) * 3 + c] = v;
    cov[(y * w + x) * 3 + c] = 1;
  }
  float at(std::size_t x, std::size_t y, std::size_t c) const { return mean[(y * w + x) * 3 + c]; }
};

TEST(PhotositeGaps, NearWindowFirstThenFarWindowFromTheUnfilledPlane) {
  Grid g;
  for (std::size_t y = 0; y < 5; ++y)
    for (std::size_t x = 0; x < 5; ++x) g.set(x, y, 1, 10.0f);
  g.set(2, 1, 0, 4.0f);  // a red neighbour of (2, 2)
  g.set(3, 3, 0, 8.0f);  // another one
  g.set(0, 0, 2, 6.0f);  // a blue two pixels from (2, 2), one from (1, 1)
  fill_photosite_gaps(g.mean, g.cov, 5, 3);
  EXPECT_EQ(g.at(2, 2, 0), 6.0f);          // (4 + 8) / 2 in the 3 x 3 window
  EXPECT_EQ(g.at(2, 2, 2), 6.0f);          // only the 5 x 5 window holds a blue
  EXPECT_TRUE(std::isnan(g.at(4, 4, 2)));  // clipped 5 x 5 window at the corner holds no blue
  EXPECT_EQ(g.at(4, 0, 0), 4.0f);          // border: clipped windows
  EXPECT_EQ(g.at(2, 1, 0), 4.0f);          // covered values stay
}

TEST(PhotositeGaps, UncoveredPixelsAndOtherShapesAreLeftAlone) {
  Grid g;
  g.set(0, 0, 0, 2.0f);
  fill_photosite_gaps(g.mean, g.cov, 5, 3);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_TRUE(std::isnan(g.at(1, 1, c)));
  std::vector<float> mono{kNaN, 1.0f};
  std::vector<std::uint32_t> cov{0, 1};
  fill_photosite_gaps(mono, cov, 2, 1);
  EXPECT_TRUE(std::isnan(mono[0]));
  std::vector<float> rgb{kNaN, 1.0f, kNaN};
  std::vector<std::uint32_t> cov3{0, 1, 0};
  fill_photosite_gaps(rgb, cov3, 0, 3);
  EXPECT_TRUE(std::isnan(rgb[0]));
}

TEST(PhotositeGaps, SnapshotFillsOnlyBayerDrizzleStacks) {
  for (CfaIntegration cfa : {CfaIntegration::kDemosaic, CfaIntegration::kBayerDrizzle}) {
    Accumulator acc(6, false);
    std::vector<float> f{1.0f, 2.0f, kNaN, kNaN, 4.0f, 3.0f};  // two pixels, one row
    (void)acc.integrate(f, RejectionMode::none(), std::nullopt);
    auto snap = into_snapshot(std::move(acc), {2, 1, 3, cfa, 1, 0});
    ASSERT_TRUE(snap.has_value());
    const auto s = snap->image.samples();
    if (cfa == CfaIntegration::kDemosaic) {
      EXPECT_TRUE(std::isnan(s[2]));
      EXPECT_TRUE(std::isnan(s[3]));
    } else {
      EXPECT_EQ(s[2], 3.0f);  // blue of pixel 0 from pixel 1
      EXPECT_EQ(s[3], 1.0f);  // red of pixel 1 from pixel 0
    }
    EXPECT_EQ(snap->coverage[2], 0u);  // coverage is reported as integrated
  }
}

}  // namespace
}  // namespace quorb_stacking::stack
