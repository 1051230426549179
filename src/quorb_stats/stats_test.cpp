/*
 * Tests for the median, upper-median, robust-sigma and selection routines, checked against
 * hand-worked values and against a full sort under the IEEE total order. The in-place forms may
 * reorder their input, while median_f64 leaves a const vector unchanged. NaNs rank by their sign
 * bit: a positive NaN sorts above every number and a negative one below. -0.0 ranks before +0.0.
 * Robust sigma is 1.4826 times the middle absolute deviation about a centre the caller gives.
 */
#include "quorb_stats/stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "quorb_base/total_order.hpp"
#include "quorb_stats/select.hpp"

namespace quorb_stats {
namespace {

const float kNanF = std::numeric_limits<float>::quiet_NaN();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Every routine reports an empty optional for no samples rather than a value.
TEST(Stats, EmptyInputHasNoResult) {
  std::vector<float> f;
  std::vector<double> d;
  EXPECT_FALSE(median_in_place(f));
  EXPECT_FALSE(median_f64(d));
  EXPECT_FALSE(robust_sigma_f64(d, 1.0));
  EXPECT_FALSE(robust_sigma_in_place(f, 1.0f));
  EXPECT_TRUE(f.empty());
}

TEST(Stats, SingleValue) {
  std::vector<float> f{7.5f};
  std::vector<double> d{7.5};
  EXPECT_EQ(median_in_place(f), 7.5f);
  EXPECT_EQ(median_f64(d), 7.5);
  // About the sample itself the only deviation is 0, so sigma is exactly 0; about 5.5 the
  // deviation is 2, scaled to 2 * 1.4826.
  EXPECT_EQ(robust_sigma_f64(d, 7.5), 0.0);
  EXPECT_EQ(robust_sigma_f64(d, 5.5), 2.0 * 1.4826);
  std::vector<float> g{7.5f};
  EXPECT_EQ(robust_sigma_in_place(g, 5.5f), 2.0f * 1.4826f);
}

TEST(Stats, EvenCountsAverageTheMiddlePair) {
  const std::vector<double> d{4, 1, 3, 2};
  EXPECT_EQ(median_f64(d), 2.5);
  EXPECT_EQ(d, (std::vector<double>{4, 1, 3, 2}));

  std::vector<float> f{4, 1, 3, 2};
  // Sorted {1, 2, 3, 4} gives middle pair 2 and 3, averaged to 2.5; the in-place form leaves the
  // upper middle 3 at index n / 2 and the two smaller values, in either order, before it.
  EXPECT_EQ(median_in_place(f), 2.5f);
  EXPECT_EQ(f[2], 3.0f);
  EXPECT_EQ(std::min(f[0], f[1]), 1.0f);
  EXPECT_EQ(std::max(f[0], f[1]), 2.0f);

  std::vector<float> two{1, 3};
  EXPECT_EQ(median_in_place(two), 2.0f);
  EXPECT_EQ(median_f64(std::vector<double>{1, 3}), 2.0);
}

TEST(Stats, NanRanksBySignAndZerosAreDistinct) {
  std::vector<float> pos{1.0f, kNanF, 2.0f};
  // Under the total order {1, NaN, 2} sorts to {1, 2, NaN}, so the middle is 2; with -NaN it sorts
  // to {-NaN, 1, 2} and the middle is 1.
  EXPECT_EQ(median_in_place(pos), 2.0f);
  std::vector<float> neg{1.0f, -kNanF, 2.0f};
  EXPECT_EQ(median_in_place(neg), 1.0f);
  EXPECT_EQ(median_f64(std::vector<double>{1.0, kNan, 2.0}), 2.0);
  EXPECT_EQ(median_f64(std::vector<double>{1.0, -kNan, 2.0}), 1.0);

  std::vector<float> zeros{0.0f, -0.0f, 0.0f};
  // Sorted {-0.0, 0.0, 0.0} puts +0.0 in the middle, while {-0.0, -0.0, 0.0} below puts -0.0
  // there.
  auto m = median_in_place(zeros);
  ASSERT_TRUE(m);
  EXPECT_FALSE(std::signbit(*m));
  auto md = median_f64(std::vector<double>{-0.0, 0.0, -0.0});
  EXPECT_TRUE(std::signbit(*md));
}

TEST(Stats, MedianF64TotalOrderAndEvenCounts) {
  EXPECT_EQ(median_f64(std::vector<double>{2.0, 4.0}), 3.0);
  EXPECT_EQ(median_f64(std::vector<double>{2.0, 9.0, 4.0}), 4.0);
  const auto z = median_f64(std::vector<double>{0.0, -0.0, 1.0});
  EXPECT_FALSE(std::signbit(*z));
}

// The upper median is the element at index n / 2 of the sorted values: {4, 1} sorts to {1, 4} and
// gives 4; {NaN, NaN, 1, 2} sorts to {1, 2, NaN, NaN} and gives NaN.
TEST(Stats, UpperMedianTakesIndexHalfTheCount) {
  struct Case {
    std::vector<double> values;
    std::optional<double> upper;
  } cases[] = {
      {{}, std::nullopt},          {{7.5}, 7.5},
      {{4.0, 1.0}, 4.0},           {{3.0, 1.0, 2.0}, 2.0},
      {{4.0, 1.0, 3.0, 2.0}, 3.0}, {{1.0, kNan, 2.0}, 2.0},
      {{1.0, -kNan, 2.0}, 1.0},    {{kNan, kNan, 1.0, 2.0}, kNan},
  };
  for (const Case& c : cases) {
    std::vector<double> d = c.values;
    std::vector<float> f(c.values.begin(), c.values.end());
    const auto ud = upper_median_f64_in_place(d);
    const auto uf = upper_median_in_place(f);
    ASSERT_EQ(ud.has_value(), c.upper.has_value());
    ASSERT_EQ(uf.has_value(), c.upper.has_value());
    if (!c.upper) continue;
    // NaN never compares equal, so a NaN expectation is checked with isnan on both results.
    if (std::isnan(*c.upper)) {
      EXPECT_TRUE(std::isnan(*ud) && std::isnan(*uf));
    } else {
      EXPECT_EQ(*ud, *c.upper);
      EXPECT_EQ(*uf, static_cast<float>(*c.upper));
    }
  }
  // {0.0, -0.0} sorts to {-0.0, 0.0}, so index 1 is +0.0; {0.0, -0.0, -0.0} sorts to {-0.0, -0.0,
  // 0.0}, so index 1 is -0.0.
  std::vector<double> zeros{0.0, -0.0};
  EXPECT_FALSE(std::signbit(*upper_median_f64_in_place(zeros)));
  std::vector<float> zeros_f{0.0f, -0.0f, -0.0f};
  EXPECT_TRUE(std::signbit(*upper_median_in_place(zeros_f)));
}

TEST(Stats, MedianOfSortedAveragesTheMiddlePairInSinglePrecision) {
  EXPECT_EQ(median_of_sorted(std::vector<float>{5.0f}), 5.0f);
  EXPECT_EQ(median_of_sorted(std::vector<float>{1.0f, 2.0f, 9.0f}), 2.0f);
  EXPECT_EQ(median_of_sorted(std::vector<float>{1.0f, 2.0f, 3.0f, 9.0f}), 2.5f);
  // The pair is summed in float before halving, so 3e38 + 3e38 overflows to infinity instead of
  // giving 3e38.
  EXPECT_EQ(median_of_sorted(std::vector<float>{3e38f, 3e38f}),
            std::numeric_limits<float>::infinity());
}

TEST(Stats, SinglePrecisionMidpointOverflowsLikeTheSum) {
  std::vector<float> big{3e38f, 3e38f};
  EXPECT_EQ(median_in_place(big), std::numeric_limits<float>::infinity());
}

TEST(Stats, RobustSigmaAboutCentre) {
  const std::vector<double> d{1, 2, 3, 4, 100};
  EXPECT_EQ(robust_sigma_f64(d, 3.0), 1.4826);
  std::vector<float> f{1, 2, 3, 4, 100};
  EXPECT_EQ(robust_sigma_in_place(f, 3.0f), 1.4826f);
  for (float v : f) EXPECT_GE(v, 0.0f);
}

// Selection must agree with a full total-order sort, also on adversarial inputs
// (sorted, reversed, organ pipe, all equal, many duplicates, NaNs mixed in).
TEST(Select, MatchesFullSortOnManyShapes) {
  // A fixed seed makes the generated shapes the same on every run.
  std::mt19937 rng(1234);
  std::vector<std::vector<float>> inputs;
  for (std::size_t n : {1u, 2u, 3u, 17u, 100u, 1001u, 5000u}) {
    std::vector<float> r(n), sorted(n), rev(n), pipe(n), eq(n, 3.0f), dup(n);
    std::uniform_real_distribution<float> u(-10, 10);
    for (std::size_t i = 0; i < n; ++i) {
      r[i] = u(rng);
      sorted[i] = float(i);
      rev[i] = float(n - i);
      // Organ pipe: values rise to the middle and fall again, e.g. n = 5 gives 0, 1, 2, 2, 1.
      pipe[i] = float(std::min(i, n - i));
      dup[i] = float(rng() % 4);
    }
    // NaNs of both signs and a negative zero are planted only where indices 3, 7 and 9 exist.
    if (n > 10) {
      r[3] = kNanF;
      r[7] = -kNanF;
      r[9] = -0.0f;
    }
    for (auto* v : {&r, &sorted, &rev, &pipe, &eq, &dup}) inputs.push_back(*v);
  }
  for (const auto& in : inputs) {
    std::vector<float> ref = in;
    std::sort(ref.begin(), ref.end(), quorb_base::TotalLess{});
    // The first, middle and last ranks are selected for each shape.
    for (std::size_t k : {std::size_t{0}, in.size() / 2, in.size() - 1}) {
      std::vector<float> v = in;
      select_nth(v, k);
      // Values are compared by total-order key so that NaNs and signed zeros must match exactly,
      // not just compare equal.
      ASSERT_EQ(quorb_base::total_order_key(v[k]), quorb_base::total_order_key(ref[k]));
      // Nothing before rank k may order above the selected value, and nothing after it below.
      for (std::size_t i = 0; i < k; ++i) ASSERT_FALSE(quorb_base::total_less(v[k], v[i]));
      for (std::size_t i = k + 1; i < v.size(); ++i)
        ASSERT_FALSE(quorb_base::total_less(v[i], v[k]));
      // Sorting the selected vector and matching the reference shows selection only permuted the
      // input, losing or duplicating nothing.
      std::sort(v.begin(), v.end(), quorb_base::TotalLess{});
      for (std::size_t i = 0; i < v.size(); ++i)
        ASSERT_EQ(quorb_base::total_order_key(v[i]), quorb_base::total_order_key(ref[i]));
    }
  }
}

TEST(Stats, MedianInPlaceMatchesSortedMedianOnRandomData) {
  std::mt19937 rng(99);
  std::normal_distribution<float> g(100.0f, 15.0f);
  for (std::size_t n : {2u, 9u, 64u, 4097u, 65536u}) {
    std::vector<float> v(n);
    for (auto& x : v) x = g(rng);
    std::vector<float> s = v;
    std::sort(s.begin(), s.end());
    // For odd n the middle element is taken; for even n the middle pair is averaged in float, as
    // the routine does.
    const float want = n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) * 0.5f;
    EXPECT_EQ(median_in_place(v), want) << n;
  }
}

}  // namespace
}  // namespace quorb_stats
