// The parameter rules of every model, checked through explicit and data-driven resolution.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_stretch/config.hpp"
#include "quorb_stretch/model.hpp"

namespace quorb_stretch {
namespace {

using quorb_base::test_support::outcome;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each expectation is kOk or the exact text of the first failing rule. The strings must match the
// messages in model.cpp character for character.
constexpr const char* kOk = "ok";
constexpr const char* kBlackWhite = "stretch black and white points must be finite and increasing";
constexpr const char* kF32 =
    "stretch black and white points must remain finite and increasing at f32 precision";
constexpr const char* kStrength = "asinh strength must be finite and greater than zero";
constexpr const char* kPercent =
    "stretch percentiles must be finite, within zero and one, and increasing";
constexpr const char* kMtf = "MTF shadows, midtone, and highlights must form a finite valid curve";
constexpr const char* kGhsRange =
    "GHS parameters must satisfy S in [0, 20], b in [-5, 15], and 0 <= LP <= SP <= HP <= 1";
constexpr const char* kTarget = "target median must be finite and between zero and one";
constexpr const char* kClip = "shadows clip must be finite and non-positive";

struct Case {
  StretchModel model;
  const char* expected;
};

// Explicit models resolve alone. Data-driven ones go through StretchConfig::resolve_for on a small
// image, because their rules run only there.
std::string resolve(const StretchModel& m) {
  if (!m.is_data_driven()) return outcome(m.resolve_explicit());
  // Data-driven rules run after the analysis of an image.
  const std::vector<float> image{0.1f, 0.2f, 0.3f, 0.4f};
  const StretchConfig config{m, 100, ColorStrategy::kLinked};
  return outcome(config.resolve_for(image, 1));
}

// Arguments follow model::Ghs field order (S, b, SP, LP, HP), not LP, SP, HP. Black and white
// default to 0 and 1.
model::Ghs ghs(double s, double b, double sp, double lp, double hp, double black = 0.0,
               double white = 1.0) {
  return {s, b, sp, lp, hp, black, white};
}

// Models with several bad parameters show which rule runs first. Asinh{2, 1, NaN} reports
// black/white, not strength. PercentileAsinh {0.5, 0.6, -1} reports strength, but {0.6, 0.5, -1}
// reports percentiles. AutoMtf{NaN, 1} reports the target.
TEST(StretchRules, EveryModelChecksItsParametersInOrder) {
  // Mtf takes shadows, midtone, highlights in that order, so Mtf{0, 1, 1} fails on midtone 1.
  // Linear{0, 1e39} passes while Asinh with the same points fails the f32 rule. ghs(5, 2, 0.4,
  // 0.4, 0.4) is valid with all three points equal. ghs(1e-320, ...) passes the range rules and
  // fails only when the curve is built.
  const Case cases[] = {
      {{model::Identity{}}, kOk},
      {{model::Linear{0.0, 1.0}}, kOk},
      {{model::Linear{1.0, 1.0}}, kBlackWhite},
      {{model::Linear{kNan, 1.0}}, kBlackWhite},
      {{model::Linear{0.0, kInf}}, kBlackWhite},
      {{model::Linear{0.0, 1e39}}, kOk},
      {{model::Asinh{0.0, 1e39, 10.0}}, kF32},
      {{model::Asinh{1.0, 1.0 + 1e-12, 10.0}}, kF32},
      {{model::Asinh{2.0, 1.0, kNan}}, kBlackWhite},
      {{model::Asinh{0.0, 1.0, 1e-46}}, kStrength},
      {{model::Asinh{0.0, 1.0, 0x1p-150}}, kStrength},  // the largest value with an f32 zero
      {{model::Asinh{0.0, 1.0, 1e-45}}, kOk},
      {{model::Asinh{0.0, 1.0, 0.0}}, kStrength},
      {{model::Asinh{0.0, 1.0, 1e39}}, kStrength},
      {{model::Asinh{0.0, 1.0, kNan}}, kStrength},
      {{model::PercentileAsinh{0.0, 1.0, 10.0}}, kOk},
      {{model::PercentileAsinh{0.5, 0.5, 10.0}}, kPercent},
      {{model::PercentileAsinh{-0.1, 0.5, 10.0}}, kPercent},
      {{model::PercentileAsinh{0.1, 1.5, 10.0}}, kPercent},
      {{model::PercentileAsinh{kNan, 0.5, 10.0}}, kPercent},
      {{model::PercentileAsinh{0.5, 0.6, -1.0}}, kStrength},
      {{model::PercentileAsinh{0.6, 0.5, -1.0}}, kPercent},
      {{model::Mtf{0.0, 0.0, 1.0}}, kOk},
      {{model::Mtf{0.0, 1.0, 1.0}}, kMtf},
      {{model::Mtf{-0.5, 0.5, 2.0}}, kOk},
      {{model::Mtf{0.5, 0.5, 0.5}}, kMtf},
      {{model::Mtf{1.0, 0.5, 1.0 + 1e-12}}, kMtf},
      {{model::Mtf{-1e39, 0.5, 1.0}}, kMtf},
      {{model::Mtf{0.0, 0.5, 1e39}}, kMtf},
      {{model::Mtf{0.0, -0.1, 1.0}}, kMtf},
      {{model::Mtf{0.0, kNan, 1.0}}, kMtf},
      {{ghs(20.0, 0.0, 0.5, 0.2, 0.8)}, kOk},
      {{ghs(5.0, -5.0, 0.5, 0.2, 0.8)}, kOk},
      {{ghs(5.0, 15.0, 0.5, 0.2, 0.8)}, kOk},
      {{ghs(5.0, 2.0, 0.4, 0.4, 0.4)}, kOk},
      {{ghs(20.000001, 0.0, 0.5, 0.2, 0.8)}, kGhsRange},
      {{ghs(-0.1, 0.0, 0.5, 0.2, 0.8)}, kGhsRange},
      {{ghs(5.0, 15.1, 0.5, 0.2, 0.8)}, kGhsRange},
      {{ghs(5.0, 0.0, 0.5, 0.6, 0.8)}, kGhsRange},
      {{ghs(5.0, 0.0, 0.5, 0.2, 0.4)}, kGhsRange},
      {{ghs(5.0, 0.0, 1.5, 0.2, 0.8)}, kGhsRange},
      {{ghs(kNan, 0.0, 0.5, 0.2, 0.8)}, kGhsRange},
      {{ghs(30.0, 0.0, 0.5, 0.2, 0.8, 1.0, 1.0)}, kBlackWhite},
      // D = expm1(S) is so small that the raw curve is flat: zero range.
      {{ghs(1e-320, 2.0, 0.5, 0.0, 1.0)},
       "GHS parameters do not produce a finite increasing curve"},
      {{model::AutoMtf{0.0, 0.0}}, kOk},
      {{model::AutoMtf{1.0, 0.0}}, kTarget},
      {{model::AutoMtf{kNan, 1.0}}, kTarget},
      {{model::AutoMtf{0.25, 1.0}}, kClip},
      {{model::AutoMtf{0.25, -1e39}}, kClip},
      {{model::AutoMtf{0.25, -kInf}}, kClip},
  };
  for (const Case& c : cases) {
    // Cases have no names, so the model tag identifies the failing entry.
    SCOPED_TRACE(testing::Message() << "model tag " << c.model.value.index());
    EXPECT_EQ(resolve(c.model), c.expected);
  }
}

TEST(StretchRules, ExplicitResolutionOfDataDrivenModelsNeedsAnImage) {
  // Both data-driven tags must report is_data_driven and refuse explicit resolution.
  for (const StretchModel& m : {StretchModel{model::PercentileAsinh{0.01, 0.995, 10.0}},
                                StretchModel{model::AutoMtf{0.2, -2.8}}}) {
    EXPECT_TRUE(m.is_data_driven());
    EXPECT_ERROR(m.resolve_explicit(), "data-driven stretch model requires image analysis");
  }
}

// Asinh black, white and strength and MTF shadows and highlights are stored as f32 (0.1 becomes
// 0.1f), while the MTF midtone stays f64. S = 0 gives D = expm1(0) = 0, and the model resolves to
// a Linear curve keeping black 0.1 and white 0.9 in f64.
TEST(StretchRules, ExplicitCurvesKeepTheirParametersAtTheirPrecision) {
  auto asinh = StretchModel{model::Asinh{0.1, 0.7, 10.0}}.resolve_explicit();
  ASSERT_OK(asinh);
  const auto& a = std::get<curve::Asinh>(asinh->kind);
  EXPECT_EQ(a.black, 0.1f);
  EXPECT_EQ(a.white, 0.7f);
  EXPECT_EQ(a.strength, 10.0f);
  auto mtf = StretchModel{model::Mtf{0.1, 0.3, 0.9}}.resolve_explicit();
  ASSERT_OK(mtf);
  const auto& m = std::get<curve::Mtf>(mtf->kind);
  EXPECT_EQ(m.shadows, 0.1f);
  EXPECT_EQ(m.highlights, 0.9f);
  EXPECT_EQ(m.midtone, 0.3);
  auto flat = StretchModel{ghs(0.0, 2.0, 0.5, 0.2, 0.8, 0.1, 0.9)}.resolve_explicit();
  ASSERT_OK(flat);
  const auto& l = std::get<curve::Linear>(flat->kind);
  EXPECT_EQ(l.black, 0.1);
  EXPECT_EQ(l.white, 0.9);
}

}  // namespace
}  // namespace quorb_stretch
