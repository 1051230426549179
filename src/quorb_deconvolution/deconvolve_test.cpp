// The damped Richardson–Lucy engine: option and layout checks, the kernel, the safeguards, the
// mask, flux and identical bits at every level.
#include "quorb_deconvolution/deconvolve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "quorb_base/pool.hpp"
#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/fill.hpp"

namespace quorb_deconvolution {
namespace {

using quorb_base::test_support::outcome;
using quorb_base::test_support::uniform_samples;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> to_vector(const DeconvolutionResult& r) {
  return {r.samples.begin(), r.samples.end()};
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A smooth positive scene with a few sharp stars.
std::vector<float> scene(std::size_t width, std::size_t height, std::size_t channels,
                         std::uint32_t seed) {
  std::vector<float> v = uniform_samples<float>(width * height * channels, 0.0f, 0.02f, seed);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      for (std::size_t c = 0; c < channels; ++c) {
        float& s = v[(y * width + x) * channels + c];
        s += 0.1f + 0.05f * std::sin(0.1f * static_cast<float>(x + c)) +
             0.03f * std::cos(0.07f * static_cast<float>(y));
        if ((x * 7 + y * 13 + c) % 97 == 0) s += 0.8f;
      }
    }
  }
  return v;
}

// The view of a test image's samples.
quorb_base::ImageView<const float> view(const std::vector<float>& samples, std::size_t width,
                                        std::size_t height, std::size_t channels) {
  return *quorb_base::ImageView<const float>::create(samples, width, height, channels);
}

DeconvolutionOptions with(std::size_t iterations, float fwhm, float amount, float noise,
                          float correction) {
  return DeconvolutionOptions{iterations, fwhm, amount, noise, correction};
}

TEST(Deconvolve, ChecksOptionsAndLayoutInOrder) {
  const std::vector<float> img(12, 0.5f);
  const DeconvolutionOptions ok{};
  struct Case {
    DeconvolutionOptions options;
    std::size_t width, height, channels, samples;
    const char* want;
  };
  const char* kPsf = "PSF FWHM must be finite and in [0.25, 100] pixels";
  const char* kIter = "iterations must be in 1..=50";
  const char* kAmount = "amount must be finite and in [0, 1]";
  const char* kNoise = "noise fraction must be finite and in [0, 0.25]";
  const char* kCorr = "maximum correction must be finite and in [1, 100]";
  const char* kDims = "dimensions must be non-zero and channel count must be 1 or 3";
  const std::size_t kHuge = std::size_t{1} << 40;
  const Case cases[] = {
      {with(4, 0.2499f, 0.35f, 0.001f, 2.0f), 2, 2, 3, 12, kPsf},
      {with(4, 100.01f, 0.35f, 0.001f, 2.0f), 2, 2, 3, 12, kPsf},
      {with(4, kNaN, 0.35f, 0.001f, 2.0f), 2, 2, 3, 12, kPsf},
      {with(4, 0.25f, 0.35f, 0.001f, 2.0f), 2, 2, 3, 12, "ok"},
      {with(4, 100.0f, 0.35f, 0.001f, 2.0f), 2, 2, 3, 12, "ok"},
      // The first failing check wins: PSF before iterations before amount ... before layout.
      {with(0, 0.1f, 2.0f, 1.0f, 0.0f), 0, 0, 2, 5, kPsf},
      {with(0, 2.0f, 2.0f, 1.0f, 0.0f), 0, 0, 2, 5, kIter},
      {with(51, 2.0f, 0.35f, 0.001f, 2.0f), 2, 2, 3, 12, kIter},
      {with(1, 2.0f, 0.35f, 0.001f, 2.0f), 2, 2, 3, 12, "ok"},
      {with(4, 2.0f, 0.35f, 0.001f, 1.0f), 2, 2, 3, 12, "ok"},
      {with(50, 2.0f, 0.35f, 0.001f, 2.0f), 2, 2, 3, 12, "ok"},
      {with(4, 2.0f, -0.01f, 1.0f, 0.0f), 0, 0, 2, 5, kAmount},
      {with(4, 2.0f, 1.01f, 0.001f, 2.0f), 2, 2, 3, 12, kAmount},
      {with(4, 2.0f, kNaN, 0.001f, 2.0f), 2, 2, 3, 12, kAmount},
      {with(4, 2.0f, 1.0f, 0.26f, 0.0f), 0, 0, 2, 5, kNoise},
      {with(4, 2.0f, 1.0f, -0.001f, 2.0f), 2, 2, 3, 12, kNoise},
      {with(4, 2.0f, 1.0f, 0.25f, 0.99f), 0, 0, 2, 5, kCorr},
      {with(4, 2.0f, 1.0f, 0.0f, 101.0f), 2, 2, 3, 12, kCorr},
      {with(4, 2.0f, 1.0f, 0.0f, kInf), 2, 2, 3, 12, kCorr},
      {ok, 0, 2, 3, 12, kDims},
      {ok, 2, 0, 3, 12, kDims},
      {ok, 2, 2, 2, 8, kDims},
      {with(4, 0.1f, 0.35f, 0.001f, 2.0f), 2, 2, 2, 8, kPsf},
      {ok, kHuge, kHuge, 1, 12, "image dimensions overflow"},
      {ok, kHuge, 1 << 23, 3, 12, "image dimensions overflow"},
      {ok, 2, 2, 3, 11, "pixel buffer has 11 samples; expected 12"},
      {ok, 2, 2, 1, 12, "pixel buffer has 12 samples; expected 4"},
  };
  for (const Case& c : cases) {
    const std::span<const float> samples(img.data(), c.samples);
    // Samples that are no image get the refusal; an image goes to both entries.
    const auto image =
        quorb_base::ImageView<const float>::create(samples, c.width, c.height, c.channels);
    if (!image) {
      EXPECT_EQ(refusal(c.options, image.error()).message(), c.want)
          << c.width << "x" << c.height << "x" << c.channels;
      continue;
    }
    EXPECT_EQ(outcome(deconvolve(*image, c.options)), c.want)
        << c.width << "x" << c.height << "x" << c.channels;
    EXPECT_EQ(outcome(deconvolve_masked(*image, c.options)), c.want);
  }
}

TEST(Deconvolve, KernelSizesAndNormalisation) {
  const std::pair<float, std::size_t> sizes[] = {{0.25f, 3}, {1.0f, 5},   {2.0f, 7},
                                                 {3.0f, 9},  {10.0f, 27}, {100.0f, 257}};
  for (const auto& [fwhm, k] : sizes) {
    const std::vector<float> w = psf_kernel(fwhm);
    ASSERT_EQ(w.size(), k) << fwhm;
    for (std::size_t i = 0; i < k; ++i) EXPECT_EQ(w[i], w[k - 1 - i]) << fwhm;
    EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 1.0, 1e-6);
    // Gaussian taps: neighbours of the centre stand at exp(-0.5/σ²) of it.
    const float sigma = fwhm * 0.4246609f;
    EXPECT_FLOAT_EQ(w[k / 2 + 1] / w[k / 2], std::exp(-0.5f / (sigma * sigma)));
  }
}

