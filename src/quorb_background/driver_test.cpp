// The fit driver: grid geometry, minimum counts, search, fallback and residual rejection.
#include "quorb_background/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/fill.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_background {
namespace {

// The view of a test image's samples (interleaved).
quorb_base::ImageView<const float> view(const std::vector<float>& samples, std::size_t width,
                                        std::size_t height, std::size_t channels) {
  return *quorb_base::ImageView<const float>::create(samples, width, height, channels);
}

std::vector<std::size_t> seq(std::initializer_list<std::size_t> v) {
  return v;
}

TEST(SampleGrid, ExamplesOfTheDefaults) {
  const BackgroundConfig d;
  {
    const SampleGrid g = sample_grid(100, 100, d);
    EXPECT_EQ(g.requested_radius, 3u);
    EXPECT_EQ(g.radius, 3u);
    EXPECT_EQ(g.border_x, 3u);
    const auto expected = seq({3, 11, 20, 28, 37, 45, 54, 62, 71, 79, 88, 96});
    EXPECT_EQ(g.columns, expected);
    EXPECT_EQ(g.rows, expected);
  }
  {
    const SampleGrid g = sample_grid(1000, 500, d);
    EXPECT_EQ(g.requested_radius, 13u);
    EXPECT_EQ(g.radius, 13u);
    EXPECT_EQ(g.border_x, 30u);
    EXPECT_EQ(g.border_y, 15u);
    EXPECT_EQ(g.columns, seq({30, 115, 201, 286, 371, 457, 542, 628, 713, 798, 884, 969}));
    EXPECT_EQ(g.rows, seq({15, 109, 203, 296, 390, 484}));
  }
  {
    const SampleGrid g = sample_grid(4000, 3000, d);
    EXPECT_EQ(g.requested_radius, 25u);
    EXPECT_EQ(g.columns.size(), 12u);
    EXPECT_EQ(g.rows.size(), 9u);
    EXPECT_EQ(g.columns.front(), 120u);
    EXPECT_EQ(g.columns.back(), 3879u);
    EXPECT_EQ(g.rows.front(), 90u);
    EXPECT_EQ(g.rows.back(), 2909u);
  }
  EXPECT_EQ(sample_grid(2000, 100, d).rows.size(), 3u);
  {
    const SampleGrid g = sample_grid(3, 3, d);
    EXPECT_EQ(g.radius, 1u);
    EXPECT_EQ(g.columns, std::vector<std::size_t>(12, 1));
  }
  BackgroundConfig r100;
  r100.sample_radius = 100;
  EXPECT_EQ(sample_grid(64, 64, r100).radius, 15u);
}

TEST(Driver, MinimumCounts) {
  const std::size_t expected[] = {3, 6, 12, 20, 30};
  for (std::uint8_t d = 0; d <= 4; ++d) {
    EXPECT_EQ(minimum_sample_count(PolynomialModel{d, 0.0}), expected[d]);
    EXPECT_EQ(minimum_sample_count(AutomaticModel{d, false, 0.0, 0.0, 16, 0.1}), expected[d]);
  }
  EXPECT_EQ(minimum_sample_count(RadialBasisModel{0.0, 16}), 8u);
}

TEST(Driver, TinyImageHasTooFewSamplesAndChecksComeFirst) {
  const std::vector<float> px(9, 1.0f);
  EXPECT_ERROR(fit_background_masked(view(px, 3, 3, 1), std::nullopt, BackgroundConfig{}),
               "not enough usable background samples: found 1, need at least 12");
  BackgroundConfig bad;
  bad.search_steps = 65;
  EXPECT_ERROR(fit_background_masked(view(px, 3, 3, 1), std::nullopt, bad),
               "invalid background configuration: search_steps must not exceed 64");
}

std::vector<float> gradient_image(std::size_t w, std::size_t h, std::size_t ch,
                                  std::uint32_t seed) {
  const std::vector<float> noise =
      quorb_base::test_support::uniform_samples<float>(w * h * ch, -1.0f, 1.0f, seed);
  std::vector<float> px(w * h * ch);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < ch; ++c) {
        const double u = normalized(x, w), v = normalized(y, h);
        const double b = 100.0 + 10.0 * c + 8.0 * u - 5.0 * v + 3.0 * u * v + 4.0 * u * u;
        px[(y * w + x) * ch + c] = static_cast<float>(b) + noise[(y * w + x) * ch + c];
      }
  return px;
}

TEST(Driver, FitsAKnownGradientAndCountsAddUp) {
  const std::size_t w = 240, h = 160;
  const std::vector<float> px = gradient_image(w, h, 3, 5);
  auto fit = fit_background_masked(view(px, w, h, 3), std::nullopt, BackgroundConfig{});
  ASSERT_OK(fit);
  EXPECT_EQ(fit->candidate_samples, fit->samples.size());
  EXPECT_EQ(fit->accepted_samples + fit->rejected_noise + fit->rejected_residual,
            fit->candidate_samples);
  EXPECT_LE(fit->rejection_iterations, 3u);
  EXPECT_EQ(fit->sample_radius, 4u);
  EXPECT_FALSE(fit->model_selection);
  for (double u : {-0.8, 0.0, 0.7})
    for (double v : {-0.6, 0.2, 0.9})
      for (std::size_t c = 0; c < 3; ++c)
        EXPECT_NEAR(evaluate_model_normalized(fit->model, c, u, v),
                    100.0 + 10.0 * c + 8.0 * u - 5.0 * v + 3.0 * u * v + 4.0 * u * u, 0.2);
  // The same inputs give the same bits.
  auto again = fit_background_masked(view(px, w, h, 3), std::nullopt, BackgroundConfig{});
  ASSERT_OK(again);
  EXPECT_EQ(std::get<PolynomialSurface>(again->model).coefficients,
            std::get<PolynomialSurface>(fit->model).coefficients);
}

