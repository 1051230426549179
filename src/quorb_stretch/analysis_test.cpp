// Sample statistics, the strided analysis and data-driven curve resolution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_stretch/analysis.hpp"
#include "quorb_stretch/config.hpp"

namespace quorb_stretch {
namespace {

constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();

// A percentile-asinh request with strength 10, the given percentiles, sample budget and strategy
// (linked by default).
StretchConfig percentile(double lo, double hi, std::size_t max_samples,
                         ColorStrategy strategy = ColorStrategy::kLinked) {
  return {StretchModel{model::PercentileAsinh{lo, hi, 10.0}}, max_samples, strategy};
}

// An auto-MTF request with the given target median, shadows clip, budget and strategy.
StretchConfig auto_mtf(double target, double clip, std::size_t max_samples,
                       ColorStrategy strategy = ColorStrategy::kLinked) {
  return {StretchModel{model::AutoMtf{target, clip}}, max_samples, strategy};
}

// The asinh curve at position i of the plan; at() and std::get throw when the position or the
// curve kind is wrong.
curve::Asinh asinh_of(const StretchPlan& plan, std::size_t i = 0) {
  return std::get<curve::Asinh>(plan.curves().at(i).kind);
}

TEST(StretchAnalysis, DistributionTakesUpperMedianAndUnscaledMad) {
  // The NaN is dropped, leaving {1, 2, 3, 4}. The median is index 2, which is 3. The deviations
  // {2, 1, 0, 1} sort to {0, 1, 1, 2}, giving a MAD of 1.
  auto d = Distribution::create({4.0f, kNanF, 2.0f, 1.0f, 3.0f}, "image");
  ASSERT_OK(d);
  EXPECT_EQ(d->samples, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
  EXPECT_EQ(d->count, 4u);
  EXPECT_EQ(d->min, 1.0);
  EXPECT_EQ(d->max, 4.0);
  EXPECT_EQ(d->median, 3.0);
  EXPECT_EQ(d->mad, 1.0);
  // -0.0 sorts before +0.0, so the negative zero lands at index 0.
  auto zeros = Distribution::create({0.0f, -0.0f}, "image");
  ASSERT_OK(zeros);
  EXPECT_TRUE(std::signbit(zeros->samples[0]));
  EXPECT_ERROR(Distribution::create({kNanF, INFINITY}, "channel 2"),
               "channel 2 contains no finite samples");
}

TEST(StretchAnalysis, StrideSpreadsTheBudgetOverTheImage) {
  // Ten pixels, budget 3: stride 4, analysed pixels 0, 4 and 8 (values 0, 40, 80).
  std::vector<float> image(10);
  for (int i = 0; i < 10; ++i) image[static_cast<std::size_t>(i)] = 10.0f * static_cast<float>(i);
  // Percentiles 0 and 1 index the first and last analysed samples, 0 and 80; pixel 9 (value 90) is
  // never seen.
  auto plan = percentile(0.0, 1.0, 3).resolve_for(image, 1);
  ASSERT_OK(plan);
  EXPECT_EQ(asinh_of(*plan).black, 0.0f);
  EXPECT_EQ(asinh_of(*plan).white, 80.0f);
  // A budget equal to the channel count analyses pixel 0 only.
  const std::vector<float> rgb{0.5f, 0.25f, 0.75f, 1.0f, 1.0f, 1.0f};
  auto one = percentile(0.0, 1.0, 3).resolve_for(rgb, 3);
  ASSERT_OK(one);
  // With one channel budgeted per value, the budget is one pixel. Linked pools that pixel's 0.5,
  // 0.25 and 0.75, so black and white are its minimum and maximum.
  EXPECT_EQ(asinh_of(*one).black, 0.25f);
  EXPECT_EQ(asinh_of(*one).white, 0.75f);
}

TEST(StretchAnalysis, PercentilesIndexTheSortedSamples) {
  std::vector<float> image(1000);
  // 7919 shares no factor with 1000, so i * 7919 mod 1000 runs through every value 0 to 999 once.
  // The sorted samples are therefore k / 1000. A budget far above 1000 keeps the stride at 1.
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
  auto plan = percentile(0.01, 0.995, 200000).resolve_for(image, 1);
  ASSERT_OK(plan);
  EXPECT_EQ(asinh_of(*plan).black, 0.01f);   // index floor(0.01 * 1000) = 10
  EXPECT_EQ(asinh_of(*plan).white, 0.995f);  // index 995
  EXPECT_EQ(asinh_of(*plan).strength, 10.0f);
  auto top = percentile(0.5, 1.0, 200000).resolve_for(image, 1);
  ASSERT_OK(top);
  // Percentile 1.0 gives index 1000, clamped to the last index 999, so white is 0.999.
  EXPECT_EQ(asinh_of(*top).white, 0.999f);  // index min(1000, n - 1)
  const std::vector<float> flat(50, 0.25f);
  auto constant = percentile(0.01, 0.995, 200000).resolve_for(flat, 1);
  ASSERT_OK(constant);
  // Every sample is 0.25, so white is lifted 2^-23 above black.
  EXPECT_EQ(asinh_of(*constant).white, 0.25f + 0x1p-23f);
}

TEST(StretchAnalysis, AutoMtfPlacesTheMedian) {
  // Median 0.25, MAD 0.05: sigma 0.07413, shadows at median - 2.8 sigma.
  std::vector<float> image;
  for (float v : {0.15f, 0.2f, 0.25f, 0.3f, 0.35f}) image.push_back(v);
  // The sample deviations from 0.25 are {0.1, 0.05, 0, 0.05, 0.1}, so the MAD is 0.05. Shadows
  // land near 0.25 - 0.2076, about 0.042.
  auto plan = auto_mtf(0.2, -2.8, 100).resolve_for(image, 1);
  ASSERT_OK(plan);
  const auto& c = std::get<curve::Mtf>(plan->curves()[0].kind);
  auto set = Distribution::create(image, "image");
  ASSERT_OK(set);
  const float sigma = static_cast<float>(set->mad) * 1.4826f;
  EXPECT_EQ(c.shadows, std::max(0.0f, 0.25f + -2.8f * sigma));
  EXPECT_EQ(c.highlights, 1.0f);
  // The resolved curve carries the median to the target median to within 1e-6.
  EXPECT_NEAR(plan->curves()[0].map(0.25f), 0.2f, 1e-6);

  const std::vector<float> flat(20, 0.3f);
  // Twenty equal values give a MAD of 0, hence sigma 0 and the identity curve.
  auto identity = auto_mtf(0.2, -2.8, 100).resolve_for(flat, 1);
  ASSERT_OK(identity);
  EXPECT_TRUE(std::holds_alternative<curve::Identity>(identity->curves()[0].kind));

  // Median 0: shadows 0, x = 0, midtone 0: every positive sample maps to 1.
  const std::vector<float> dark{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f};
  // The median 0 is not above 0.5, and 0 + clip * sigma is negative, so shadows floor at 0.
  auto black = auto_mtf(0.2, -2.8, 100).resolve_for(dark, 1);
  ASSERT_OK(black);
  const auto& b = std::get<curve::Mtf>(black->curves()[0].kind);
  EXPECT_EQ(b.shadows, 0.0f);
  EXPECT_EQ(b.midtone, 0.0);
  EXPECT_EQ(black->curves()[0].map(1e-6f), 1.0f);

  // A bright image: median 0.6, clip 0: highlights 0.6, x = 1, midtone 1.
  const std::vector<float> bright{0.5f, 0.55f, 0.6f, 0.65f, 0.7f};
  // Median 0.6 is above 0.5. With clip 0 the highlights equal the median, x = (0.6 - 0.6) + 1 = 1,
  // so the midtone is 1.
  auto high = auto_mtf(0.2, 0.0, 100).resolve_for(bright, 1);
  ASSERT_OK(high);
  const auto& h = std::get<curve::Mtf>(high->curves()[0].kind);
  EXPECT_EQ(h.shadows, 0.0f);
  EXPECT_EQ(h.highlights, 0.6f);
  EXPECT_EQ(h.midtone, 1.0);
  // With a clip the highlights lie above the median, which still maps to the target.
  auto clipped = auto_mtf(0.2, -2.8, 100).resolve_for(bright, 1);
  ASSERT_OK(clipped);
  auto bright_set = Distribution::create(bright, "image");
  ASSERT_OK(bright_set);
  const float bright_sigma = static_cast<float>(bright_set->mad) * 1.4826f;
  // A negative clip moves the highlights up by 2.8 sigma from the median.
  EXPECT_EQ(std::get<curve::Mtf>(clipped->curves()[0].kind).highlights,
            0.6f - -2.8f * bright_sigma);
  EXPECT_NEAR(clipped->curves()[0].map(0.6f), 0.2f, 1e-6);

  // A median of exactly 0.5 is not bright: shadows at the median, x = 0, midtone 0.
  const std::vector<float> half{0.4f, 0.45f, 0.5f, 0.55f, 0.6f};
  // The comparison is strict, so a median of 0.5 takes the dark branch: shadows 0.5 + 0, x = 0,
  // midtone 0.
  auto mid = auto_mtf(0.2, 0.0, 100).resolve_for(half, 1);
  ASSERT_OK(mid);
  const auto& hm = std::get<curve::Mtf>(mid->curves()[0].kind);
  EXPECT_EQ(hm.shadows, 0.5f);
  EXPECT_EQ(hm.highlights, 1.0f);
  EXPECT_EQ(hm.midtone, 0.0);

  // Only a sigma of at most 2^-23 counts as flat: MAD 2^-23 (sigma 1.48 * 2^-23) is stretched,
  // MAD 2^-24 (sigma 0.74 * 2^-23) is not.
  const auto around = [](float step) {
    std::vector<float> v;
    for (float k : {-2.0f, -1.0f, 0.0f, 1.0f, 2.0f}) v.push_back(0.25f + k * step);
    return v;
  };
  auto stretched = auto_mtf(0.2, -2.8, 100).resolve_for(around(0x1p-23f), 1);
  ASSERT_OK(stretched);
  EXPECT_TRUE(std::holds_alternative<curve::Mtf>(stretched->curves()[0].kind));
  auto flat_enough = auto_mtf(0.2, -2.8, 100).resolve_for(around(0x1p-24f), 1);
  ASSERT_OK(flat_enough);
  EXPECT_TRUE(std::holds_alternative<curve::Identity>(flat_enough->curves()[0].kind));
}

TEST(StretchAnalysis, FailuresComeInTheirOrder) {
  const std::vector<float> rgb{0.1f, kNanF, 0.3f, 0.4f, kNanF, 0.6f};
  const std::vector<float> gray{0.1f, 0.2f, 0.3f};
  const std::vector<float> none;
  const std::vector<float> nan_first{kNanF, 0.5f, 0.6f, 0.7f};
  constexpr const char* kLayout =
      "image samples must have non-zero dimensions and complete interleaved pixels";
  // No samples, zero channels and a length that is not a multiple of the channel count all fail
  // the layout rule.
  EXPECT_ERROR(percentile(0.0, 1.0, 10).resolve_for(none, 1), kLayout);
  EXPECT_ERROR(percentile(0.0, 1.0, 10).resolve_for(gray, 0), kLayout);
  EXPECT_ERROR(percentile(0.0, 1.0, 10).resolve_for(std::vector<float>(7, 0.5f), 3), kLayout);
  // The layout is checked before the parameters.
  EXPECT_ERROR(percentile(0.5, 0.5, 10).resolve_for(none, 1), kLayout);
  // A budget of 2 cannot hold one three-channel pixel; a budget of 0 cannot hold even a single
  // value.
  EXPECT_ERROR(percentile(0.0, 1.0, 2).resolve_for(rgb, 3),
               "maximum analysis samples must accommodate one complete pixel");
  EXPECT_ERROR(percentile(0.0, 1.0, 0).resolve_for(gray, 1),
               "maximum analysis samples must accommodate one complete pixel");
  // Budget 1 of 4 pixels analyses only the NaN at pixel 0, though others are finite.
  EXPECT_ERROR(percentile(0.0, 1.0, 1).resolve_for(nan_first, 1),
               "image contains no finite samples");
  // Both pixels have NaN in channel 1, so the pooled set survives but channel 1's list is empty.
  EXPECT_ERROR(percentile(0.0, 1.0, 10, ColorStrategy::kUnlinked).resolve_for(rgb, 3),
               "channel 1 contains no finite samples");
  // Each pixel carries a NaN, so no luminance is computed and the empty luminance list yields this
  // message.
  EXPECT_ERROR(percentile(0.0, 1.0, 10, ColorStrategy::kLuminancePreserving).resolve_for(rgb, 3),
               "luminance-preserving stretch requires exactly three channels");
  // One channel produces no luminance list at all.
  EXPECT_ERROR(percentile(0.0, 1.0, 10, ColorStrategy::kLuminancePreserving).resolve_for(gray, 1),
               "luminance-preserving stretch requires exactly three channels");
  // The parameter rules run after the statistics.
  EXPECT_ERROR(percentile(0.5, 0.5, 10, ColorStrategy::kUnlinked).resolve_for(rgb, 3),
               "channel 1 contains no finite samples");
  // Linked uses only the pooled set, which is valid, so the percentile rule is the first to fail.
  EXPECT_ERROR(percentile(0.5, 0.5, 10).resolve_for(rgb, 3),
               "stretch percentiles must be finite, within zero and one, and increasing");
}

TEST(StretchAnalysis, StrategiesChooseTheirSets) {
  // Channel 0 spans [0, 1], channel 1 [0, 2], channel 2 [0, 4].
  std::vector<float> rgb;
  for (int i = 0; i <= 100; ++i) {
    const float v = static_cast<float>(i) / 100.0f;
    rgb.insert(rgb.end(), {v, 2.0f * v, 4.0f * v});
  }
  // Each channel gets its own set, so white follows each channel's maximum 1, 2 and 4.
  auto unlinked = percentile(0.0, 1.0, 1000, ColorStrategy::kUnlinked).resolve_for(rgb, 3);
  ASSERT_OK(unlinked);
  ASSERT_EQ(unlinked->curves().size(), 3u);
  EXPECT_EQ(asinh_of(*unlinked, 0).white, 1.0f);
  EXPECT_EQ(asinh_of(*unlinked, 1).white, 2.0f);
  EXPECT_EQ(asinh_of(*unlinked, 2).white, 4.0f);
  // Unlinked on one channel: the image set, one curve.
  const std::vector<float> gray(rgb.begin(), rgb.begin() + 101);
  auto single = percentile(0.0, 1.0, 1000, ColorStrategy::kUnlinked).resolve_for(gray, 1);
  ASSERT_OK(single);
  ASSERT_EQ(single->curves().size(), 1u);
  EXPECT_EQ(asinh_of(*single).white, *std::max_element(gray.begin(), gray.end()));
  auto linked = percentile(0.0, 1.0, 1000).resolve_for(rgb, 3);
  ASSERT_OK(linked);
  ASSERT_EQ(linked->curves().size(), 1u);
  // Linked pools all three channels, so white is the overall maximum 4.
  EXPECT_EQ(asinh_of(*linked).white, 4.0f);
  auto luminance =
      percentile(0.0, 1.0, 1000, ColorStrategy::kLuminancePreserving).resolve_for(rgb, 3);
  ASSERT_OK(luminance);
  // The last pixel (1, 2, 4) has the largest luminance. It is computed in double with the same
  // grouping and then cast, so the float matches exactly.
  EXPECT_EQ(asinh_of(*luminance).white,
            static_cast<float>((0.2126 * 1.0 + 0.7152 * 2.0) + 0.0722 * 4.0));
}

TEST(StretchAnalysis, ExplicitPlansDoNotReadTheImage) {
  // An explicit model with a zero budget and no samples: neither is read.
  const StretchConfig linear{StretchModel{model::Linear{0.0, 1.0}}, 0, ColorStrategy::kUnlinked};
  auto plan = linear.resolve_for({}, 3);
  ASSERT_OK(plan);
  // Unlinked copies the explicit curve once per channel.
  EXPECT_EQ(plan->curves().size(), 3u);
  auto one = linear.resolve_for({}, 1);
  ASSERT_OK(one);
  EXPECT_EQ(one->curves().size(), 1u);
  const StretchConfig luminance{StretchModel{model::Identity{}}, 0,
                                ColorStrategy::kLuminancePreserving};
  // The plan rejects a luminance-preserving strategy on one channel.
  EXPECT_ERROR(luminance.resolve_for({}, 1),
               "resolved curves do not match the requested channel strategy");
  // Unlinked with zero channels makes zero curve copies, which the plan rejects.
  EXPECT_ERROR(linear.resolve_explicit(0),
               "resolved curves do not match the requested channel strategy");
}

}  // namespace
}  // namespace quorb_stretch