TEST(Deconvolve, ConstantChannelsAndAmountZeroReturnTheInput) {
  std::vector<float> flat(6 * 5 * 3, 0.25f);
  for (std::size_t i = 1; i < flat.size(); i += 3) flat[i] = 1.0f + (i % 2 ? 1e-7f : 0.0f);
  std::vector<float> masked_flat = flat;
  masked_flat[4] = kNaN;
  masked_flat[7] = -kInf;
  const std::vector<float> busy = scene(6, 5, 3, 3);
  const DeconvolutionOptions none = with(4, 2.0f, 0.0f, 0.001f, 2.0f);
  const DeconvolutionOptions full = with(4, 2.0f, 1.0f, 0.0f, 100.0f);
  auto a = deconvolve(view(flat, 6, 5, 3), full);
  auto b = deconvolve_masked(view(masked_flat, 6, 5, 3), full);
  auto c = deconvolve(view(busy, 6, 5, 3), none);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(same_bits(to_vector(*a), flat));
  EXPECT_TRUE(same_bits(to_vector(*b), masked_flat));
  EXPECT_TRUE(same_bits(to_vector(*c), busy));
}

TEST(Deconvolve, FluxIsKeptForAnyAmount) {
  const std::size_t w = 53, h = 41;
  for (const std::size_t channels : {1u, 3u}) {
    const std::vector<float> img = scene(w, h, channels, 9);
    for (const float amount : {0.1f, 0.35f, 1.0f}) {
      auto r = deconvolve(view(img, w, h, channels), with(10, 3.0f, amount, 0.001f, 2.0f));
      ASSERT_TRUE(r);
      for (std::size_t c = 0; c < channels; ++c) {
        double in = 0.0, out = 0.0;
        for (std::size_t i = c; i < img.size(); i += channels) {
          in += img[i];
          out += r->samples[i];
        }
        EXPECT_NEAR(out, in, 1e-6 * in) << "amount " << amount << " channel " << c;
      }
    }
  }
}

