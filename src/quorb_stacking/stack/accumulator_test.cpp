/*
 * Unit tests for Accumulator. Each builds a small accumulator, feeds frames through fill or
 * integrate, and checks counts, planes or snapshots against hand-worked values. The cases cover
 * the warm-up, the sigma floor, the strict thresholds, non-finite samples, weighted means,
 * saturation, length truncation, and agreement between the counting passes and integrate. delta
 * wraps RejectionMode::with so each test can state its four settings inline.
 */
#include "quorb_stacking/stack/accumulator.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace quorb_stacking::stack {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

RejectionMode delta(float low, float high, std::uint32_t warmup, float min_sigma) {
  return RejectionMode::with({low, high, warmup, min_sigma});
}

// Integrates `value` at every position `times` times.
void fill(Accumulator& acc, float value, int times, const RejectionMode& mode) {
  std::vector<float> frame(acc.size(), value);
  for (int i = 0; i < times; ++i) (void)acc.integrate(frame, mode, std::nullopt);
}

// Coverage is 0 to 3 before each sample, below the warm-up of 5, so no test runs.
TEST(Accumulator, WarmupAcceptsEverythingThenTests) {
  Accumulator acc(1, false);
  RejectionMode mode = delta(3.0f, 3.0f, 5, 1e-6f);
  // Four samples: fewer than the warm-up, so wild values are accepted.
  for (float x : {1.0f, 1000.0f, -500.0f, 2.0f}) {
    std::vector<float> f{x};
    EXPECT_EQ(acc.integrate(f, mode, std::nullopt), (SampleCounts{1, 0}));
  }
  EXPECT_EQ(acc.coverage[0], 4u);
}

TEST(Accumulator, FlatPositionUsesTheSigmaFloor) {
  Accumulator acc(2, false);
  RejectionMode mode = delta(3.0f, 3.0f, 5, 0.5f);
  fill(acc, 10.0f, 5, mode);
  // Five equal samples leave a zero second moment, so the spread is the 0.5 floor and the band is
  // 1.5.
  EXPECT_EQ(acc.second_moment[0], 0.0f);
  std::vector<float> frame{11.6f, 11.4f};  // 1.6 > 3 * 0.5 is rejected, 1.4 is not
  EXPECT_EQ(acc.classify(frame, mode, std::nullopt), (SampleCounts{1, 1}));
  EXPECT_EQ(acc.integrate(frame, mode, std::nullopt), (SampleCounts{1, 1}));
  EXPECT_EQ(acc.rejection[0], 1u);
  // The rejected sample leaves position 0 at 5; the accepted one raises position 1 to 6.
  EXPECT_EQ(acc.coverage[0], 5u);
  EXPECT_EQ(acc.coverage[1], 6u);
}

TEST(Accumulator, StrictThresholds) {
  // Spread s' = 2 from the floor; low_sigma 3: exactly 6 below is accepted, 6.5 below rejected.
  Accumulator acc(2, false);
  // Warm-up 2 with three identical samples: testing is on, M is 0 and the floor of 2 sets the
  // spread.
  RejectionMode mode = delta(3.0f, 3.0f, 2, 2.0f);
  fill(acc, 100.0f, 3, mode);
  std::vector<float> frame{94.0f, 93.5f};
  EXPECT_EQ(acc.classify(frame, mode, std::nullopt), (SampleCounts{1, 1}));
}

TEST(Accumulator, NonFiniteSamplesAreSkippedAndNaNSpreadUsesTheFloor) {
  Accumulator acc(3, false);
  RejectionMode mode = delta(3.0f, 3.0f, 2, 1.0f);
  std::vector<float> f{kNaN, std::numeric_limits<float>::infinity(), 1.0f};
  EXPECT_EQ(acc.integrate(f, mode, std::nullopt), (SampleCounts{1, 0}));
  // Skipped non-finite samples leave coverage at 0.
  EXPECT_EQ(acc.coverage[0], 0u);
  EXPECT_EQ(acc.coverage[1], 0u);
  // A negative second moment (rounding) gives a NaN spread: the floor is used.
  Accumulator neg(1, false);
  fill(neg, 5.0f, 3, RejectionMode::none());
  neg.second_moment[0] = -1.0f;
  std::vector<float> near{5.5f}, far{8.5f};
  // sqrt(−1/2) is NaN, so the spread is the floor 1.0 and the band is 3: 5.5 (d 0.5) passes and
  // 8.5 (d 3.5) fails.
  EXPECT_EQ(neg.classify(near, mode, std::nullopt), (SampleCounts{1, 0}));
  EXPECT_EQ(neg.classify(far, mode, std::nullopt), (SampleCounts{0, 1}));
}