TEST(Driver, SearchMovesOffABrightBlobAndAutomaticRecordsItsChoice) {
  const std::size_t w = 120, h = 120;
  std::vector<float> px = gradient_image(w, h, 1, 9);
  // A bright disc over the whole window of the grid point (14, 14).
  for (std::size_t y = 0; y < 30; ++y)
    for (std::size_t x = 0; x < 30; ++x)
      if ((x - 14.0) * (x - 14.0) + (y - 14.0) * (y - 14.0) < 30.0) px[y * w + x] += 500.0f;
  BackgroundConfig c;
  c.model = AutomaticModel{2, true, 1e-8, 0.01, 16, 0.12};
  auto fit = fit_background_masked(view(px, w, h, 1), std::nullopt, c);
  ASSERT_OK(fit);
  // The search leaves the disc: no sample measures it.
  for (const auto& s : fit->samples) EXPECT_LT(s.values[0], 300.0f) << s.x << ", " << s.y;
  ASSERT_TRUE(fit->model_selection);
  ASSERT_GE(fit->model_selection->candidates.size(), 3u);
  EXPECT_EQ(fit->model_selection->candidates[0].model, "polynomial_0");
  c.search_steps = 0;
  auto fixed = fit_background_masked(view(px, w, h, 1), std::nullopt, c);
  ASSERT_OK(fixed);
  // Without the search every sample sits on a grid point, one of them in the disc.
  const SampleGrid g = sample_grid(w, h, c);
  ASSERT_EQ(g.columns[1], 14u);
  EXPECT_EQ(fixed->samples[13].x, 14u);
  EXPECT_EQ(fixed->samples[13].y, 14u);
  EXPECT_GT(fixed->samples[13].values[0], 500.0f);
  for (const auto& s : fixed->samples) {
    EXPECT_NE(std::find(g.columns.begin(), g.columns.end(), s.x), g.columns.end());
    EXPECT_NE(std::find(g.rows.begin(), g.rows.end(), s.y), g.rows.end());
  }
}

TEST(Driver, MaskedImageAndNoRejection) {
  const std::size_t w = 90, h = 60;
  const std::vector<float> px = gradient_image(w, h, 1, 3);
  std::vector<std::uint8_t> mask(w * h, 0);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w / 2; ++x) mask[y * w + x] = 1;
  BackgroundConfig c;
  c.fit_rejection_iterations = 0;
  auto fit = fit_background_masked(view(px, w, h, 1), mask, c);
  ASSERT_OK(fit);
  for (const auto& s : fit->samples) EXPECT_GE(s.x, w / 2);
  EXPECT_EQ(fit->rejected_residual, 0u);
  EXPECT_EQ(fit->rejection_iterations, 0u);
  std::fill(mask.begin(), mask.end(), 1);
  EXPECT_ERROR(fit_background_masked(view(px, w, h, 1), mask, c),
               "not enough usable background samples: found 0, need at least 12");
}

TEST(Driver, WeightsFallWithTheSquareOfTheDispersionOverItsMedian) {
  const std::size_t w = 120, h = 120;
  std::vector<float> px = gradient_image(w, h, 1, 12);
  // Three times the noise in the lower right quarter: those windows have q near 3.
  for (std::size_t y = h / 2; y < h; ++y)
    for (std::size_t x = w / 2; x < w; ++x) {
      float& v = px[y * w + x];
      const double u = normalized(x, w), t = normalized(y, h);
      const auto b = static_cast<float>(100.0 + 8.0 * u - 5.0 * t + 3.0 * u * t + 4.0 * u * u);
      v = b + 3.0f * (v - b);
    }
  BackgroundConfig c;
  c.search_steps = 0;
  auto fit = fit_background_masked(view(px, w, h, 1), std::nullopt, c);
  ASSERT_OK(fit);
  std::vector<double> dispersions;
  for (const auto& s : fit->samples) dispersions.push_back(s.dispersion);
  const double m = *quorb_stats::median_f64(dispersions);
  double lowest = 1.0;
  for (const auto& s : fit->samples) {
    const double q = s.dispersion / m;
    EXPECT_NEAR(s.weight, std::clamp(1.0 / (1.0 + q * q), 0.05, 1.0), 1e-6) << s.x << ", " << s.y;
    lowest = std::min<double>(lowest, s.weight);
  }
  EXPECT_LT(lowest, 0.15);  // q of 3 or so: 1 / (1 + q²), not 1 / (1 + q)
}

TEST(Driver, AllEqualDispersionsKeepEverySampleAtWeightHalfOrOne) {
  const std::size_t w = 64, h = 64;
  std::vector<float> flat(w * h, 7.0f);
  BackgroundConfig c;
  c.search_steps = 0;
  auto fit = fit_background_masked(view(flat, w, h, 1), std::nullopt, c);
  ASSERT_OK(fit);
  EXPECT_EQ(fit->rejected_noise, 0u);
  for (const auto& s : fit->samples) EXPECT_EQ(s.weight, 1.0f);  // every dispersion is 0
  EXPECT_EQ(fit->reference, std::vector<double>{7.0});
}

}  // namespace
}  // namespace quorb_background
