// Plan application: layouts, the three strategies and chunked parallel runs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/fill.hpp"
#include "quorb_stretch/config.hpp"
#include "quorb_stretch/plan.hpp"

namespace quorb_stretch {
namespace {

// A quiet NaN placed in inputs to check what each strategy does with non-finite samples; under
// luminance preservation a pixel holding one comes out black.
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
// The one error text that apply_f32 returns for every layout failure (zero channels, a channel
// count unlike the plan's, or a sample count not divisible by it).
constexpr const char* kLayout = "stretch plan and input channel layout differ";

// Builds a plan through StretchConfig::resolve_explicit rather than from_resolved, so the curves
// are whatever the model resolves to for that channel count.
StretchPlan plan_of(StretchModel model, ColorStrategy strategy, std::size_t channels) {
  auto plan = StretchConfig{model, 0, strategy}.resolve_explicit(channels);
  EXPECT_OK(plan);
  return *plan;
}

// Copies the LargeBuffer result into a vector so EXPECT_EQ can compare it whole; on failure the
// EXPECT_OK is recorded and an empty vector is returned, so a caller's size assertion fails
// instead of reading past the end.
std::vector<float> applied(const StretchPlan& plan, const std::vector<float>& in,
                           std::size_t channels) {
  auto out = plan.apply_f32(in, channels);
  EXPECT_OK(out);
  if (!out) return {};
  return std::vector<float>(out->begin(), out->end());
}

// The curve count must match the strategy: unlinked needs one curve per channel (three for three
// channels), zero channels are refused, linked takes exactly one curve, and luminance-preserving
// needs three channels with one curve, so an empty list or a single channel fails.
TEST(StretchPlan, InvariantAndLayoutChecks) {
  const ResolvedCurve id{curve::Identity{}};
  EXPECT_OK(StretchPlan::from_resolved(3, ColorStrategy::kUnlinked, {id, id, id}));
  EXPECT_OK(StretchPlan::from_resolved(1, ColorStrategy::kUnlinked, {id}));
  constexpr const char* kMismatch = "resolved curves do not match the requested channel strategy";
  EXPECT_ERROR(StretchPlan::from_resolved(3, ColorStrategy::kUnlinked, {id}), kMismatch);
  EXPECT_ERROR(StretchPlan::from_resolved(0, ColorStrategy::kLinked, {id}), kMismatch);
  EXPECT_ERROR(StretchPlan::from_resolved(2, ColorStrategy::kLinked, {id, id}), kMismatch);
  EXPECT_ERROR(StretchPlan::from_resolved(1, ColorStrategy::kLuminancePreserving, {id}), kMismatch);
  EXPECT_ERROR(StretchPlan::from_resolved(3, ColorStrategy::kLuminancePreserving, {}), kMismatch);

  const StretchPlan rgb = plan_of({model::Identity{}}, ColorStrategy::kLinked, 3);
  // One channel against a three-channel plan, then seven samples that three does not divide, then
  // zero channels; an empty input with the right channel count divides evenly and yields an empty
  // buffer.
  EXPECT_ERROR(rgb.apply_f32(std::vector<float>(3, 0.5f), 1), kLayout);
  EXPECT_ERROR(rgb.apply_f32(std::vector<float>(7, 0.5f), 3), kLayout);
  EXPECT_ERROR(rgb.apply_f32(std::vector<float>(6, 0.5f), 0), kLayout);
  auto empty = rgb.apply_f32({}, 3);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(StretchPlan, LinkedAndUnlinkedMapThroughTheirCurves) {
  // Two three-channel pixels; the NaN and the negative sample check that the linked and unlinked
  // paths hand every value to the curve unchanged, since the expected output is built from
  // ResolvedCurve::map itself.
  const std::vector<float> in{0.2f, 0.4f, 0.6f, 0.8f, kNanF, -1.0f};
  const StretchPlan linked = plan_of({model::Linear{0.0, 0.8}}, ColorStrategy::kLinked, 3);
  std::vector<float> want;
  for (float x : in) want.push_back(linked.curves()[0].map(x));
  EXPECT_EQ(applied(linked, in, 3), want);

  auto unlinked = StretchPlan::from_resolved(
      3, ColorStrategy::kUnlinked,
      {ResolvedCurve{curve::Linear{0.0, 1.0}}, ResolvedCurve{curve::Linear{0.0, 2.0}},
       ResolvedCurve{curve::Asinh{0.0f, 1.0f, 10.0f}}});
  ASSERT_OK(unlinked);
  want.clear();
  // Sample i goes through curve i % 3, so the fourth sample (0.8) uses the first curve again and
  // the NaN uses the second.
  for (std::size_t i = 0; i < in.size(); ++i) want.push_back(unlinked->curves()[i % 3].map(in[i]));
  EXPECT_EQ(applied(*unlinked, in, 3), want);
}

TEST(StretchPlan, LuminancePreservingScalesPixels) {
  const StretchPlan mtf =
      plan_of({model::Mtf{0.0, 0.2, 1.0}}, ColorStrategy::kLuminancePreserving, 3);
  const ResolvedCurve& c = mtf.curves()[0];
  // Seven RGB pixels: an ordinary one, black, one with a NaN, one whose peak would exceed 1, one
  // with a negative red, a faint one below the luminance floor, and a faint one just above it.
  const std::vector<float> in{0.1f,  0.2f, 0.05f, 0.0f,   0.0f, 0.0f,  1.0f,
                              kNanF, 1.0f, 0.9f,  0.1f,   0.1f, -0.2f, 0.3f,
                              0.1f,  0.0f, 2e-8f, -1e-7f, 0.0f, 1e-7f, 0.0f};
  const std::vector<float> out = applied(mtf, in, 3);
  ASSERT_EQ(out.size(), in.size());
  // Ratios kept while the peak stays below 1.
  const float l0 = static_cast<float>((0.2126 * 0.1f + 0.7152 * 0.2f) + 0.0722 * 0.05f);
  const float k0 = c.map(l0) / l0;
  EXPECT_EQ(out[0], 0.1f * k0);
  EXPECT_EQ(out[1], 0.2f * k0);
  EXPECT_EQ(out[2], 0.05f * k0);
  // A black pixel becomes grey at map(0); a pixel with a NaN becomes black.
  for (int i = 3; i < 6; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], c.map(0.0f));
  for (int i = 6; i < 9; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], 0.0f);
  // The largest channel would pass 1: k = 1 / peak.
  EXPECT_EQ(out[9], 1.0f);
  EXPECT_EQ(out[10], 0.1f * (1.0f / 0.9f));
  // A negative channel is scaled and clamped to 0.
  EXPECT_EQ(out[12], 0.0f);
  EXPECT_GT(out[13], 0.0f);
  // Luminance 7.1e-9, not above 1e-8: grey. Luminance 7.2e-8: scaled, so red and blue stay 0.
  const float dim = static_cast<float>((0.2126 * 0.0f + 0.7152 * 2e-8f) + 0.0722 * -1e-7f);
  for (int i = 15; i < 18; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], c.map(dim));
  EXPECT_EQ(out[18], 0.0f);
  EXPECT_GT(out[19], 1e-7f);
  EXPECT_EQ(out[20], 0.0f);
}