TEST(Deconvolve, NegativeChannelsAreRestoredOnShiftedValues) {
  const std::size_t w = 40, h = 30;
  std::vector<float> shifted = scene(w, h, 1, 4);
  std::vector<float> negative = shifted;
  for (float& v : negative) v -= 0.5f;  // min well below 0
  const float low = *std::min_element(negative.begin(), negative.end());
  for (float& v : shifted) v = v - 0.5f - low;  // the same scene with min exactly 0
  const DeconvolutionOptions o = with(5, 2.0f, 1.0f, 0.0f, 100.0f);
  auto a = deconvolve(view(negative, w, h, 1), o);
  auto b = deconvolve(view(shifted, w, h, 1), o);
  ASSERT_TRUE(a && b);
  double moved = 0.0;
  for (std::size_t i = 0; i < negative.size(); ++i) {
    EXPECT_NEAR(a->samples[i], b->samples[i] + low, 2e-6f) << i;
    moved += std::abs(a->samples[i] - negative[i]);
  }
  EXPECT_GT(moved, 0.1);
}

TEST(Deconvolve, OneIterationIsAClampedRichardsonLucyStepDampedWithinTheNoise) {
  const std::size_t w = 23, h = 19;
  struct Case {
    float noise_fraction;
    float correction;
    float amount = 1.0f;
    float shift = 0.0f;  // added to the scene: -0.5 makes samples negative, so offset > 0
    bool dark = false;   // an 11 x 11 corner at 5e-8, where the blur falls below eps
  };
  // Without a noise level every step is whole; with one, a sample whose reblurred value is
  // within the noise of the observation moves by d / (noise + d) of its step only.
  const Case cases[] = {{0.0f, 1.05f},
                        {0.0f, 100.0f},
                        {0.05f, 100.0f},
                        {0.01f, 3.0f, 0.35f, -0.5f},
                        {0.0f, 100.0f, 1.0f, 0.0f, true},
                        {0.001f, 100.0f}};
  for (const Case& c : cases) {
    std::vector<float> x = scene(w, h, 1, 6);
    for (float& v : x) v += c.shift;
    if (c.dark)
      for (std::size_t y = 0; y < 11; ++y)
        for (std::size_t i = 0; i < 11; ++i) x[y * w + i] = 5e-8f;
    auto r = deconvolve(view(x, w, h, 1), with(1, 2.0f, c.amount, c.noise_fraction, c.correction));
    ASSERT_TRUE(r);
    // One step by hand: E = O + f·(max(O·C(clamp(O / max(B(O), eps))), 0) - O), the flux
    // rescale, and the blend x + amount·((E·scale - offset) - x), with the engine's roundings.
    const float lo = *std::min_element(x.begin(), x.end());
    const float range = *std::max_element(x.begin(), x.end()) - lo;
    const float offset = std::max(0.0f, -lo);
    const float eps = std::max(1e-7f * range, 0x1p-126f);
    std::vector<float> o(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) o[i] = std::max(x[i] + offset, 0.0f);
    const std::vector<float> k = psf_kernel(2.0f);
    const SeparableConvolver conv(k, w, h);
    std::vector<float> blurred(x.size()), ratio(x.size()), scratch(x.size());
    conv.convolve_into(o, blurred, scratch);
    std::size_t below_eps = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (blurred[i] < eps) ++below_eps;
      ratio[i] = std::clamp(o[i] / std::max(blurred[i], eps), 1.0f / c.correction, c.correction);
    }
    EXPECT_EQ(below_eps > 0, c.dark);
    conv.convolve_into(ratio, ratio, scratch);
    const float noise = range * c.noise_fraction;
    double total_in = 0.0, total_e = 0.0;
    std::size_t damped = 0;
    std::vector<float> e(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
      const float d = std::abs(o[i] - blurred[i]);
      const float f = noise > 0.0f ? d / (noise + d) : 1.0f;
      if (f < 0.5f) ++damped;
      e[i] = std::fma(f, std::max(ratio[i] * o[i], 0.0f) - o[i], o[i]);
      total_in += o[i];
      total_e += e[i];
    }
    // A noise level of 1 % of the range or more damps most samples of this scene; 0.1 % damps
    // few, so that steps as large as the samples themselves are damped (one fused operation).
    if (c.noise_fraction >= 0.01f) {
      EXPECT_GT(damped, x.size() / 2);
    }
    const auto scale = static_cast<float>(total_in / total_e);
    for (std::size_t i = 0; i < x.size(); ++i)
      ASSERT_EQ(r->samples[i], std::fma(c.amount, std::fma(e[i], scale, -offset) - x[i], x[i]))
          << i << ", noise fraction " << c.noise_fraction << ", shift " << c.shift;
  }
}

