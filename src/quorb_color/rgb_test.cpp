/*
 * Checks combine_rgb and combine_lrgb_with_target on tiny hand-built one-channel images. The cases
 * cover channel placement, uncovered pixels, the order in which errors are reported, the weight
 * rules, the zero-weight shortcut and each luminance target's per-pixel formula. Most cases use
 * raw_options, so samples pass through unnormalised and expected values can be written by hand.
 * Expected values rebuild the implementation's exact fma expressions, so comparisons are exact
 * rather than approximate.
 */
#include "quorb_color/rgb.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/fill.hpp"

namespace quorb_color {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Every expected error message is compared in full, starting with this prefix.
const std::string kPrefix = "color composition error: ";

// `.value()` throws if the image cannot be built, so a bad fixture fails loudly rather than
// silently.
LinearImage mono(std::size_t w, std::size_t h, std::vector<float> s) {
  return LinearImage::create(w, h, 1, std::move(s)).value();
}

// Without normalisation the output equals the input. Flat or hand-picked channels would otherwise
// fail for lack of a usable range.
CompositionOptions raw_options() {
  CompositionOptions o;
  o.normalization = ChannelNormalization::kNone;
  return o;
}

// Samples are interleaved three per pixel, so pixel i occupies entries 3i, 3i+1 and 3i+2.
std::vector<float> pixel(const ColorComposition& c, std::size_t i) {
  const auto s = c.image.samples();
  return {s[i * 3], s[i * 3 + 1], s[i * 3 + 2]};
}

TEST(CombineRgb, PlacesChannelsAndMarksUncoveredPixels) {
  const LinearImage r = mono(2, 1, {0.1f, -2.0f});
  const LinearImage g = mono(2, 1, {0.2f, 3.0f});
  const LinearImage b = mono(2, 1, {kNaN, 0.5f});
  auto c = combine_rgb(r, g, b, raw_options());
  ASSERT_OK(c);
  const auto s = c->image.samples();
  // Pixel 0 has a NaN blue, so all three of its samples must carry the exact bit pattern of the
  // uncovered marker, not just any NaN.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(std::bit_cast<std::uint32_t>(s[k]), 0x7FC00000u);
  EXPECT_EQ(pixel(*c, 1),
            (std::vector<float>{-2.0f, 3.0f, 0.5f}));  // unclamped without normalisation
  // Default options give neither a crop nor display-referred output.
  EXPECT_FALSE(c->crop);
  EXPECT_FALSE(c->display_referred);
}

TEST(CombineRgb, ErrorsInStepOrder) {
  const LinearImage ok = mono(3, 2, std::vector<float>(6, 1.0f));
  const LinearImage small = mono(2, 2, std::vector<float>(4, 1.0f));
  const LinearImage three = LinearImage::create(3, 2, 3, std::vector<float>(18, 1.0f)).value();
  CompositionOptions bad;
  // The out-of-range percentile and the three-channel red are both wrong here; the option error
  // must win.
  bad.white_percentile = 2.0f;
  EXPECT_ERROR(combine_rgb(three, ok, ok, bad),
               kPrefix +
                   "normalization percentiles must satisfy 0 <= black < white <= 1 and "
                   "max_samples > 0");
  EXPECT_ERROR(combine_rgb(three, ok, ok, raw_options()),
               kPrefix + "red input must be one-channel");
  // The mismatch names green and gives red's size, the first channel's, as the size to match.
  EXPECT_ERROR(combine_rgb(ok, small, ok, raw_options()),
               kPrefix + "green dimensions 2x2 do not match 3x2");
  // Flat channels have no range to normalise.
  EXPECT_ERROR(combine_rgb(ok, ok, ok, CompositionOptions{}),
               kPrefix + "channel has no usable range between normalization percentiles");
}

TEST(CombineLrgb, WeightRulesAndZeroWeightShortcut) {
  // 64 uniform samples in [0, 1] with seed 7, shared by all four channels, so default
  // normalisation has a range to work with.
  const auto samples = quorb_base::test_support::uniform_samples<float>(64, 0.0f, 1.0f, 7);
  const LinearImage l = mono(8, 8, samples), r = mono(8, 8, samples), g = mono(8, 8, samples),
                    b = mono(8, 8, samples);
  const LinearImage l_small = mono(4, 4, std::vector<float>(16, 1.0f));
  const std::string weight = kPrefix + "luminance weight must be finite and between 0 and 1";
  // Negative, above 1, NaN and infinite weights are each rejected.
  for (float w : {-0.1f, 1.5f, kNaN, std::numeric_limits<float>::infinity()})
    EXPECT_ERROR(combine_lrgb_with_target(&l, r, g, b, LuminanceTarget::kReplace, w, raw_options()),
                 weight);
  // The weight test comes before the options.
  CompositionOptions bad;
  // A zero sample budget is an invalid option, but the bad weight on the next line is reported
  // first.
  bad.normalization_samples = 0;
  EXPECT_ERROR(combine_lrgb_with_target(&l, r, g, b, LuminanceTarget::kReplace, 2.0f, bad), weight);
  // Targets other than kReplace ignore the weight, so 1.5 here and NaN below are accepted.
  EXPECT_OK(
      combine_lrgb_with_target(&l, r, g, b, LuminanceTarget::kSuperLrgb, 1.5f, raw_options()));
  EXPECT_OK(
      combine_lrgb_with_target(nullptr, r, g, b, LuminanceTarget::kSuperRgb, kNaN, raw_options()));
  // The luminance is the first entry: the red channel is reported against its size.
  EXPECT_ERROR(
      combine_lrgb_with_target(&l_small, r, g, b, LuminanceTarget::kReplace, 0.0f, raw_options()),
      kPrefix + "red dimensions 8x8 do not match 4x4");
  // A zero weight is the RGB result: the luminance, NaN at one pixel here, is not mixed in.
  std::vector<float> holed = samples;
  holed[5] = kNaN;
  const LinearImage l_holed = mono(8, 8, holed);
  // Negative zero also takes the shortcut. The comparison is by bits, so even NaN payloads must
  // match the plain RGB result.
  auto zero = combine_lrgb_with_target(&l_holed, r, g, b, LuminanceTarget::kReplace, -0.0f,
                                       CompositionOptions{});
  auto plain = combine_rgb(r, g, b, CompositionOptions{});
  ASSERT_OK(zero);
  ASSERT_OK(plain);
  EXPECT_TRUE(std::equal(zero->image.samples().begin(), zero->image.samples().end(),
                         plain->image.samples().begin(), [](float x, float y) {
                           return std::bit_cast<std::uint32_t>(x) ==
                                  std::bit_cast<std::uint32_t>(y);
                         }));
}

TEST(CombineLrgb, PixelFormulas) {
  // Pixel 0 neutral 0.2, pixel 1 black, pixel 2 with a NaN luminance, pixel 3 coloured.
  const LinearImage l = mono(4, 1, {0.5f, 0.8f, kNaN, 0.3f});
  const LinearImage r = mono(4, 1, {0.2f, 0.0f, 0.1f, 0.6f});
  const LinearImage g = mono(4, 1, {0.2f, 0.0f, 0.1f, 0.3f});
  const LinearImage b = mono(4, 1, {0.2f, 0.0f, 0.1f, 0.1f});
  const CompositionOptions o = raw_options();

  auto super_rgb = combine_lrgb_with_target(nullptr, r, g, b, LuminanceTarget::kSuperRgb, 0, o);
  ASSERT_OK(super_rgb);
  // For the neutral 0.2 pixel, Y ≈ 0.2 and t = 0.6, so k ≈ 3 and each sample ≈ 0.6.
  for (float v : pixel(*super_rgb, 0)) EXPECT_NEAR(v, 0.6f, 1e-6f);
  // For the black pixel, Y = 0, so it is grey at t = 0.
  EXPECT_EQ(pixel(*super_rgb, 1), (std::vector<float>{0.0f, 0.0f, 0.0f}));
  // Pixel 2's RGB samples are finite, and with no luminance channel nothing else can uncover it.
  EXPECT_FALSE(std::isnan(pixel(*super_rgb, 2)[0]));  // no luminance channel to be NaN

  auto super_lrgb = combine_lrgb_with_target(&l, r, g, b, LuminanceTarget::kSuperLrgb, 0, o);
  ASSERT_OK(super_lrgb);
  // The target is t = 0.5 + 0.6 = 1.1, spread evenly over the neutral pixel.
  for (float v : pixel(*super_lrgb, 0)) EXPECT_NEAR(v, 1.1f, 1e-6f);
  EXPECT_EQ(pixel(*super_lrgb, 1), (std::vector<float>{0.8f, 0.8f, 0.8f}));  // grey at T
  // The NaN luminance uncovers pixel 2 even though its colour is finite.
  for (float v : pixel(*super_lrgb, 2)) EXPECT_TRUE(std::isnan(v));

  const float w = 0.75f;
  auto replace = combine_lrgb_with_target(&l, r, g, b, LuminanceTarget::kReplace, w, o);
  ASSERT_OK(replace);
  // For the black pixel, Y = 0, so t = 0.25·0 + 0.75·0.8 = 0.6 is written as grey.
  const float black_t = std::fma(1.0f - w, 0.0f, 0.8f * w);
  EXPECT_EQ(pixel(*replace, 1), (std::vector<float>{black_t, black_t, black_t}));
  const float y = std::fma(0.6f, 0.2126f, std::fma(0.3f, 0.7152f, 0.1f * 0.0722f));
  const float t = std::fma(1.0f - w, y, 0.3f * w);
  const float k = t / y;
  EXPECT_EQ(pixel(*replace, 3), (std::vector<float>{0.6f * k, 0.3f * k, 0.1f * k}));

  auto full = combine_lrgb_with_target(&l, r, g, b, LuminanceTarget::kReplace, 1.0f, o);
  ASSERT_OK(full);
  const auto p3 = pixel(*full, 3);
  const float y3 = std::fma(p3[0], 0.2126f, std::fma(p3[1], 0.7152f, p3[2] * 0.0722f));
  // With w = 1, t equals L, so the rescaled pixel's luma is 0.3 up to rounding.
  EXPECT_NEAR(y3, 0.3f, 1e-6f);  // the luminance value becomes the pixel's luminance

  // A colour luminance just above 1e-8 is still rescaled, not made grey.
  auto tiny = combine_lrgb_with_target(nullptr, mono(1, 1, {2e-8f}), mono(1, 1, {1e-8f}),
                                       mono(1, 1, {0.0f}), LuminanceTarget::kSuperRgb, 0, o);
  ASSERT_OK(tiny);
  // About 4.252e-9 + 7.152e-9 ≈ 1.14e-8, just past the 1e-8 cut-off, so the pixel is rescaled by
  // tk ≈ 3e-8 / 1.14e-8 ≈ 2.63.
  const float ty = std::fma(2e-8f, 0.2126f, std::fma(1e-8f, 0.7152f, 0.0f * 0.0722f));
  ASSERT_GT(ty, 1e-8f);
  const float tk = ((2e-8f + 1e-8f) + 0.0f) / ty;
  EXPECT_EQ(pixel(*tiny, 0), (std::vector<float>{2e-8f * tk, 1e-8f * tk, 0.0f}));
}

}  // namespace
}  // namespace quorb_color
