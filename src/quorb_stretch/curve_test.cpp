// Transfer curves: evaluation edge cases, curve identities and GHS continuity.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_stretch/curve.hpp"
#include "quorb_stretch/internal/evaluate.hpp"
#include "quorb_stretch/model.hpp"

namespace quorb_stretch {
namespace {

constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();

// Resolves an explicit model through its parameter rules, the same way callers build curves, so a
// GHS curve arrives with the fields precomputed at build. A failed resolution is recorded as a
// test failure.
ResolvedCurve resolved(StretchModel m) {
  auto c = m.resolve_explicit();
  EXPECT_OK(c);
  return *c;
}

// Builds the curve directly, bypassing check_mtf, so midtones that the model rules reject (midtone
// 1, or the solved midtones of MtfIdentities) can still be evaluated.
ResolvedCurve mtf(float shadows, float highlights, double midtone) {
  return ResolvedCurve{curve::Mtf{shadows, highlights, midtone}};
}

// Each evaluator returns 0 before any arithmetic when the sample is not finite. Without that test,
// identity on +infinity would clamp to 1.
TEST(TransferCurves, NonFiniteSamplesMapToZeroForEveryKind) {
  const ResolvedCurve curves[] = {
      ResolvedCurve{curve::Identity{}},
      ResolvedCurve{curve::Linear{0.0, 1.0}},
      ResolvedCurve{curve::Asinh{0.0f, 1.0f, 10.0f}},
      mtf(0.0f, 1.0f, 0.5),
      resolved({model::Ghs{5.0, 1.5, 0.3, 0.1, 0.9, 0.0, 1.0}}),
  };
  for (const ResolvedCurve& c : curves) {
    // The variant index names the kind: 0 identity up to 4 GHS.
    SCOPED_TRACE(c.kind.index());
    for (float x : {kNanF, kInfF, -kInfF}) EXPECT_EQ(c.map(x), 0.0f);
  }
}

TEST(TransferCurves, ExplicitKindsMapTheirExamples) {
  struct Case {
    ResolvedCurve curve;
    float x;
    float y;
  };
  // Linear's expected value promotes 0.3f to f64 and divides in f64, as LinearEval does, then
  // rounds to f32. For mtf(0.25, 0.75, 0.5) the shift is 1 - 0.75 = 0.25, so g = (x - 0.25) + 0.25
  // = x, and midtone 0.5 returns g. At -0.01, g <= 0 gives 0. For midtone 0, g = x - 0.25 and the
  // quotient is (-g) / (-g) = 1 for any g > 0.
  const Case cases[] = {
      {ResolvedCurve{curve::Identity{}}, 2.5f, 1.0f},
      {ResolvedCurve{curve::Identity{}}, -1.0f, 0.0f},
      {ResolvedCurve{curve::Identity{}}, 0.25f, 0.25f},
      {ResolvedCurve{curve::Linear{0.1, 0.5}}, 0.3f, static_cast<float>((0.3f - 0.1) / 0.4)},
      {ResolvedCurve{curve::Asinh{0.0f, 1.0f, 10.0f}}, 0.0f, 0.0f},
      {ResolvedCurve{curve::Asinh{0.0f, 1.0f, 10.0f}}, 1.0f, 1.0f},
      {ResolvedCurve{curve::Asinh{0.0f, 1.0f, 10.0f}}, -3.0f, 0.0f},
      {mtf(0.25f, 0.75f, 0.5), 0.5f, 0.5f},
      {mtf(0.25f, 0.75f, 0.5), 0.75f, 0.75f},
      {mtf(0.25f, 0.75f, 0.5), 0.2f, 0.2f},
      {mtf(0.25f, 0.75f, 0.5), -0.01f, 0.0f},
      // Midtone 0 sends everything above shadows + highlights - 1 to 1.
      {mtf(0.5f, 0.75f, 0.0), 0.2500001f, 1.0f},
      {mtf(0.5f, 0.75f, 0.0), 0.25f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.curve.kind.index() << " x " << c.x);
    EXPECT_EQ(c.curve.map(c.x), c.y);
  }
  // mtf {0, 1, 0.5} is the identity on [0, 1].
  for (int i = 0; i <= 1000; ++i) {
    // With m = 0.5 the denominator is 0·g - 0.5 = -0.5 and the numerator -0.5·g. Halving is exact
    // in binary, so the result is g bit for bit.
    const float x = static_cast<float>(i) / 1000.0f;
    EXPECT_EQ(mtf(0.0f, 1.0f, 0.5).map(x), x);
  }
}

// With shadows 0 and highlights 1, g = x. So 0 and 1 hit the g <= 0 and g >= 1 branches, and x = m
// gives (m-1)m / (2m² - 2m) = 1/2.
TEST(TransferCurves, MtfIdentities) {
  for (double m : {0.001, 0.05, 0.25, 0.5, 0.75, 0.95}) {
    SCOPED_TRACE(m);
    const ResolvedCurve c = mtf(0.0f, 1.0f, m);
    EXPECT_EQ(c.map(0.0f), 0.0f);
    EXPECT_EQ(c.map(1.0f), 1.0f);
    EXPECT_NEAR(c.map(static_cast<float>(m)), 0.5f, 1e-5);
    // The midtone MTF(t, x) places x at t.
    for (double t : {0.0, 0.1, 0.2, 0.5, 0.9}) {
      const double x = m;
      // Solves MTF(placed, x) = t for the midtone. For t = 0.5 it gives placed = x, and for t = 0
      // it gives placed = 1.
      const double placed = (t - 1.0) * x / ((2.0 * t - 1.0) * x - t);
      EXPECT_NEAR(mtf(0.0f, 1.0f, placed).map(static_cast<float>(x)), t, 1e-5);
    }
  }
}

TEST(TransferCurves, MidtoneOneKeepsNegativeZero) {
  // (m - 1)·g is +0 and the denominator negative: the quotient is -0.0 and the clamp keeps it.
  const float y = mtf(0.0f, 1.0f, 1.0).map(0.5f);
  // clamp_unit tests !(y >= 0), and -0.0 >= 0 holds, so the negative zero passes through
  // unchanged.
  EXPECT_EQ(y, 0.0f);
  EXPECT_TRUE(std::signbit(y));
}

TEST(TransferCurves, GhsPicksItsBaseFormByLocalIntensity) {
  // Each expectation is the exact expression of one branch, so EXPECT_EQ requires the branch
  // tested first to win. b = -1 takes log1p before the b < 0 form. 1e-9 is within the 1e-8 epsilon
  // of 0, so it takes the exponential. 5e-8 is outside it and falls to the general power form.
  const double d = std::expm1(3.0);
  const double x = 0.3;
  EXPECT_EQ(ghs_base(d, -1.0, x), std::log1p(d * x));
  EXPECT_EQ(ghs_base(d, 1e-9, x), 1.0 - std::exp(-d * x));
  EXPECT_EQ(ghs_base(d, 5e-8, x), 1.0 - std::pow(1.0 + d * 5e-8 * x, -1.0 / 5e-8));
  EXPECT_EQ(ghs_base(d, 1.0, x), 1.0 - 1.0 / (d * x + 1.0));
  EXPECT_EQ(ghs_base(d, -2.0, x), (1.0 - std::pow(1.0 - d * -2.0 * x, -1.0 / -2.0)) / (d * -1.0));
  EXPECT_EQ(ghs_base(d, 2.0, x), 1.0 - std::pow(1.0 + d * 2.0 * x, -0.5));
}

// The raw normalised value (before the final clamp and rounding) of a built GHS curve.
double ghs_raw(const ResolvedCurve& c, double u) {
  return internal::ghs_normalised(std::get<curve::Ghs>(c.kind), u);
}

// The point sets cover no linear tails (LP 0, HP 1), SP equal to HP, and LP equal to SP, so some
// branches of ghs_normalised are empty.
TEST(TransferCurves, GhsIsContinuousWithContinuousSlope) {
  const double bs[] = {-5.0, -1.0, -0.5, 0.0, 1e-9, 1.0, 2.0, 15.0};
  const double ss[] = {0.5, 2.0, 5.0};
  struct Points {
    double lp, sp, hp;
  };
  const Points points[] = {{0.0, 0.0, 1.0}, {0.1, 0.3, 0.9}, {0.2, 0.5, 0.5}, {0.4, 0.4, 0.8}};
  for (double s : ss) {
    for (double b : bs) {
      for (const Points& p : points) {
        SCOPED_TRACE(testing::Message() << "S " << s << " b " << b << " LP " << p.lp << " SP "
                                        << p.sp << " HP " << p.hp);
        const ResolvedCurve c = resolved({model::Ghs{s, b, p.sp, p.lp, p.hp, 0.0, 1.0}});
        // Offset and range must normalise the raw curve so that u = 0 and u = 1 land on 0 and 1.
        EXPECT_NEAR(ghs_raw(c, 0.0), 0.0, 1e-12);
        EXPECT_NEAR(ghs_raw(c, 1.0), 1.0, 1e-12);
        EXPECT_EQ(c.map(0.0f), 0.0f);
        EXPECT_EQ(c.map(1.0f), 1.0f);
        for (double at : {p.lp, p.sp, p.hp}) {
          const double h = 1e-8;
          const double left = ghs_raw(c, at - h);
          const double mid = ghs_raw(c, at);
          const double right = ghs_raw(c, at + h);
          const double slope_left = (mid - left) / h;
          const double slope_right = (right - mid) / h;
          // Finite-difference error grows with the slope, so the tolerances scale with the left
          // slope and never fall below the unscaled value.
          const double scale = std::max(1.0, std::abs(slope_left));
          EXPECT_NEAR(left, mid, 1e-5 * scale);
          EXPECT_NEAR(right, mid, 1e-5 * scale);
          EXPECT_NEAR(slope_left, slope_right, 1e-3 * scale);
        }
      }
    }
  }
}

TEST(TransferCurves, GhsMapsBlackAndWhiteToTheEnds) {
  // u = clamp((x - 0.25) / 0.5). Samples at or below black give u = 0, and samples at or above
  // white give u = 1.
  const ResolvedCurve c = resolved({model::Ghs{4.0, 0.5, 0.4, 0.1, 0.9, 0.25, 0.75}});
  for (float x : {-5.0f, 0.1f, 0.25f}) EXPECT_EQ(c.map(x), 0.0f);
  for (float x : {0.75f, 0.9f, 7.0f}) EXPECT_EQ(c.map(x), 1.0f);
  float last = 0.0f;
  // 0.25 + 0.001·500 reaches white, so the sweep spans [black, white] in 501 steps and requires a
  // non-decreasing output.
  for (int i = 0; i <= 500; ++i) {
    const float y = c.map(0.25f + 0.001f * static_cast<float>(i));
    EXPECT_GE(y, last);
    last = y;
  }
}

}  // namespace
}  // namespace quorb_stretch