TEST(Deconvolve, MaskKeepsNonFiniteSamplesAndRestoresTheRest) {
  const std::size_t w = 30, h = 20;
  std::vector<float> img = scene(w, h, 3, 8);
  const DeconvolutionOptions o = with(4, 2.0f, 1.0f, 0.001f, 2.0f);
  // Without a non-finite sample the masked entry is the plain one, also with a kernel whose
  // blur of ones is not exactly 1 (psf_fwhm 3).
  for (const float fwhm : {2.0f, 3.0f}) {
    const DeconvolutionOptions of = with(4, fwhm, 1.0f, 0.001f, 2.0f);
    auto plain = deconvolve(view(img, w, h, 3), of);
    auto masked = deconvolve_masked(view(img, w, h, 3), of);
    ASSERT_TRUE(plain && masked);
    EXPECT_TRUE(same_bits(to_vector(*plain), to_vector(*masked))) << fwhm;
  }

  // A NaN border column in every channel and one infinite sample.
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t c = 0; c < 3; ++c) img[(y * w) * 3 + c] = kNaN;
  img[(5 * w + 9) * 3 + 1] = kInf;
  EXPECT_EQ(outcome(deconvolve(view(img, w, h, 3), o)), "all input samples must be finite");
  auto r = deconvolve_masked(view(img, w, h, 3), o);
  ASSERT_TRUE(r);
  double changed = 0.0;
  for (std::size_t i = 0; i < img.size(); ++i) {
    if (!std::isfinite(img[i])) {
      EXPECT_TRUE(std::memcmp(&img[i], &r->samples[i], sizeof(float)) == 0) << i;
    } else {
      ASSERT_TRUE(std::isfinite(r->samples[i])) << i;
      changed += std::abs(r->samples[i] - img[i]);
    }
  }
  EXPECT_GT(changed, 0.5);
  // The samples next to the mask are restored from valid neighbours only: no dark rim.
  for (std::size_t y = 0; y < h; ++y) EXPECT_GT(r->samples[(y * w + 1) * 3], 0.03f) << y;

  // Blurs near the mask are averages over the valid samples: on a sky of 1 with a NaN hole (and
  // one bright pixel, out of reach of one iteration, for a range) the sample next to the hole
  // comes out exactly as the sky far from both.
  std::vector<float> sky(w * h, 1.0f);
  sky[10 * w + 25] = 2.0f;
  for (std::size_t y = 8; y <= 12; ++y)
    for (std::size_t x = 3; x <= 7; ++x) sky[y * w + x] = kNaN;
  auto holed = deconvolve_masked(view(sky, w, h, 1), with(1, 2.0f, 1.0f, 0.0f, 2.0f));
  ASSERT_TRUE(holed);
  EXPECT_EQ(holed->samples[10 * w + 8], holed->samples[2 * w + 15]);
  EXPECT_NE(holed->samples[10 * w + 24], holed->samples[2 * w + 15]);
}

