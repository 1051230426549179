/*
 * Checks reference scoring and ranking on hand-built scores and on synthetic star fields. The
 * ranking tests trace both groups, their tie orders and the all-unscored case. The luminance and
 * block tests check odd-edge dropping, partial-block dropping and all-NaN input against exact
 * values. field() renders frames that differ in star width, trailing, sky level and gradient. The
 * scoring tests use these to check that the sharp frame ranks first and that degenerate images
 * score nothing; choose_reference must fail with its stacking error when nothing scores.
 */
#include "quorb_stacking/reference.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace quorb_stacking::reference {
namespace {

using quorb_raster::LinearImage;

// The star count is fixed at 10, since the ranking reads only score and variation.
std::optional<ReferenceScore> scored(float score, float variation) {
  ReferenceScore s;
  s.stars = 10;
  s.score = score;
  s.background_variation = variation;
  return s;
}

TEST(RankReferences, GroupsAndOrder) {
  // Scores 10, 7, 6.9, 9: the first group holds 10, 7 and 9 by background variation.
  const std::vector<std::optional<ReferenceScore>> scores = {
      scored(10, 3.0F), scored(7, 1.0F), scored(6.9F, 0.5F), std::nullopt, scored(9, 2.0F)};
  // The threshold is 0.7 × 10 = 7. Indices 0, 1 and 4 (variations 3, 1, 2) give 1, 4, 0; 6.9 falls
  // to the second group, and the unscored index 3 is left out.
  EXPECT_EQ(rank_references(scores), (std::vector<std::size_t>{1, 4, 0, 2}));
  // Equal variations keep input order; the second group goes by descending score.
  const std::vector<std::optional<ReferenceScore>> ties = {
      scored(1, 0.0F), scored(10, 2.0F), scored(2, 0.0F), scored(9, 2.0F), scored(10, 2.0F)};
  // All of 10, 9 and 10 clear the threshold of 7 with variation 2, so input order 1, 3, 4 stays.
  // Scores 2 and 1 follow in descending order as 2, 0.
  EXPECT_EQ(rank_references(ties), (std::vector<std::size_t>{1, 3, 4, 2, 0}));
  // Three empty scores give an empty ranking.
  EXPECT_TRUE(rank_references(std::vector<std::optional<ReferenceScore>>(3)).empty());
}

TEST(HalfResolutionLuminance, SumsBlocksAndDropsOddEdges) {
  // A 5 × 3 three-channel image whose sample i holds 0.1 × i.
  std::vector<float> px(5 * 3 * 3);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>(i) * 0.1F;
  const auto img = *LinearImage::create(5, 3, 3, px);
  const auto lum = half_resolution_luminance(img);
  // ⌊5 / 2⌋ × ⌊3 / 2⌋ = 2 values; column 4 and row 2 are dropped.
  ASSERT_EQ(lum.size(), 2U);
  const auto pixel = [&](std::size_t x, std::size_t y) {
    // Sums one pixel's channels in the same order as the code under test.
    const float* p = px.data() + (y * 5 + x) * 3;
    return (p[0] + p[1]) + p[2];
  };
  // Value 1 covers columns 2–3 of rows 0–1. The same addition order makes exact equality hold.
  EXPECT_EQ(lum[1], ((pixel(2, 0) + pixel(3, 0)) + pixel(2, 1)) + pixel(3, 1));
}

TEST(BlockVariation, WholeBlocksOnly) {
  // 130 × 70 values: two blocks; the third partial column block and the last rows are unused.
  std::vector<float> lum(130 * 70, 1000.0F);
  // Only the first 64 rows of the first 128 columns form whole blocks: the left one holds 1 and
  // the right one holds 5. The 1000 fill lies outside both.
  for (std::size_t y = 0; y < 64; ++y)
    for (std::size_t x = 0; x < 128; ++x) lum[y * 130 + x] = x < 64 ? 1.0F : 5.0F;
  // Medians 1 and 5: m = 3, |b − m| = 2, 2.
  EXPECT_EQ(block_variation(lum, 130, 70), 1.4826F * 2.0F);
  // Width 63 has no whole block.
  EXPECT_FALSE(block_variation(lum, 63, 70));
  std::vector<float> nan(64 * 64, std::numeric_limits<float>::quiet_NaN());
  // One block with no finite value leaves no median.
  EXPECT_FALSE(block_variation(nan, 64, 64));
}

// 512 × 512 frames of 250 stars on a sky of `sky` plus a gradient, with noise σ = 3.
LinearImage field(double star_sigma, double trail, double sky, double gradient, unsigned seed) {
  // Star positions and fluxes come from seed 7 in every frame; only the noise seed changes.
  const std::size_t n = 512;
  std::vector<double> px(n * n);
  for (std::size_t y = 0; y < n; ++y)
    for (std::size_t x = 0; x < n; ++x) px[y * n + x] = sky + gradient * static_cast<double>(x);
  std::mt19937 rng(7);
  // Centres lie in [20, 492). With the ±15 pixel window and the ±4 shift of an 8 pixel trail, the
  // writes stay within columns 1..511.
  std::uniform_real_distribution<double> u(20, n - 20), f(0, 1);
  for (int i = 0; i < 250; ++i) {
    const double sx = u(rng), sy = u(rng), flux = 20000.0 + 30000.0 * f(rng);
    // A trailed star is 15 Gaussians stepped along x across `trail` pixels, each carrying flux /
    // 15.
    const int steps = trail > 0 ? 15 : 1;
    for (int k = 0; k < steps; ++k) {
      const double cx = sx + (steps > 1 ? trail * (k / 14.0 - 0.5) : 0.0);
      // Normalizes the Gaussian so each step adds flux / steps in total.
      const double amp = flux / steps / (2 * std::numbers::pi * star_sigma * star_sigma);
      for (int y = static_cast<int>(sy) - 15; y <= static_cast<int>(sy) + 15; ++y)
        for (int x = static_cast<int>(cx) - 15; x <= static_cast<int>(cx) + 15; ++x) {
          const double d2 = (x - cx) * (x - cx) + (y - sy) * (y - sy);
          px[static_cast<std::size_t>(y) * n + static_cast<std::size_t>(x)] +=
              amp * std::exp(-d2 / (2 * star_sigma * star_sigma));
        }
    }
  }
  std::mt19937 noise_rng(seed);
  std::normal_distribution<double> noise(0.0, 3.0);
  std::vector<float> out(n * n);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(px[i] + noise(noise_rng));
  return *LinearImage::create(n, n, 1, std::move(out));
}

TEST(ScoreImage, SharpStarRichFrameRanksFirst) {
  const std::vector<std::optional<ReferenceScore>> scores = {
      score_image(field(3.0, 0.0, 100.0, 0.0, 1)),  // blurred
      score_image(field(1.2, 0.0, 900.0, 1.5, 2)),  // bright, graded sky
      score_image(field(1.2, 8.0, 100.0, 0.0, 3)),  // trailed
      score_image(field(1.2, 0.0, 100.0, 0.0, 4)),  // sharp
  };
  // All four frames must produce a score before they are compared.
  for (const auto& s : scores) ASSERT_TRUE(s);
  // The sharp, flat-sky frame index 3 must lead the ranking.
  EXPECT_EQ(rank_references(scores).front(), 3U);
  EXPECT_GT(scores[3]->score, scores[0]->score);
  EXPECT_GT(scores[3]->score, scores[2]->score);
  EXPECT_LT(scores[3]->median_star_area, scores[0]->median_star_area);
  EXPECT_GT(scores[1]->background_variation, scores[3]->background_variation);
  EXPECT_GT(scores[1]->background, scores[3]->background);
  EXPECT_GT(scores[3]->stars, 100U);
}

TEST(ScoreImage, UnscorableImages) {
  // Width 1 halves to 0, so there is no plane.
  EXPECT_FALSE(score_image(*LinearImage::create(1, 9, 1, std::vector<float>(9, 1.0F))));
  // A constant frame has no range to normalize.
  EXPECT_FALSE(score_image(*LinearImage::create(300, 300, 1, std::vector<float>(90000, 1.0F))));
  // Under 128 pixels there is no whole block at half resolution.
  const LinearImage sharp = field(1.2, 0.0, 100.0, 0.0, 5);
  std::vector<float> crop;
  // 127 rows halve to 63, under one 64-row block.
  for (std::size_t y = 0; y < 127; ++y)
    for (std::size_t x = 0; x < 512; ++x) crop.push_back(sharp.samples()[y * 512 + x]);
  EXPECT_FALSE(score_image(*LinearImage::create(512, 127, 1, crop)));
}

TEST(ChooseReference, NothingScored) {
  const std::vector<std::filesystem::path> none;
  EXPECT_EQ(choose_reference(none, 8).error().message(),
            "stacking error: no frame could be scored as a reference");
  const std::vector<std::filesystem::path> missing = {"/nonexistent/a.fits", "/nonexistent/b.fit"};
  // Concurrency 0 still runs, as one path per batch; missing files give no score.
  EXPECT_EQ(choose_reference(missing, 0).error().message(),
            "stacking error: no frame could be scored as a reference");
}

}  // namespace
}  // namespace quorb_stacking::reference
