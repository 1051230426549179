// Cross-validated model choice: folds, the improvement rule and dropped candidates.
#include "quorb_background/selection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_background {
namespace {

TEST(Selection, FoldCounts) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 2},  {11, 2}, {12, 3},
                                                       {15, 3}, {16, 4}, {1000, 4}};
  for (auto [t, k] : cases) EXPECT_EQ(fold_count(t), k) << t;
}

std::vector<RawSample> grid_samples(std::size_t n, double (*f)(double, double), std::size_t size) {
  std::vector<RawSample> out;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      RawSample s;
      s.x = i * (size - 1) / (n - 1);
      s.y = j * (size - 1) / (n - 1);
      s.values = {f(normalized(s.x, size), normalized(s.y, size))};
      out.push_back(s);
    }
  }
  return out;
}

TEST(Selection, ChoosesTheDegreeThatPredictsHeldOutSamples) {
  auto quad = [](double u, double v) {
    return 100.0 + 5.0 * u * u - 3.0 * v + 0.01 * std::sin(40.0 * u + 7.0 * v);
  };
  const auto s = grid_samples(8, quad, 101);
  const std::vector<SurfaceSpec> candidates = {PolynomialSpec{0, 1e-8}, PolynomialSpec{1, 1e-8},
                                               PolynomialSpec{2, 1e-8}};
  auto choice = select_surface(s, 101, 101, 1, candidates, 0.12);
  ASSERT_OK(choice);
  EXPECT_EQ(choice->diagnostics.selected, "polynomial_2");
  ASSERT_EQ(choice->diagnostics.candidates.size(), 3u);
  EXPECT_EQ(choice->diagnostics.candidates[0].model, "polynomial_0");
  EXPECT_LT(choice->diagnostics.candidates[2].validation_error,
            choice->diagnostics.candidates[1].validation_error);
  EXPECT_EQ(std::get<PolynomialSpec>(choice->spec).degree, 2);
}

TEST(Selection, EqualScoresKeepTheSimplerAndFailingCandidatesAreDropped) {
  auto flat = [](double, double) { return 3.0; };
  auto s = grid_samples(3, flat, 11);  // 9 samples, 2 folds: training sets of 4 or 5
  s[4].values[0] = 3.5;
  const std::vector<SurfaceSpec> candidates = {PolynomialSpec{0, 0.0}, PolynomialSpec{4, 0.0},
                                               PolynomialSpec{0, 0.0}};
  auto choice = select_surface(s, 11, 11, 1, candidates, 0.0);
  ASSERT_OK(choice);
  EXPECT_EQ(choice->diagnostics.selected, "polynomial_0");
  // The degree-4 system on 4 or 5 points is singular: that candidate has no score.
  ASSERT_EQ(choice->diagnostics.candidates.size(), 2u);
  EXPECT_EQ(choice->diagnostics.candidates[1].model, "polynomial_0");
  EXPECT_EQ(choice->diagnostics.candidates[0].validation_error,
            choice->diagnostics.candidates[1].validation_error);

  const std::vector<SurfaceSpec> only_bad = {PolynomialSpec{4, 0.0}};
  EXPECT_ERROR(select_surface(s, 11, 11, 1, only_bad, 0.0), "background surface fit is singular");
}

TEST(Selection, FoldsAreOverAcceptedPositions) {
  // 10 accepted samples among rejected ones: fold 0 holds out accepted positions 0, 2, 4, 6, 8.
  // Values are 0 on even accepted positions and 1 on odd ones, so a degree-0 fit on fold 0
  // predicts 1 for the held-out zeros, and fold 1 predicts 0 for the ones: every error is 1/scale.
  std::vector<RawSample> s;
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < 20; ++i) {
    RawSample r;
    r.x = i;
    r.y = 0;
    if (i % 2 == 1) {
      r.status = SampleStatus::kRejectedNoise;
      r.values = {50.0};
    } else {
      r.values = {static_cast<double>(accepted % 2)};
      ++accepted;
    }
    s.push_back(r);
  }
  auto score = candidate_score(s, 20, 1, 1, PolynomialSpec{0, 0.0});
  ASSERT_TRUE(score);
  // scale: median 0.5, MAD 0.5, sigma 1.4826 * 0.5.
  EXPECT_DOUBLE_EQ(*score, 1.0 / (1.4826 * 0.5));
}

TEST(Selection, ChannelsWithoutSpreadAreScaledByTheirLevel) {
  // Nine samples, one of them 0.5 above the others, which have no spread (sigma 0). Fold 0
  // trains on positions 1, 3, 5, 7 (mean 0.125 above) and errs by 0.125 on its five held-out
  // samples; fold 1 errs by 0.5 on position 1 and by 0 on three others: the median is 0.125,
  // divided by 1e-6 times the level, or by 1e-12 at level 0.
  for (const double level : {1000.0, 0.0}) {
    SCOPED_TRACE(level);
    std::vector<RawSample> s;
    for (std::size_t i = 0; i < 9; ++i) {
      RawSample r;
      r.x = i;
      r.values = {level + (i == 1 ? 0.5 : 0.0)};
      s.push_back(r);
    }
    auto score = candidate_score(s, 9, 1, 1, PolynomialSpec{0, 0.0});
    ASSERT_TRUE(score);
    EXPECT_DOUBLE_EQ(*score, 0.125 / (level > 0.0 ? 1e-6 * level : 1e-12));
  }
}

TEST(Selection, ImprovementThreshold) {
  // Improvement rule: later adopted only when score + 0.01 < (1 - mi) * best.
  auto flat = [](double u, double v) { return 10.0 + u + v; };
  const auto s = grid_samples(5, flat, 21);
  const std::vector<SurfaceSpec> candidates = {PolynomialSpec{1, 0.0}, PolynomialSpec{2, 0.0}};
  auto choice = select_surface(s, 21, 21, 1, candidates, 0.75);
  ASSERT_OK(choice);
  EXPECT_EQ(choice->diagnostics.selected, "polynomial_1");

  // A pattern without a trend: the plane scores below the constant by less than the 0.01
  // margin, so even without a required improvement the constant stays.
  auto pattern = [](double u, double v) { return 10.0 + std::sin(17.0 * u + 10.2 * v + 27.2); };
  const auto p = grid_samples(5, pattern, 21);
  const std::vector<SurfaceSpec> flat_or_plane = {PolynomialSpec{0, 0.0}, PolynomialSpec{1, 0.0}};
  const auto s0 = candidate_score(p, 21, 21, 1, flat_or_plane[0]);
  const auto s1 = candidate_score(p, 21, 21, 1, flat_or_plane[1]);
  ASSERT_TRUE(s0 && s1);
  ASSERT_LT(*s1, *s0);
  ASSERT_GT(*s1 + 0.01, *s0);
  auto kept = select_surface(p, 21, 21, 1, flat_or_plane, 0.0);
  ASSERT_OK(kept);
  EXPECT_EQ(kept->diagnostics.selected, "polynomial_0");
}

}  // namespace
}  // namespace quorb_background