TEST(Deconvolve, FailingChannelsReportTheLowestOne) {
  const std::size_t w = 9, h = 7;
  std::vector<float> img = scene(w, h, 3, 2);
  std::vector<float> all_nan_1_and_2 = img;
  for (std::size_t i = 0; i < img.size(); i += 3) {
    all_nan_1_and_2[i + 1] = kNaN;
    all_nan_1_and_2[i + 2] = kNaN;
  }
  img[3 * 20 + 2] = kNaN;
  img[3 * 40 + 1] = kInf;
  const DeconvolutionOptions o{};
  EXPECT_EQ(outcome(deconvolve(view(img, w, h, 3), o)), "all input samples must be finite");
  EXPECT_EQ(outcome(deconvolve_masked(view(all_nan_1_and_2, w, h, 3), o)),
            "at least one input sample must be finite");
  const std::vector<float> one(w * h, kNaN);
  EXPECT_EQ(outcome(deconvolve_masked(view(one, w, h, 1), o)),
            "at least one input sample must be finite");
  EXPECT_EQ(outcome(deconvolve(view(one, w, h, 1), o)), "all input samples must be finite");
}

TEST(Deconvolve, EveryLevelGivesTheSameBits) {
  const std::size_t w = 77, h = 45;
  std::vector<float> img = scene(w, h, 3, 12);
  std::vector<float> holed = img;
  for (std::size_t i = 0; i < 3 * w * 4; ++i) holed[i] = kNaN;
  const std::vector<float> gray = scene(w, h, 1, 13);
  for (const float fwhm : {0.25f, 2.0f, 10.0f, 100.0f}) {
    const DeconvolutionOptions o = with(3, fwhm, 0.7f, 0.01f, 3.0f);
    auto want_rgb = deconvolve_impl(view(img, w, h, 3), o, false, quorb_base::SimdLevel::kPortable);
    auto want_holed =
        deconvolve_impl(view(holed, w, h, 3), o, true, quorb_base::SimdLevel::kPortable);
    auto want_gray =
        deconvolve_impl(view(gray, w, h, 1), o, false, quorb_base::SimdLevel::kPortable);
    ASSERT_TRUE(want_rgb && want_holed && want_gray);
    for (const quorb_base::SimdLevel level : quorb_base::supported_simd_levels()) {
      auto rgb = deconvolve_impl(view(img, w, h, 3), o, false, level);
      auto hol = deconvolve_impl(view(holed, w, h, 3), o, true, level);
      auto g = deconvolve_impl(view(gray, w, h, 1), o, false, level);
      ASSERT_TRUE(rgb && hol && g);
      const char* name = quorb_base::simd_level_name(level);
      EXPECT_TRUE(same_bits(to_vector(*rgb), to_vector(*want_rgb))) << name << " " << fwhm;
      EXPECT_TRUE(same_bits(to_vector(*hol), to_vector(*want_holed))) << name << " " << fwhm;
      EXPECT_TRUE(same_bits(to_vector(*g), to_vector(*want_gray))) << name << " " << fwhm;
    }
  }
}

TEST(Deconvolve, RunsInsidePoolTasksWithoutDeadlock) {
  // Restorations started from pool tasks nest their channel and row tasks in the same pool.
  const std::size_t w = 64, h = 48;
  const std::vector<float> img = scene(w, h, 3, 14);
  auto want = deconvolve(view(img, w, h, 3), DeconvolutionOptions{});
  ASSERT_TRUE(want);
  constexpr std::size_t kCalls = 12;
  std::vector<std::vector<float>> got(kCalls);
  quorb_base::pool::parallel_for(0, kCalls, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      auto r = deconvolve(view(img, w, h, 3), DeconvolutionOptions{});
      if (r) got[i] = to_vector(*r);
    }
  });
  for (const auto& g : got) EXPECT_TRUE(same_bits(g, to_vector(*want)));
}

}  // namespace
}  // namespace quorb_deconvolution
