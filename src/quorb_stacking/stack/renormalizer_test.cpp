/*
 * Checks that a Renormalizer refits a frame's local-background map from the frame's background
 * samples against the reference's samples, stores the map under that frame index, and afterwards
 * returns the stored map even when given other pixels. It also checks that a sample list one
 * short, or an image of another shape, fails with a normalization error and leaves that frame's
 * slot unfitted.
 */
#include "quorb_stacking/stack/renormalizer.hpp"

#include <random>

#include <gtest/gtest.h>

namespace quorb_stacking::stack {
namespace {

// Builds a single-channel w by h image of level plus unit-variance Gaussian noise; the fixed seed
// makes every call with the same arguments give the same pixels.
quorb_raster::LinearImage noisy(std::size_t w, std::size_t h, float level, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> px(w * h);
  for (float& v : px) v = level + noise(rng);
  return *quorb_raster::LinearImage::create(w, h, 1, std::move(px));
}

TEST(Renormalizer, StoresOneRefitPerFrame) {
  const auto plan = normalization::BackgroundSamples::plan(64, 64, 1, 32);
  const auto reference = noisy(64, 64, 100.0f, 1);
  const auto frame_image = noisy(64, 64, 80.0f, 2);
  // Two slots: slot 0 takes the successful refit, and slot 1 stays free for the failure cases
  // below.
  Renormalizer r(plan, *plan.of(reference), 2);
  const AdmittedFrame frame{
      std::nullopt,
      *registration::RegisteredFrameMapping::create(
          64, 64, {}, normalization::NormalizationMap::identity_of(64, 64, 1)),
      {},
      0};
  EXPECT_FALSE(r.fitted(0));
  const auto map = r.map_for(frame, 0, frame_image);
  ASSERT_TRUE(map) << map.error().message();
  // The expected map is computed directly from the ledger mapping's refit, so the test ties
  // map_for to exactly that call with the same plan and samples.
  const auto expected = frame.mapping.normalization().refit_background_samples(
      plan, *plan.of(reference), *plan.of(frame_image));
  EXPECT_EQ(*map, *expected);
  EXPECT_EQ(r.fitted(0), *map);
  // A stored map wins over new samples.
  const auto again = r.map_for(frame, 0, noisy(64, 64, 10.0f, 3));
  EXPECT_EQ(*again, *map);

  std::vector<float> short_samples = *plan.of(frame_image);
  short_samples.pop_back();
  const auto bad = r.map_from_samples(frame, 1, short_samples);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "normalization failed: background samples do not match the normalization");
  // A failed refit stores nothing, so slot 1 is still empty and a later call would try again.
  EXPECT_FALSE(r.fitted(1));
  const auto wrong_shape = r.map_for(frame, 1, noisy(32, 32, 1.0f, 4));
  ASSERT_FALSE(wrong_shape);
  EXPECT_EQ(wrong_shape.error().kind(), Error::Kind::kNormalization);
}

}  // namespace
}  // namespace quorb_stacking::stack