TEST(Accumulator, WeightedMeanMovesByTheWeightShare) {
  Accumulator acc(1, true);
  std::vector<float> ref{0.0f}, next{10.0f};
  std::vector<float> one{1.0f}, four{4.0f};
  (void)acc.integrate(ref, RejectionMode::none(), std::span<const float>(one));
  (void)acc.integrate(next, RejectionMode::none(), std::span<const float>(four));
  EXPECT_FLOAT_EQ(acc.mean[0], 8.0f);  // four fifths of the way
  EXPECT_EQ((*acc.weight_sums)[0], 5.0f);
  EXPECT_EQ(acc.coverage[0], 2u);
  // Absent weights count as [1.0].
  std::vector<float> third{8.0f};
  (void)acc.integrate(third, RejectionMode::none(), std::nullopt);
  // The weight sum goes from 5 to 6, since absent weights count as 1.
  EXPECT_EQ((*acc.weight_sums)[0], 6.0f);
}

TEST(Accumulator, CountsSaturate) {
  Accumulator acc(1, false);
  acc.coverage[0] = std::numeric_limits<std::uint32_t>::max();
  acc.rejection[0] = std::numeric_limits<std::uint32_t>::max();
  acc.mean[0] = 1.0f;
  std::vector<float> f{1.0f};
  (void)acc.integrate(f, RejectionMode::none(), std::nullopt);
  // An accepted sample leaves the saturated coverage at the maximum.
  EXPECT_EQ(acc.coverage[0], std::numeric_limits<std::uint32_t>::max());
  acc.second_moment[0] = 0.0f;
  std::vector<float> far{1e9f};
  // M is 0, so the spread is the 1e-6 floor and 1e9 is rejected; the saturated rejection count
  // does not wrap.
  EXPECT_EQ(acc.integrate(far, delta(3, 3, 2, 1e-6f), std::nullopt), (SampleCounts{0, 1}));
  EXPECT_EQ(acc.rejection[0], std::numeric_limits<std::uint32_t>::max());
}

TEST(Accumulator, ShorterLengthAndSnapshot) {
  Accumulator acc(4, false);
  std::vector<float> f{1.0f, 2.0f};  // only two positions supplied
  EXPECT_EQ(acc.integrate(f, RejectionMode::none(), std::nullopt), (SampleCounts{2, 0}));
  std::vector<float> longer(10, 3.0f);
  // Ten samples against four positions count only four.
  EXPECT_EQ(acc.classify(longer, RejectionMode::none(), std::nullopt), (SampleCounts{4, 0}));
  auto snap = acc.mean_snapshot();
  EXPECT_EQ(snap[0], 1.0f);
  EXPECT_EQ(snap[1], 2.0f);
  EXPECT_TRUE(std::isnan(snap[2]));
  EXPECT_TRUE(std::isnan(snap[3]));
}

TEST(Accumulator, ClassifyChangesNothingAndMatchesIntegrate) {
  // 100000 positions make 7 chunks of 16384, so several ranges run in parallel.
  const std::size_t n = 100000;  // several chunks
  Accumulator acc(n, false);
  RejectionMode mode = delta(2.0f, 2.0f, 3, 1e-3f);
  std::vector<float> f(n);
  for (int k = 0; k < 8; ++k) {
    for (std::size_t i = 0; i < n; ++i) f[i] = std::sin(static_cast<float>(i * (k + 3)) * 0.37f);
    std::vector<float> before(acc.mean.begin(), acc.mean.end());
    SampleCounts c = acc.classify(f, mode, std::nullopt);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), acc.mean.begin()));
    // The stopping count answers exactly as the full count would, on either side of it.
    for (std::size_t needed : {std::size_t{0}, std::size_t{1}, c.accepted / 2, c.accepted - 1,
                               c.accepted, c.accepted + 1, n, n + 1})
      EXPECT_EQ(acc.accepts_at_least(f, mode, std::nullopt, needed), c.accepted >= needed)
          << k << " " << needed;
    // The stopping checks leave the mean unchanged too.
    EXPECT_TRUE(std::equal(before.begin(), before.end(), acc.mean.begin()));
    EXPECT_EQ(acc.integrate(f, mode, std::nullopt), c);
    // sin values are all finite, so each sample is either accepted or rejected.
    EXPECT_EQ(c.accepted + c.rejected, n);
  }
}

}  // namespace
}  // namespace quorb_stacking::stack
