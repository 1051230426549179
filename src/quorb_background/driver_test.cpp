// The fit driver: grid geometry, minimum counts, search, fallback and residual rejection.
#include "quorb_background/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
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

  // With the search: no neighbour scores strictly lower, so every window stays on its point.
  const SampleGrid g = sample_grid(w, h, BackgroundConfig{});
  auto searched = fit_background_masked(view(flat, w, h, 1), std::nullopt, BackgroundConfig{});
  ASSERT_OK(searched);
  ASSERT_EQ(searched->samples.size(), g.columns.size() * g.rows.size());
  for (std::size_t k = 0; k < searched->samples.size(); ++k) {
    EXPECT_EQ(searched->samples[k].x, g.columns[k % g.columns.size()]);
    EXPECT_EQ(searched->samples[k].y, g.rows[k / g.columns.size()]);
  }

  // Most dispersions 0: their MAD is 0, so the noisy windows of the top left are not rejected.
  std::vector<float> patchy = flat;
  for (std::size_t y = 0; y < 12; ++y)
    for (std::size_t x = 0; x < 12; ++x) patchy[y * w + x] += static_cast<float>((x + y) % 3);
  auto kept = fit_background_masked(view(patchy, w, h, 1), std::nullopt, c);
  ASSERT_OK(kept);
  EXPECT_GT(kept->samples[0].dispersion, 0.0f);
  EXPECT_EQ(kept->rejected_noise, 0u);
}

// An image whose sample windows (search_steps 0, 3 × 3 grid) are constant patches: patch k, in
// grid order, fills the window of grid point k with its value, striped by columns as value -
// stripe, value, value + stripe (median value, MAD stripe); a masked patch masks its centre, so
// that grid point yields no sample.
struct Patch {
  float value = 10.0f;
  float stripe = 0.0f;
  bool masked = false;
};

struct PatchImage {
  std::size_t width, height;
  std::vector<float> pixels;
  std::vector<std::uint8_t> mask;
  BackgroundConfig config;
};

PatchImage patch_image(const std::vector<Patch>& patches) {
  PatchImage im{90, 90, std::vector<float>(90 * 90, 10.0f), std::vector<std::uint8_t>(90 * 90, 0),
                BackgroundConfig{}};
  im.config.samples_per_axis = 3;
  im.config.sample_radius = 3;
  im.config.search_steps = 0;
  im.config.model = PolynomialModel{0, 0.0};
  const SampleGrid g = sample_grid(im.width, im.height, im.config);
  for (std::size_t k = 0; k < patches.size(); ++k) {
    const std::size_t gx = g.columns[k % 3], gy = g.rows[k / 3];
    for (std::size_t y = gy - 3; y <= gy + 3; ++y)
      for (std::size_t x = gx - 3; x <= gx + 3; ++x)
        im.pixels[y * im.width + x] =
            patches[k].value + patches[k].stripe * (static_cast<float>(x % 3) - 1.0f);
    if (patches[k].masked) im.mask[gy * im.width + gx] = 1;
  }
  return im;
}

std::expected<BackgroundFit, Error> fit(const PatchImage& im) {
  return fit_background_masked(view(im.pixels, im.width, im.height, 1), im.mask, im.config);
}

std::vector<std::string> statuses(const BackgroundFit& f) {
  std::vector<std::string> out;
  for (const auto& s : f.samples) out.emplace_back(status_text(s.status));
  return out;
}

TEST(Driver, ExactlyTheMinimumCountIsEnough) {
  // Degree 0 needs 3 samples: six of the nine grid points are masked.
  const Patch gone{10.0f, 0.0f, true};
  PatchImage im = patch_image({gone, {}, gone, gone, {}, gone, gone, {}, gone});
  auto three = fit(im);
  ASSERT_OK(three);
  EXPECT_EQ(three->candidate_samples, 3u);
  im.config.model = PolynomialModel{1, 0.0};
  EXPECT_ERROR(fit(im), "not enough usable background samples: found 3, need at least 6");
}

TEST(Driver, TheQuietestWindowsAreTakenOnlyBelowTheMinimumCount) {
  // Six samples, the first three in grid order noisy: with a threshold of 0.5 sigma exactly
  // three pass. Degree 0 needs three, so the list keeps its grid order; degree 1 needs six, so
  // the list is reordered by dispersion and the quietest six (all of them) are accepted.
  const Patch noisy{10.0f, 1.0f}, gone{10.0f, 0.0f, true};
  PatchImage im = patch_image({noisy, noisy, noisy, {}, {}, {}, gone, gone, gone});
  im.config.sample_rejection_sigma = 0.5;
  auto kept = fit(im);
  ASSERT_OK(kept);
  EXPECT_EQ(statuses(*kept),
            (std::vector<std::string>{"rejected_noise", "rejected_noise", "rejected_noise",
                                      "accepted", "accepted", "accepted"}));
  EXPECT_EQ(kept->samples[0].y, kept->samples[2].y);
  EXPECT_LT(kept->samples[0].y, kept->samples[3].y);
  im.config.model = PolynomialModel{1, 0.0};
  auto reordered = fit(im);
  ASSERT_OK(reordered);
  EXPECT_EQ(reordered->accepted_samples, 6u);
  EXPECT_EQ(reordered->samples[0].dispersion, 0.0f);
  EXPECT_GT(reordered->samples[5].dispersion, 0.0f);
}

