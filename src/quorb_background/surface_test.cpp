// Surfaces: powers, the solver's pivot rules, polynomial and radial-basis fits.
#include "quorb_background/surface.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_background {
namespace {

// The weight defaults to 1, so only the weighted tests pass one.
RawSample sample_at(std::size_t x, std::size_t y, std::vector<double> values, double weight = 1.0) {
  RawSample s;
  s.x = x;
  s.y = y;
  s.values = std::move(values);
  s.weight = weight;
  return s;
}

TEST(Surface, PowersKernelAndCoordinates) {
  const double u = 0.3;
  // The expected value is written in int_power's own grouping, so EXPECT_EQ can compare exact
  // bits.
  EXPECT_EQ(int_power(u, 4), (u * u) * (u * u));
  EXPECT_EQ(int_power(u, 3), u * (u * u));
  EXPECT_EQ(int_power(u, 0), 1.0);
  // 1e-24 is at the cutoff and yields exactly 0, while 1e-20 goes through the logarithm.
  EXPECT_EQ(thin_plate(1e-24), 0.0);
  EXPECT_EQ(thin_plate(1e-20), (0.5 * 1e-20) * std::log(1e-20));
  EXPECT_EQ(thin_plate(4.0), 2.0 * std::log(4.0));
  EXPECT_EQ(normalized(0, 1), 0.0);
  EXPECT_EQ(normalized(0, 11), -1.0);
  EXPECT_EQ(normalized(10, 11), 1.0);
  EXPECT_EQ(squared_distance(0.1, 0.2, 0.4, 0.7),
            std::fma(0.1 - 0.4, 0.1 - 0.4, (0.2 - 0.7) * (0.2 - 0.7)));
}

TEST(Solver, PivotTiesTakeTheLastRowAndTinyOrNaNPivotsAreSingular) {
  // Column 0 holds 2 and −2, a tie in magnitude, so row 1 becomes the pivot. The solution is (1,
  // 1), since 2+1=3 and −2+3=1.
  auto x = solve_linear_system({{2.0, 1.0}, {-2.0, 3.0}}, {3.0, 1.0});
  ASSERT_OK(x);
  EXPECT_DOUBLE_EQ((*x)[0], 1.0);
  EXPECT_DOUBLE_EQ((*x)[1], 1.0);
  // A pivot of exactly 1e-14 fails the strict "> 1e-14" test, whereas 2e-14 passes.
  EXPECT_ERROR(solve_linear_system({{1e-14, 0.0}, {0.0, 1.0}}, {1.0, 1.0}),
               "background surface fit is singular");
  EXPECT_OK(solve_linear_system({{2e-14, 0.0}, {0.0, 1.0}}, {1.0, 1.0}));
  EXPECT_ERROR(solve_linear_system({{NAN, 0.0}, {0.0, 1.0}}, {1.0, 1.0}),
               "background surface fit is singular");
}

TEST(Solver, TiedPivotUsesTheLaterRow) {
  // |0.49| ties in column 0; the later row as pivot gives these bits, the first row
  // -1.2633893797431734 for x0.
  auto got = solve_linear_system({{0.49, 2.085}, {-0.49, 1.583}}, {-1.47, -0.027});
  ASSERT_OK(got);
  // Exact equality pins the pivot choice, because pivoting on the first row gives a different last
  // digit for x0.
  EXPECT_EQ((*got)[0], -1.263389379743173);
  EXPECT_EQ((*got)[1], -0.4081243184296619);
}

// Corners at u, v = ±1 with weight 0.05 give 4·0.05 = 0.2 on each diagonal entry and zero off the
// diagonal. b1 = 0.05·Σu(10+u) = 0.2, so c1 = 0.2/(0.2+1), and c0 = 2/0.2 = 10.
TEST(PolynomialFit, RidgeIsTheMeanDiagonalButAtLeastTheRidgeItself) {
  // Four corners of weight 0.05, values 10 + u: the normal matrix is diag(0.2, 0.2, 0.2), below
  // 1 on average, so the ridge 1 adds 1 (not 0.2) to the two non-constant terms.
  std::vector<RawSample> s;
  for (std::size_t y = 0; y < 2; ++y)
    for (std::size_t x = 0; x < 2; ++x)
      s.push_back(sample_at(x, y, {10.0 + normalized(x, 2)}, 0.05));
  auto fit = fit_surface(s, 2, 2, 1, PolynomialSpec{1, 1.0});
  ASSERT_OK(fit);
  const auto& c = std::get<PolynomialSurface>(*fit).coefficients[0];
  EXPECT_NEAR(c[0], 10.0, 1e-12);
  EXPECT_NEAR(c[1], 0.2 / 1.2, 1e-12);
  EXPECT_NEAR(c[2], 0.0, 1e-12);
}

TEST(PolynomialFit, DegreeZeroIsTheWeightedMean) {
  // The weighted mean is (1·1 + 0.5·4 + 0.25·10)/1.75. The rejected 1000 is excluded, and the
  // ridge does not touch the single constant term.
  std::vector<RawSample> s = {sample_at(0, 0, {1.0}, 1.0), sample_at(5, 5, {4.0}, 0.5),
                              sample_at(9, 2, {10.0}, 0.25)};
  s.push_back(sample_at(3, 3, {1000.0}));
  s.back().status = SampleStatus::kRejectedNoise;
  auto m = fit_surface(s, 10, 10, 1, PolynomialSpec{0, 1.0});
  ASSERT_OK(m);
  const auto& p = std::get<PolynomialSurface>(*m);
  EXPECT_NEAR(p.coefficients[0][0], (1.0 + 2.0 + 2.5) / 1.75, 1e-15);
}

TEST(PolynomialFit, ExactQuadraticAndOneColumnImages) {
  std::vector<RawSample> s;
  auto truth = [](double u, double v) { return 1.0 + 0.5 * u - 0.25 * v + 0.125 * u * v + u * u; };
  // Steps of 7 over 50 pixels give an 8×8 grid, enough for an exact quadratic with no ridge.
  for (std::size_t y = 0; y < 50; y += 7)
    for (std::size_t x = 0; x < 50; x += 7)
      s.push_back(sample_at(x, y, {truth(normalized(x, 50), normalized(y, 50))}));
  auto m = fit_surface(s, 50, 50, 1, PolynomialSpec{2, 0.0});
  ASSERT_OK(m);
  EXPECT_NEAR(evaluate_model_normalized(*m, 0, 0.3, -0.6), truth(0.3, -0.6), 1e-12);

  std::vector<RawSample> column;
  for (std::size_t y = 0; y < 20; ++y) column.push_back(sample_at(0, y, {static_cast<double>(y)}));
  // With width 1 every u is 0, so the u columns of the normal matrix are zero. The ridge's
  // diagonal of at least 1e-8 keeps those pivots above 1e-14.
  EXPECT_OK(fit_surface(column, 1, 20, 1, PolynomialSpec{2, 1e-8}));
  // Without a ridge the zero u column is a zero pivot.
  EXPECT_ERROR(fit_surface(column, 1, 20, 1, PolynomialSpec{1, 0.0}),
               "background surface fit is singular");
  std::vector<RawSample> none = column;
  for (auto& n : none) n.status = SampleStatus::kRejectedResidual;
  // With no accepted samples the unregularised constant term has a zero pivot, even though the
  // ridge is 1.
  EXPECT_ERROR(fit_surface(none, 1, 20, 1, PolynomialSpec{2, 1.0}),
               "background surface fit is singular");
}

TEST(RadialBasisFit, ControlPointsCountsAndInterpolation) {
  EXPECT_EQ(
      control_point_indices(100, 16),
      (std::vector<std::size_t>{0, 6, 13, 19, 26, 33, 39, 46, 52, 59, 66, 72, 79, 85, 92, 99}));
  EXPECT_EQ(control_point_indices(5, 16), (std::vector<std::size_t>{0, 1, 2, 3, 4}));

  std::vector<RawSample> s = {sample_at(0, 0, {1.0}), sample_at(9, 0, {2.0}),
                              sample_at(0, 9, {3.0})};
  // Three accepted samples are below the minimum of four control points.
  EXPECT_ERROR(fit_surface(s, 10, 10, 1, RadialBasisSpec{0.0, 16}),
               "not enough usable background samples: found 3, need at least 4");
  s.push_back(sample_at(9, 9, {7.0}));
  auto m = fit_surface(s, 10, 10, 1, RadialBasisSpec{0.0, 16});
  ASSERT_OK(m);
  // Without smoothing the surface goes through its control points.
  EXPECT_NEAR(evaluate_model_normalized(*m, 0, 1.0, 1.0), 7.0, 1e-12);
  EXPECT_NEAR(evaluate_model_normalized(*m, 0, -1.0, 1.0), 3.0, 1e-12);
  // Control points are taken in (y, x) order whatever the list order.
  const auto& r = std::get<RadialBasisSurface>(*m);
  // After sorting, the second centre is pixel (9, 0), which normalises to u = 1, v = −1.
  EXPECT_EQ(r.centers[1].u, 1.0);
  EXPECT_EQ(r.centers[1].v, -1.0);

  s.push_back(sample_at(9, 9, {7.0}));  // a duplicate centre, no smoothing: singular
  EXPECT_ERROR(fit_surface(s, 10, 10, 1, RadialBasisSpec{0.0, 16}),
               "background surface fit is singular");
  // Smoothing 0.1 adds to each diagonal entry and separates the two duplicate rows.
  EXPECT_OK(fit_surface(s, 10, 10, 1, RadialBasisSpec{0.1, 16}));
}

TEST(Surface, ReferenceLevelsAndResiduals) {
  std::vector<RawSample> s = {sample_at(0, 0, {1.0, 5.0}), sample_at(1, 0, {2.0, 6.0}),
                              sample_at(2, 0, {4.0, 9.0}), sample_at(3, 0, {8.0, 7.0})};
  s[3].status = SampleStatus::kRejectedNoise;
  // Accepted values are 1, 2, 4 and 5, 6, 9, whose medians are 2 and 6; the rejected sample is
  // ignored.
  auto ref = reference_levels(s, 2);
  ASSERT_OK(ref);
  EXPECT_EQ(*ref, (std::vector<double>{2.0, 6.0}));
  const FittedModel flat = PolynomialSurface{{{1.0}, {5.0}}, 0};
  const auto res = residuals(s, flat, 4, 1, 2);
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res[2].index, 2u);
  // Sample 2 gives 4−1 = 3 and 9−5 = 4 against the flat degree-0 model.
  EXPECT_EQ(res[2].residual, (std::vector<double>{3.0, 4.0}));
  for (auto& x : s) x.status = SampleStatus::kRejectedResidual;
  EXPECT_ERROR(reference_levels(s, 2),
               "not enough usable background samples: found 0, need at least 1");
}

}  // namespace
}  // namespace quorb_background
