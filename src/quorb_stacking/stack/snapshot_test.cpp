#include "quorb_stacking/stack/snapshot.hpp"

#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_stacking/fits.hpp"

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
  g.set(4, 4, 0, std::numeric_limits<float>::infinity());  // covered but not finite: skipped
  fill_photosite_gaps(g.mean, g.cov, 5, 3);
  EXPECT_EQ(g.at(3, 4, 0), 8.0f);          // only (3, 3) counts beside the infinite red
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
  // Six one-channel samples would make two interleaved pixels: still left alone.
  std::vector<float> six{kNaN, 1.0f, 1.0f, 4.0f, 1.0f, 1.0f};
  std::vector<std::uint32_t> cov6{0, 1, 1, 1, 1, 1};
  fill_photosite_gaps(six, cov6, 2, 1);
  EXPECT_TRUE(std::isnan(six[0]));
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

std::vector<std::uint32_t> bits_of(std::span<const float> v) {
  std::vector<std::uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The finished mean handed out without a copy is the snapshot's image bit for bit, so the file
// written from it is the very file written from a snapshot; the plane is given back unchanged,
// after a failed write too.
TEST(Snapshot, FinishedMeanInPlaceIsTheSnapshotImageAndIsGivenBack) {
  quorb_base::test_support::TempDir dir;
  for (CfaIntegration cfa : {CfaIntegration::kDemosaic, CfaIntegration::kBayerDrizzle}) {
    constexpr std::size_t kW = 7, kH = 5;
    Accumulator acc(kW * kH * 3, false);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int k = 0; k < 3; ++k) {
      std::vector<float> f(kW * kH * 3);
      for (float& v : f) v = u(rng) < 0.4f ? kNaN : u(rng);
      (void)acc.integrate(f, RejectionMode::none(), std::nullopt);
    }
    // An uncovered sample that is not +0 (a restored context may hold one), and one that is -0.
    std::size_t odd = 0;
    while (acc.coverage[odd] != 0) ++odd;
    acc.mean[odd] = 0.75f;
    std::size_t negative = odd + 1;
    while (acc.coverage[negative] != 0) ++negative;
    acc.mean[negative] = -0.0f;
    const SnapshotShape shape{kW, kH, 3, cfa, 3, 1};
    const auto before = bits_of(acc.mean.span());
    auto snap = snapshot_of(acc, shape);
    ASSERT_TRUE(snap.has_value());
    const auto copied = dir / "copied.fits";
    ASSERT_TRUE(fits::write_stack_image_fits_f32(copied, snap->image, 3, 1, {}).has_value());

    const auto direct = dir / "direct.fits";
    auto written = with_finished_mean(
        acc.mean.span(), acc.coverage.span(), shape,
        [&](std::span<const float> mean) -> std::expected<void, Error> {
          EXPECT_EQ(bits_of(mean), bits_of(snap->image.samples()));
          return fits::write_stack_image_fits_f32(direct, kW, kH, 3, mean, 3, 1, {});
        });
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(bytes_of(direct), bytes_of(copied));
    EXPECT_EQ(bits_of(acc.mean.span()), before);

    auto failed = with_finished_mean(
        acc.mean.span(), acc.coverage.span(), shape,
        [](std::span<const float>) -> std::expected<void, Error> {
          return std::unexpected(Error::with_message(Error::Kind::kStacking, "disk full"));
        });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "stacking error: disk full");
    EXPECT_EQ(bits_of(acc.mean.span()), before);
  }
}

}  // namespace
}  // namespace quorb_stacking::stack