TEST(Driver, ResidualRejectionMayLeaveExactlyTheMinimumAndStopsAtItsLimit) {
  // Five samples 10, 10.1, 9.9, 15, 5: the two far ones are outliers, and removing them leaves
  // the three that degree 0 needs.
  const Patch gone{10.0f, 0.0f, true};
  PatchImage five =
      patch_image({{10.0f}, {10.1f}, gone, {9.9f}, {15.0f}, gone, {5.0f}, gone, gone});
  auto two_out = fit(five);
  ASSERT_OK(two_out);
  EXPECT_EQ(two_out->rejected_residual, 2u);
  EXPECT_EQ(two_out->rejection_iterations, 1u);

  // Nested outliers: unlimited passes would remove 14, then 11 and 9, then 10.3 and 9.7.
  PatchImage nine =
      patch_image({{10.0f}, {10.0f}, {10.01f}, {9.99f}, {10.3f}, {9.7f}, {11.0f}, {9.0f}, {14.0f}});
  auto all = fit(nine);
  ASSERT_OK(all);
  EXPECT_EQ(all->rejection_iterations, 3u);
  EXPECT_EQ(all->rejected_residual, 5u);
  nine.config.fit_rejection_iterations = 1;
  auto one = fit(nine);
  ASSERT_OK(one);
  EXPECT_EQ(one->rejection_iterations, 1u);
  EXPECT_EQ(one->rejected_residual, 1u);
}

// The image of the search tests: 90 × 90 at 10, with the 3 × 3 grid of radius 3 (G = (45, 45)
// in the middle), one pass of the search and degree 0.
struct SearchImage {
  static constexpr std::size_t w = 90, h = 90, cx = 45, cy = 45;
  std::vector<float> px = std::vector<float>(w * h, 10.0f);
  std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(w * h, 0);
  void fill(std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1, float v) {
    for (std::size_t y = y0; y <= y1; ++y)
      for (std::size_t x = x0; x <= x1; ++x) px[y * w + x] = v;
  }
  void hide(std::initializer_list<std::pair<int, int>> steps) {  // neighbour centres, in steps of 3
    for (auto [dx, dy] : steps) mask[(cy + 3 * dy) * w + cx + 3 * dx] = 1;
  }
  RawSample searched() const {
    BackgroundConfig c;
    c.samples_per_axis = 3;
    c.sample_radius = 3;
    c.search_steps = 1;
    c.model = PolynomialModel{0, 0.0};
    EXPECT_EQ(sample_grid(w, h, c).columns[1], cx);
    EXPECT_EQ(sample_grid(w, h, c).rows[1], cy);
    auto f = fit_background_masked(view(px, w, h, 1), mask, c);
    EXPECT_OK(f);
    EXPECT_EQ(f->samples.size(), 9u);
    RawSample out;
    out.x = f->samples[4].x;
    out.y = f->samples[4].y;
    out.values = {f->samples[4].values[0]};
    return out;
  }
};

TEST(Driver, TheSearchWeighsTheDispersionAQuarter) {
  // G's only neighbour with a window is N = (42, 45): the shared columns 42 to 45 are masked but
  // for the two centres, and so are the centres of the other seven neighbours. N's own columns
  // 39, 40, 41 hold 9 - d, 9, 9 + d: median 9, MAD d, so N scores 9 + 0.25 · 1.4826 · d
  // against G's 10: 9.74 for d = 2 (N wins; with half the dispersion it would score 10.48) and
  // 10.48 for d = 4 (G stays; without the dispersion N would win).
  for (const float d : {2.0f, 4.0f}) {
    SCOPED_TRACE(d);
    SearchImage im;
    const std::size_t cx = SearchImage::cx, cy = SearchImage::cy, w = SearchImage::w;
    for (std::size_t y = cy - 3; y <= cy + 3; ++y) {
      for (std::size_t x = cx - 6; x <= cx - 4; ++x)
        im.px[y * w + x] = 9.0f + d * (static_cast<float>(x - (cx - 6)) - 1.0f);
      for (std::size_t x = cx - 3; x <= cx; ++x) im.mask[y * w + x] = 1;
    }
    im.mask[cy * w + cx] = im.mask[cy * w + cx - 3] = 0;
    im.hide({{0, -1}, {1, -1}, {1, 0}, {0, 1}, {1, 1}, {-1, -1}, {-1, 1}});
    const RawSample s = im.searched();
    if (d == 2.0f) {
      EXPECT_EQ(s.x, cx - 3);
      EXPECT_EQ(s.values[0], 9.0);
    } else {
      EXPECT_EQ(s.x, cx);
      EXPECT_EQ(s.values[0], 10.0);
    }
    EXPECT_EQ(s.y, cy);
  }
}

TEST(Driver, TheSearchTriesTheNeighboursOfThePassCentre) {
  // N1 = (42, 42) scores 9 and wins first; N8 = (48, 48) scores 8 and wins last. Neighbours
  // placed around N1 instead of G would miss N8: their centres are masked, with all of G's
  // other neighbours.
  SearchImage im;
  const std::size_t cx = SearchImage::cx, cy = SearchImage::cy;
  im.fill(cx - 6, cx, cy - 6, cy, 9.0f);
  im.fill(cx, cx + 6, cy, cy + 6, 8.0f);
  im.fill(cx, cx, cy, cy, 10.0f);
  im.hide({{0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {-2, 0}, {-2, 1}});
  const RawSample s = im.searched();
  EXPECT_EQ(s.x, cx + 3);
  EXPECT_EQ(s.y, cy + 3);
  EXPECT_EQ(s.values[0], 8.0);
}

}  // namespace
}  // namespace quorb_background
