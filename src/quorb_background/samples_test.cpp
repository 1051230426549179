// One sample window: masking, clipping, the pixel-count threshold and the robust statistics.
#include "quorb_background/samples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quorb_background {
namespace {

// The view of a test image's samples (interleaved).
quorb_base::ImageView<const float> view(const std::vector<float>& samples, std::size_t width,
                                        std::size_t height, std::size_t channels) {
  return *quorb_base::ImageView<const float>::create(samples, width, height, channels);
}

TEST(WindowStatistics, MaskedCentreNaNPixelsAndClippedCounts) {
  const std::size_t w = 30, h = 30;
  std::vector<float> px(w * h);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>(i % 7);
  std::vector<std::uint8_t> mask(w * h, 0);
  mask[15 * w + 15] = 1;
  EXPECT_FALSE(window_statistics(view(px, w, h, 1), mask, 15, 15, 3));
  EXPECT_TRUE(window_statistics(view(px, w, h, 1), mask, 16, 15, 3));

  // radius 5 at a corner: n = 36, needs 9 clear pixels.
  std::vector<std::uint8_t> corner(w * h, 1);
  for (std::size_t y = 0; y < 3; ++y)
    for (std::size_t x = 0; x < 3; ++x) corner[y * w + x] = 0;
  EXPECT_TRUE(window_statistics(view(px, w, h, 1), corner, 0, 0, 5));
  corner[2 * w + 2] = 1;
  EXPECT_FALSE(window_statistics(view(px, w, h, 1), corner, 0, 0, 5));

  // radius 1 in the open: n = 9, and still 9 pixels are needed.
  std::vector<std::uint8_t> one_masked(w * h, 0);
  EXPECT_TRUE(window_statistics(view(px, w, h, 1), one_masked, 5, 5, 1));
  one_masked[4 * w + 4] = 1;
  EXPECT_FALSE(window_statistics(view(px, w, h, 1), one_masked, 5, 5, 1));

  // radius 10 in the open: n = 441, needs 111.
  const std::size_t W = 40;
  std::vector<float> big(W * W, 1.0f);
  std::vector<float> nan_big = big;
  std::size_t dropped = 0;
  for (std::size_t y = 10; y <= 30 && dropped < 441 - 111; ++y)
    for (std::size_t x = 10; x <= 30 && dropped < 441 - 111; ++x)
      if (!(x == 20 && y == 20)) {
        nan_big[y * W + x] = NAN;
        ++dropped;
      }
  EXPECT_TRUE(window_statistics(view(nan_big, W, W, 1), std::nullopt, 20, 20, 10));
  nan_big[30 * W + 30] = INFINITY;
  EXPECT_FALSE(window_statistics(view(nan_big, W, W, 1), std::nullopt, 20, 20, 10));

  const std::vector<float> one{1.0f};
  EXPECT_FALSE(window_statistics(view(one, 1, 1, 1), std::nullopt, 0, 0, 3));
}

TEST(WindowStatistics, PixelWithOneNaNChannelIsDroppedEverywhere) {
  // 3 x 3 window of 3 channels; the one pixel with a NaN green would otherwise set the medians.
  const std::size_t w = 5, h = 5;
  std::vector<float> px(w * h * 3);
  for (std::size_t p = 0; p < w * h; ++p) {
    px[p * 3 + 0] = static_cast<float>(p);
    px[p * 3 + 1] = 2.0f * static_cast<float>(p);
    px[p * 3 + 2] = 10.0f;
  }
  auto all = window_statistics(view(px, w, h, 3), std::nullopt, 2, 2, 2);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->values, (std::vector<double>{12.0, 24.0, 10.0}));
  px[0 * 3 + 1] = NAN;  // pixel 0 leaves: 24 pixels, even count
  auto dropped = window_statistics(view(px, w, h, 3), std::nullopt, 2, 2, 2);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->values, (std::vector<double>{12.5, 25.0, 10.0}));
  // Blue is constant: its sigma is 0, so the dispersion is the mean of the other two.
  EXPECT_EQ(dropped->x, 2u);
  EXPECT_EQ(dropped->weight, 1.0);
  EXPECT_EQ(dropped->status, SampleStatus::kAccepted);
  // red |p - 12.5| over 1..24: median 6.0; green twice that.
  const double sigma_r = static_cast<double>(1.4826f * 6.0f);
  const double sigma_g = static_cast<double>(1.4826f * 12.0f);
  EXPECT_EQ(dropped->dispersion, ((-0.0 + sigma_r) + sigma_g + 0.0) / 3.0);
}

TEST(WindowStatistics, OneChannelDispersionIsItsSigma) {
  std::vector<float> px(9 * 9);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>((i * 37) % 11);
  auto s = window_statistics(view(px, 9, 9, 1), std::nullopt, 4, 4, 4);
  ASSERT_TRUE(s);
  std::vector<float> v(px);
  std::sort(v.begin(), v.end());
  const float m = v[40];
  for (float& x : v) x = std::fabs(x - m);
  std::sort(v.begin(), v.end());
  EXPECT_EQ(s->values[0], static_cast<double>(m));
  EXPECT_EQ(s->dispersion, static_cast<double>(1.4826f * v[40]));
}

TEST(Samples, DispersionOrderIsStableAndConversionNarrows) {
  std::vector<RawSample> list(4);
  const double d[] = {0.5, 0.25, 0.5, 0.25};
  for (std::size_t i = 0; i < 4; ++i) {
    list[i].x = i;
    list[i].dispersion = d[i];
    list[i].values = {0.1};
  }
  sort_by_dispersion(list);
  EXPECT_EQ(list[0].x, 1u);
  EXPECT_EQ(list[1].x, 3u);
  EXPECT_EQ(list[2].x, 0u);
  EXPECT_EQ(list[3].x, 2u);
  const auto out = to_background_samples(list);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].values[0], 0.1f);
  EXPECT_EQ(out[0].x, 1u);
  EXPECT_EQ(status_text(SampleStatus::kRejectedResidual), "rejected_residual");
}

}  // namespace
}  // namespace quorb_background
