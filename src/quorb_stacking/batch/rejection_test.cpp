/*
 * Tests the rejection table that Rejection::create builds for a frame count, and the trimming that
 * FirstEstimate::finish applies. Thresholds are infinite for 0 to 2 samples and approach the
 * chosen sigma as the count grows. Expected maximum squares stay zero below ten samples. finish
 * removes the highest and lowest sample only once ten samples are present. Values are checked
 * against fixed references with tight tolerances.
 */
#include "quorb_stacking/batch/rejection.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace quorb_stacking::batch {
namespace {

// Starts from default options and changes only the two sigma bounds, so every other option keeps
// its default.
BatchStackOptions sigmas(float low, float high) {
  BatchStackOptions o;
  o.sigma_low = low;
  o.sigma_high = high;
  return o;
}

TEST(BatchRejection, ThresholdsFollowTheStudentTPredictiveDistribution) {
  const Rejection r = Rejection::create(100, sigmas(3.0f, 3.0f));
  // The table has one entry per sample count from 0 up to the frame count inclusive: 100 frames
  // give 101 entries, and 1 frame gives 2.
  ASSERT_EQ(r.thresholds.size(), 101u);
  for (std::size_t n = 0; n <= 2; ++n) {
    EXPECT_TRUE(std::isinf(r.thresholds[n].first));
    EXPECT_TRUE(std::isinf(r.thresholds[n].second));
  }
  EXPECT_NEAR(r.thresholds[3].first, 288.797, 5e-4);
  EXPECT_NEAR(r.thresholds[4].second, 22.178, 5e-4);
  EXPECT_NEAR(r.thresholds[5].first, 10.307, 5e-4);
  EXPECT_GT(r.thresholds[100].first, 3.0);
  EXPECT_LT(r.thresholds[100].first, 3.2);
  // The checked prediction factors match 1 + 1/n: infinite at n = 0 and 1.25 at n = 4.
  EXPECT_TRUE(std::isinf(r.prediction_factors[0]));
  EXPECT_EQ(r.prediction_factors[4], 1.25);
  const Rejection asym = Rejection::create(4, sigmas(2.0f, 4.0f));
  // With unequal sigmas, the low bound (sigma 2) is tighter than the high bound (sigma 4) at the
  // same count.
  EXPECT_LT(asym.thresholds[4].first, asym.thresholds[4].second);
  const Rejection one = Rejection::create(1, sigmas(3.0f, 3.0f));
  EXPECT_EQ(one.thresholds.size(), 2u);
  EXPECT_TRUE(std::isinf(one.thresholds[1].first));
}

TEST(BatchRejection, ExpectedMaximaAndTruncationCorrection) {
  const Rejection r = Rejection::create(100, sigmas(3.0f, 3.0f));
  // Counts below ten have no expected maximum, which matches finish trimming nothing below ten
  // samples.
  EXPECT_EQ(r.expected_max_squares[9], 0.0);
  EXPECT_NEAR(r.expected_max_squares[10], 2.71210, 5e-6);
  EXPECT_NEAR(r.expected_max_squares[20], 3.76316, 5e-6);
  EXPECT_NEAR(r.expected_max_squares[100], 6.47243, 5e-6);
  EXPECT_NEAR(r.truncation_correction, 1.027393, 5e-7);
  // A narrower sigma gives a larger correction: sigma 1 over 3 frames gives about 3.43, and a
  // sigma of 0.01 is held at exactly 20.0.
  EXPECT_NEAR(Rejection::create(3, sigmas(1.0f, 1.0f)).truncation_correction, 3.434950, 5e-7);
  EXPECT_EQ(Rejection::create(3, sigmas(0.01f, 0.01f)).truncation_correction, 20.0);
  // A Student t with one degree of freedom is the Cauchy distribution, whose 0.75 quantile is
  // exactly 1.
  EXPECT_NEAR(student_t_quantile(1.0, 0.75), 1.0, 1e-12);  // Cauchy quartile
}

TEST(BatchRejection, FinishBelowTenTrimsNothing) {
  FirstEstimate e;
  e.mean = 2.0f;
  e.m2 = 1.0f;
  e.weight = 9.0f;
  e.count = 9;
  e.high = 5.0f;
  e.low = -1.0f;
  // With nine samples nothing is trimmed: high and low become NaN, both factors are 1, and count
  // and mean are unchanged.
  e.finish(Rejection::create(9, {}).expected_max_squares);
  EXPECT_TRUE(std::isnan(e.high));
  EXPECT_TRUE(std::isnan(e.low));
  EXPECT_EQ(e.leave_one_out_factor(), 1.0f);
  EXPECT_EQ(e.trimmed_factor(), 1.0f);
  EXPECT_EQ(e.count, 9u);
  EXPECT_EQ(e.mean, 2.0f);
}

TEST(BatchRejection, FinishAtTenRemovesBothExtremes) {
  const Rejection r = Rejection::create(10, {});
  FirstEstimate e;
  // 1..10 with unit weights: mean 5.5, m2 82.5.
  e.mean = 5.5f;
  e.m2 = 82.5f;
  e.weight = 10.0f;
  e.count = 10;
  e.high = 10.0f;
  e.low = 1.0f;
  e.high_weight = 1.0f;
  e.low_weight = 1.0f;
  e.finish(r.expected_max_squares);
  // Removing 1 and 10 leaves 2..9, so the mean stays 5.5 and m2 = 2·(3.5²+2.5²+1.5²+0.5²) = 42.
  EXPECT_EQ(e.count, 8u);
  EXPECT_FLOAT_EQ(e.mean, 5.5f);
  EXPECT_FLOAT_EQ(e.m2, 42.0f);  // 2..9
  EXPECT_EQ(e.weight, 8.0f);
  EXPECT_NEAR(e.leave_one_out_factor(), 2.329380, 5e-7);
  EXPECT_NEAR(e.trimmed_factor(), 1.957608, 5e-7);
  // high keeps the removed extreme value rather than becoming NaN.
  EXPECT_EQ(e.high, 10.0f);
  // Here the two extremes carry the whole weight of 2, so removing them leaves count, weight and
  // mean all at zero.
  FirstEstimate empty = e;
  empty.count = 10;
  empty.weight = 2.0f;
  empty.high_weight = 1.0f;
  empty.low_weight = 1.0f;
  empty.finish(r.expected_max_squares);
  EXPECT_EQ(empty.count, 0u);
  EXPECT_EQ(empty.weight, 0.0f);
  EXPECT_EQ(empty.mean, 0.0f);
}

}  // namespace
}  // namespace quorb_stacking::batch