TEST(StretchPlan, ChunkedRunsEqualPixelByPixel) {
  // Three chunks and a tail, every strategy, against ResolvedCurve::map one sample at a time.
  const std::size_t pixels = 2 * kApplyChunkPixels + 1234;
  std::vector<float> in =
      quorb_base::test_support::uniform_samples<float>(3 * pixels, -0.1f, 1.2f, 7);
  in[5] = kNanF;
  // Sample 3 × 16384 is the first channel of the first pixel of the second chunk, so a boundary
  // pixel carries the infinity.
  in[3 * kApplyChunkPixels] = INFINITY;
  const StretchModel model{model::Asinh{0.01, 0.9, 25.0}};
  for (ColorStrategy s : {ColorStrategy::kLinked, ColorStrategy::kUnlinked}) {
    const StretchPlan plan = plan_of(model, s, 3);
    const std::vector<float> out = applied(plan, in, 3);
    ASSERT_EQ(out.size(), in.size());
    // Unlinked output is compared with the first curve on every channel, which holds because the
    // model resolves to curves that map alike on all three channels.
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], plan.curves()[0].map(in[i])) << i;
  }
  const StretchPlan lum = plan_of(model, ColorStrategy::kLuminancePreserving, 3);
  const std::vector<float> whole = applied(lum, in, 3);
  // Every 997th pixel is run on its own and must match the chunked whole, so neither the chunk
  // split nor the worker pool may change the luminance scaling of any pixel.
  for (std::size_t p = 0; p < pixels; p += 997) {
    const std::vector<float> one(in.begin() + static_cast<std::ptrdiff_t>(3 * p),
                                 in.begin() + static_cast<std::ptrdiff_t>(3 * p + 3));
    const std::vector<float> got = applied(lum, one, 3);
    for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ(whole[3 * p + c], got[c]) << p;
  }
}

}  // namespace
}  // namespace quorb_stretch
