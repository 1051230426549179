/*
 * Checks the registered frame mapping's validation, warp handling and region extraction. map_of
 * builds a normalization map whose per-tile gains and offsets all differ, so a misplaced tile
 * would change results. The validation test walks each failing check and its exact message and
 * kind. The warp test checks that a rejected warp leaves the old one and that another map keeps
 * the warp. The extraction test requires a lower band to match the same rows of a whole-grid
 * extraction bit for bit, with and without the warp.
 */
#include "quorb_stacking/registration/frame_mapping.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace quorb_stacking::registration {
namespace {

using normalization::NormalizationMap;

// Tiles of 32 pixels, rounded up: 100 × 50 gives 4 × 2 = 8 tiles. Tile k has gain 1 + 0.01k and
// offset k.
NormalizationMap map_of(std::uint64_t w, std::uint64_t h) {
  NormalizationMap m;
  m.width = w;
  m.height = h;
  m.channels = 1;
  m.tile_size = 32;
  m.tiles_x = (w + 31) / 32;
  m.tiles_y = (h + 31) / 32;
  for (std::uint64_t k = 0; k < m.tiles_x * m.tiles_y; ++k) {
    m.gains.push_back(1.0F + 0.01F * static_cast<float>(k));
    m.offsets.push_back(static_cast<float>(k));
  }
  return m;
}

// An order-1 warp centred on a 100 × 128 grid.
PolynomialWarp affine_warp() {
  PolynomialWarp w;
  w.order = 1;
  w.centre_x = 50;
  w.centre_y = 64;
  w.scale = 64;
  w.x_coefficients = {50.3, 64.0, 0.1};
  w.y_coefficients = {63.8, -0.1, 64.0};
  return w;
}

// Turns a result into "ok" or its error message so tests can compare strings.
std::string message(const auto& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(RegisteredFrameMapping, Validation) {
  // A rotation of 7 radians must still validate.
  const SimilarityTransform t{1.0, 7.0, 2.0, -3.0};  // more than a turn is fine
  EXPECT_TRUE(RegisteredFrameMapping::create(100, 50, t, map_of(100, 50)));
  // A 51-row reference against a 50-row map is a normalization error, not a registration one.
  EXPECT_EQ(message(RegisteredFrameMapping::create(100, 51, t, map_of(100, 50))),
            "normalization failed: registered frame normalization grid does not match its "
            "reference");
  EXPECT_EQ(RegisteredFrameMapping::create(100, 51, t, map_of(100, 50)).error().kind(),
            Error::Kind::kNormalization);
  // Zero, negative, infinite and NaN values each fail the transform check.
  for (const SimilarityTransform bad :
       {SimilarityTransform{0.0, 0, 0, 0}, SimilarityTransform{-1.0, 0, 0, 0},
        SimilarityTransform{1.0, 0, std::numeric_limits<double>::infinity(), 0},
        SimilarityTransform{1.0, std::numeric_limits<double>::quiet_NaN(), 0, 0}}) {
    EXPECT_EQ(message(RegisteredFrameMapping::create(100, 50, bad, map_of(100, 50))),
              "registration failed: resampling transform must be finite with a positive scale");
  }
  EXPECT_EQ(message(RegisteredFrameMapping::create(0, 50, t, map_of(100, 50))),
            "registration failed: registered frame reference dimensions must be non-zero");
  // Version 2 can only be built through from_fields, so it is checked by an explicit validate().
  EXPECT_EQ(message(RegisteredFrameMapping::from_fields(2, 100, 50, t, map_of(100, 50)).validate()),
            "registration failed: unsupported registered frame mapping schema version 2");
  auto broken = map_of(100, 50);
  // One gain short makes the map's own check fail.
  broken.gains.pop_back();
  EXPECT_EQ(message(RegisteredFrameMapping::create(100, 50, t, broken)),
            "normalization failed: normalization coefficient count does not match the tile grid");
}

TEST(RegisteredFrameMapping, Warps) {
  // A default transform and a 100 × 128 grid matching the map.
  auto m = *RegisteredFrameMapping::create(100, 128, {}, map_of(100, 128));
  ASSERT_TRUE(m.set_warp(affine_warp()));
  PolynomialWarp bad = affine_warp();
  // Changing only the order makes the warp invalid.
  bad.order = 2;
  EXPECT_EQ(message(m.set_warp(bad)),
            "registration failed: polynomial warp must be order 1 or 2 with finite coefficients");
  // The failed set_warp left the affine warp in place.
  EXPECT_EQ(m.warp(), affine_warp());
  const auto swapped = m.with_normalization(NormalizationMap::identity_of(100, 128, 1));
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->warp(), affine_warp());
  EXPECT_EQ(message(m.with_normalization(NormalizationMap::identity_of(100, 127, 1))),
            "normalization failed: registered frame normalization grid does not match its "
            "reference");
  // Setting none clears the warp.
  ASSERT_TRUE(m.set_warp(std::nullopt));
  EXPECT_FALSE(m.warp());
}

TEST(RegisteredFrameMapping, BandExtractionMatchesTheWholeGrid) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0F, 100.0F);
  std::vector<float> px(100 * 128);
  for (auto& v : px) v = u(rng);
  const auto frame = *quorb_raster::LinearImage::create(100, 128, 1, px);
  auto m = *RegisteredFrameMapping::create(100, 128, {1.0, 0.01, 1.5, -2.0}, map_of(100, 128));
  for (const bool warped : {false, true}) {
    if (warped) {
      ASSERT_TRUE(m.set_warp(affine_warp()));
    }
    // The whole grid as one region and its lower 64-row band must agree on those rows.
    const auto whole = m.extract_region_with(frame, {0, 0, 100, 128}, Interpolation::kBilinear);
    const auto band = m.extract_region_with(frame, {0, 64, 100, 64}, Interpolation::kBilinear);
    ASSERT_TRUE(whole && band);
    // Bit patterns are compared, so the band must equal the whole extraction exactly.
    for (std::size_t i = 0; i < 100 * 64; ++i)
      ASSERT_EQ(std::bit_cast<std::uint32_t>(band->samples()[i]),
                std::bit_cast<std::uint32_t>(whole->samples()[64 * 100 + i]));
  }
  // This frame has one channel; only the error kind prefix is checked.
  EXPECT_EQ(message(m.extract_region_photosites(frame, {0, 0, 10, 10}, {})).substr(0, 20),
            "registration failed:");
}

}  // namespace
}  // namespace quorb_stacking::registration
