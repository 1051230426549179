/*
 * Checks that every threshold row kernel the processor supports writes the same bits as the
 * portable one: first on random rows, then through the whole detection of a synthetic star field.
 * Rows mix normal noise with NaN, both infinities, both zeros and the smallest subnormal. Widths
 * and tile sizes are chosen to cross the eight-float vector width and chunk edges. The field test
 * also compares the excess plane, the star lists, the whole-plane entry point and the row-callback
 * form, which must ask for each row exactly once.
 */
#include "quorb/detect_threshold.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quorb/detect.hpp"

namespace quorb::detect {
namespace {

// Floats are compared as raw bits, so a NaN matches itself and −0 differs from +0, which float
// equality would hide.
std::vector<std::uint32_t> bits_of(const float* p, std::size_t n) {
  std::vector<std::uint32_t> out(n);
  std::memcpy(out.data(), p, n * sizeof(float));
  return out;
}

TEST(ThresholdRow, EveryLevelGivesThePortableBits) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            -0.0f,
                            0.0f,
                            std::numeric_limits<float>::denorm_min()};
  for (std::uint32_t width : {1u, 7u, 8u, 9u, 31u, 100u, 1000u}) {
    for (std::uint32_t tile : {1u, 3u, 8u, 13u, 64u, 5000u}) {
      for (float sigma : {4.0f, 0.0f, -1.5f}) {
        std::vector<float> row(width);
        for (float& v : row) v = noise(rng);
        // Every eleventh sample cycles through the six specials.
        for (std::size_t i = 0; i < width; i += 11) row[i] = specials[i % 6];
        // One background and noise per chunk: width 31 with tile 8 needs 4.
        const std::size_t chunks = (std::size_t{width} + tile - 1) / tile;
        std::vector<float> bg(chunks), sd(chunks);
        for (std::size_t i = 0; i < chunks; ++i) {
          bg[i] = noise(rng) * 0.1f;
          sd[i] = std::fabs(noise(rng)) * 0.5f;
        }
        // Prefilled with 99 here and −99 below, so any sample a kernel failed to write shows as a
        // mismatch.
        std::vector<float> expected(width, 99.0f);
        threshold_row_portable(row.data(), expected.data(), width, tile, bg.data(), sd.data(),
                               sigma);
        for (const auto& version : threshold_row_levels().supported()) {
          std::vector<float> got(width, -99.0f);
          version.fn(row.data(), got.data(), width, tile, bg.data(), sd.data(), sigma);
          EXPECT_EQ(bits_of(got.data(), width), bits_of(expected.data(), width))
              << quorb_base::simd_level_name(version.level) << " width " << width << " tile "
              << tile;
        }
      }
    }
  }
}

TEST(ThresholdRow, ChosenKernelIsOneOfTheLevels) {
  EXPECT_EQ(threshold_row_kernel(), threshold_row_levels().best());
}

// A noisy field of Gaussian stars: the whole detection per kernel level, compared bit for bit.
TEST(ThresholdRow, EveryLevelGivesTheSameExcessPlaneAndStars) {
  constexpr std::uint32_t w = 301, h = 203;
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(100.0f, 3.0f);
  std::uniform_real_distribution<float> pos(5.0f, 295.0f), amp(20.0f, 400.0f);
  std::vector<float> img(std::size_t{w} * h);
  for (float& v : img) v = noise(rng);
  for (int s = 0; s < 60; ++s) {
    // cy is scaled from 5..295 into about 3.2..189.8, so the stars stay within the 203 rows.
    const float cx = pos(rng), cy = pos(rng) * (h - 10) / 300.0f, a = amp(rng);
    for (int dy = -6; dy <= 6; ++dy)
      for (int dx = -6; dx <= 6; ++dx) {
        const int x = static_cast<int>(cx) + dx, y = static_cast<int>(cy) + dy;
        if (x < 0 || y < 0 || x >= static_cast<int>(w) || y >= static_cast<int>(h)) continue;
        const float r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        img[std::size_t(y) * w + x] += a * std::exp(-r2 / (2.0f * 1.5f * 1.5f));
      }
  }
  // Positional fields: up to 500 stars, tile 32, sigma 4, area 3 to 20000, elongation 2.5, no
  // border, automatic input.
  const DetectOptions o{500, 32, 4.0f, 3, 20000, 2.5f, 0, DetectInput::kAuto};
  const auto stats = stages::estimate_background(img, w, h, o.tile_size);
  const auto portable =
      stages::threshold_excess(img, w, h, stats, o.sigma, &threshold_row_portable);
  const auto portable_stars = stages::extract_stars(portable.span(), w, h, o);
  // Requiring over 30 stars keeps the later comparisons from passing on a nearly empty list.
  ASSERT_GT(portable_stars.size(), 30u);
  for (const auto& version : threshold_row_levels().supported()) {
    const auto e = stages::threshold_excess(img, w, h, stats, o.sigma, version.fn);
    EXPECT_EQ(bits_of(e.data.get(), e.size), bits_of(portable.data.get(), portable.size))
        << quorb_base::simd_level_name(version.level);
    EXPECT_EQ(stages::extract_stars(e.span(), w, h, o), portable_stars);
  }
  EXPECT_EQ(detect_stars_luma(std::span<const float>(img), w, h, o), portable_stars);
  // Band by band, each row asked for once.
  std::vector<int> asked(h, 0);
  const auto by_rows = detect_stars_luma_rows(
      [&](std::uint32_t y, float* out) {
        ++asked[y];
        std::copy_n(img.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * w), w, out);
      },
      w, h, o);
  EXPECT_EQ(by_rows, portable_stars);
  // Every one of the h rows must have a count of exactly 1: none skipped, none read twice.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), 1), static_cast<std::ptrdiff_t>(h));
}

}  // namespace
}  // namespace quorb::detect
