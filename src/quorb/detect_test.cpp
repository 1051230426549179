/*
 * Tests star detection end to end on small synthetic planes, along with the tile background
 * statistics, the 8-bit threshold stage and raster creation. loose() returns options that let
 * almost any lit component through, so each test tightens only the limit it checks. plane_with
 * builds a zero plane with chosen pixels set. detect runs both the whole-plane entry point and the
 * row-callback one and expects the same star list from each, so every float case covers both
 * forms.
 */
#include "quorb/detect.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorb::detect {
namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

// Sigma 4, area 1 to 100000, an elongation limit no test reaches, no border and automatic input
// choice. With tile 64, every image passed through detect fits in a single tile.
DetectOptions loose() {
  return DetectOptions{.max_stars = 1000,
                       .tile_size = 64,
                       .sigma = 4.0f,
                       .min_area = 1,
                       .max_area = 100000,
                       .max_elongation = 1e9f,
                       .ignore_border = 0,
                       .input = DetectInput::kAuto};
}

// A zero image (background 0, noise at its floor) with the given pixels set.
struct Spot {
  std::uint32_t x, y;
  float v;
};
// Pixels are row-major at y · w + x, and a later spot at the same position overwrites an earlier
// one.
std::vector<float> plane_with(std::uint32_t w, std::uint32_t h, std::initializer_list<Spot> spots) {
  std::vector<float> p(std::size_t{w} * h, 0.0f);
  for (const Spot& s : spots) p[std::size_t{s.y} * w + s.x] = s.v;
  return p;
}

// The stars of a plane given row by row.
std::vector<DetectedStar> detect_by_rows(const std::vector<float>& p, std::uint32_t w,
                                         std::uint32_t h, const DetectOptions& o) {
  // The callback copies row y of the plane into the w-float buffer the detector hands it.
  return detect_stars_luma_rows(
      [&](std::uint32_t y, float* out) {
        std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * w), w, out);
      },
      w, h, o);
}

// Every case also runs the form that takes the plane row by row: same stars.
std::vector<DetectedStar> detect(const std::vector<float>& p, std::uint32_t w, std::uint32_t h,
                                 const DetectOptions& o) {
  std::vector<DetectedStar> stars = detect_stars_luma(std::span<const float>(p), w, h, o);
  // EXPECT rather than ASSERT: a mismatch is reported, and the whole-plane result still goes back
  // to the test.
  EXPECT_EQ(detect_by_rows(p, w, h, o), stars);
  return stars;
}

TEST(Detect, UniformImagesLightNothing) {
  // Every pixel equals its tile's median, so each difference from the background is 0, which never
  // exceeds the threshold. The 8-bit plane is checked the same way through its own entry point.
  const std::vector<float> f(40 * 30, 5.0f);
  EXPECT_THAT(detect(f, 40, 30, loose()), IsEmpty());
  const std::vector<std::uint8_t> u(40 * 30, 200);
  EXPECT_THAT(detect_stars_luma(std::span<const std::uint8_t>(u), 40, 30, loose()), IsEmpty());
}

TEST(Detect, ThresholdIsStrict) {
  // Background 0 and noise at the 1e-6 floor: the threshold is the single product 4 × 1e-6.
  const float t = 4.0f * 1e-6f;
  // A value of exactly 4 × 1e-6 makes d equal to the threshold, and d > t is false. nextafter
  // gives the smallest float above it, which lights a one-pixel star at x 5.
  EXPECT_THAT(detect(plane_with(16, 16, {{5, 5, t}}), 16, 16, loose()), IsEmpty());
  const auto stars = detect(plane_with(16, 16, {{5, 5, std::nextafter(t, 1.0f)}}), 16, 16, loose());
  ASSERT_THAT(stars, SizeIs(1));
  EXPECT_EQ(stars[0].x, 5.0);
  EXPECT_EQ(stars[0].area, 1u);
}

TEST(Detect, NegativeSigmaStillLightsOnlyPixelsAboveBackground) {
  DetectOptions o = loose();
  o.sigma = -1.0f;
  // With sigma −1 the threshold is −1e-6. Zero pixels pass the comparison, but their excess is 0,
  // the same as unlit. The −0.5 pixel falls below the threshold. So only (2, 2) forms a star.
  const auto stars = detect(plane_with(8, 8, {{2, 2, 0.5f}, {6, 6, -0.5f}}), 8, 8, o);
  ASSERT_THAT(stars, SizeIs(1));
  EXPECT_EQ(stars[0].x, 2.0);
}

TEST(Detect, CornerNeighboursFormOneMeasuredComponent) {
  // (3,3)–(4,4) and (4,4)–(5,3) touch only at corners, so eight-connected pixels join into one
  // component. Flux is 1 + 3 + 2 = 6, and the value-weighted centroid is x = 25/6, y = 21/6 = 3.5.
  const auto p = plane_with(12, 12, {{3, 3, 1.0f}, {4, 4, 3.0f}, {5, 3, 2.0f}});
  const auto stars = detect(p, 12, 12, loose());
  ASSERT_THAT(stars, SizeIs(1));
  EXPECT_EQ(stars[0].area, 3u);
  EXPECT_DOUBLE_EQ(stars[0].flux, 6.0);
  EXPECT_EQ(stars[0].peak, 3.0f);
  EXPECT_DOUBLE_EQ(stars[0].x, (3.0 * 1 + 4.0 * 3 + 5.0 * 2) / 6.0);
  EXPECT_DOUBLE_EQ(stars[0].y, (3.0 * 1 + 4.0 * 3 + 3.0 * 2) / 6.0);
}

TEST(Detect, ElongationOfLinesAndSinglePixels) {
  DetectOptions o = loose();
  // Two equal pixels side by side have no spread across the line, so the minor moment sits at its
  // floor and the elongation is huge. The limits 499000 and 501000 bracket it: the pair is
  // rejected below and kept above.
  const auto pair = plane_with(8, 8, {{0, 0, 1.0f}, {1, 0, 1.0f}});
  o.max_elongation = 2.5f;
  EXPECT_THAT(detect(pair, 8, 8, o), IsEmpty());
  o.max_elongation = 499000.0f;
  EXPECT_THAT(detect(pair, 8, 8, o), IsEmpty());
  o.max_elongation = 501000.0f;
  EXPECT_THAT(detect(pair, 8, 8, o), SizeIs(1));
  // A diagonal line of three has λ2 at the floor as well.
  o.max_elongation = 2.5f;
  EXPECT_THAT(detect(plane_with(8, 8, {{1, 1, 1.0f}, {2, 2, 1.0f}, {3, 3, 1.0f}}), 8, 8, o),
              IsEmpty());
  // A single pixel has elongation 0, accepted even at a limit of 0.
  o.max_elongation = 0.0f;
  EXPECT_THAT(detect(plane_with(8, 8, {{0, 0, 1.0f}}), 8, 8, o), SizeIs(1));
  // A round blob passes the usual limit.
  o.max_elongation = 2.5f;
  // The plus shape spreads equally along x and y, so its elongation stays under 2.5.
  EXPECT_THAT(
      detect(
          plane_with(8, 8, {{3, 3, 2.0f}, {2, 3, 1.0f}, {4, 3, 1.0f}, {3, 2, 1.0f}, {3, 4, 1.0f}}),
          8, 8, o),
      SizeIs(1));
}

TEST(Detect, BorderRejection) {
  DetectOptions o = loose();
  o.ignore_border = 2;
  // With border 2 in a 10 × 10 plane, a one-pixel star is kept when both coordinates lie in 2..7,
  // ends included. Each case sits just inside or just outside one edge.
  struct Case {
    std::uint32_t x, y;
    bool kept;
  } cases[] = {{2, 5, true}, {1, 5, false}, {7, 5, true}, {8, 5, false},
               {5, 2, true}, {5, 1, false}, {5, 7, true}, {5, 8, false}};
  for (const Case& c : cases) {
    const auto stars = detect(plane_with(10, 10, {{c.x, c.y, 1.0f}}), 10, 10, o);
    EXPECT_EQ(stars.size(), c.kept ? 1u : 0u) << c.x << "," << c.y;
  }
  o.ignore_border = 5;
  // The two diagonal pixels make one star centred at 4.5, 4.5. A border of 5 on a 10-wide plane
  // leaves no kept coordinate at all (5 ≤ x ≤ 4), so nothing is reported.
  EXPECT_THAT(detect(plane_with(10, 10, {{5, 5, 1.0f}, {4, 4, 1.0f}}), 10, 10, o), IsEmpty());
}

TEST(Detect, AreaLimitsAndMaxStars) {
  // One single-pixel star of flux 1 and a three-pixel L of flux 15. min_area 2 drops the single,
  // max_area 2 drops the L, and max_area 3 keeps both.
  const auto p = plane_with(20, 20, {{2, 2, 1.0f}, {10, 10, 5.0f}, {11, 10, 5.0f}, {10, 11, 5.0f}});
  DetectOptions o = loose();
  o.min_area = 2;
  EXPECT_THAT(detect(p, 20, 20, o), SizeIs(1));
  o.min_area = 1;
  o.max_area = 2;
  EXPECT_THAT(detect(p, 20, 20, o), SizeIs(1));
  o.max_area = 3;
  EXPECT_THAT(detect(p, 20, 20, o), SizeIs(2));
  // max_stars 0 returns nothing, while the largest uint64 acts as no cap.
  o.max_stars = 0;
  EXPECT_THAT(detect(p, 20, 20, o), IsEmpty());
  o.max_stars = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THAT(detect(p, 20, 20, o), SizeIs(2));
}

TEST(Detect, BrightestFirstAndEqualFluxInRasterOrder) {
  // One star of flux 7 and three of flux 2. The equal ones come out in raster order, row first:
  // (9,1), (15,1), then (1,9).
  const auto p = plane_with(20, 20, {{15, 1, 2.0f}, {3, 5, 7.0f}, {1, 9, 2.0f}, {9, 1, 2.0f}});
  const auto stars = detect(p, 20, 20, loose());
  ASSERT_THAT(stars, SizeIs(4));
  EXPECT_EQ(stars[0].flux, 7.0);
  EXPECT_EQ(stars[1].x, 9.0);
  EXPECT_EQ(stars[2].x, 15.0);
  EXPECT_EQ(stars[3].y, 9.0);
  DetectOptions o = loose();
  // The cap applies after sorting, so the kept two are the brightest and the first of the tie in
  // raster order.
  o.max_stars = 2;
  const auto cut = detect(p, 20, 20, o);
  ASSERT_THAT(cut, SizeIs(2));
  EXPECT_EQ(cut[1].x, 9.0);
}

TEST(TileStats, EvenCountsFloatAveragesU8TakesTheUpperMiddle) {
  const std::vector<float> f = {1.0f, 3.0f};
  // A 2 × 1 plane in one tile. The float median averages the two middle values to 2. The
  // deviations |1−2| and |3−2| have median 1, which is then scaled by 1.4826.
  const auto fs = stages::estimate_background(f, 2, 1, 2);
  EXPECT_EQ(fs.background[0], 2.0f);
  EXPECT_EQ(fs.noise[0], 1.0f * 1.4826f);
  const std::vector<std::uint8_t> u = {1, 3};
  const auto us = stages::estimate_background_u8(u, 2, 1, 2);
  EXPECT_EQ(us.background[0], 3);
  // |v − 3| = 2, 0: upper median 2.
  EXPECT_EQ(us.noise[0], 2.0f * 1.4826f);
}

TEST(TileStats, NoiseFloorsAndMostlyEqualTiles) {
  const std::vector<float> f(9, 7.0f);
  // A constant tile has zero median deviation, so the noise is lifted to the 1e-6 floor.
  const auto fs = stages::estimate_background(f, 3, 3, 3);
  EXPECT_EQ(fs.background[0], 7.0f);
  EXPECT_EQ(fs.noise[0], 1e-6f);
  const std::vector<std::uint8_t> u = {5, 5, 5, 9, 200};
  // Tile 8 covers all 5 samples: median 5, deviations 0, 0, 0, 4, 195 with median 0. The 8-bit
  // floor 2.55e-4 then applies, which is 255 times the float floor.
  const auto us = stages::estimate_background_u8(u, 5, 1, 8);
  EXPECT_EQ(us.background[0], 5);
  EXPECT_EQ(us.noise[0], 2.55e-4f);
}

TEST(TileStats, LastTilesAreNarrowerAndUseOnlyTheirOwnPixels) {
  // 5 × 3 with tile 4: tiles cover columns 0–3 and 4, rows 0–2 (one tile row).
  std::vector<float> f(15, 0.0f);
  // Column 4 gets 100, 101, 102 in rows 0–2. Its tile median is 101, and the deviations 1, 0, 1
  // give noise 1.4826, untouched by the zero columns of tile 0.
  for (std::uint32_t y = 0; y < 3; ++y) f[y * 5 + 4] = 100.0f + static_cast<float>(y);
  const auto fs = stages::estimate_background(f, 5, 3, 4);
  ASSERT_EQ(fs.tiles_x, 2u);
  ASSERT_EQ(fs.tiles_y, 1u);
  EXPECT_EQ(fs.background[0], 0.0f);
  EXPECT_EQ(fs.background[1], 101.0f);
  EXPECT_EQ(fs.noise[1], 1.4826f);
  std::vector<std::uint8_t> u(15, 0);
  for (std::uint32_t y = 0; y < 3; ++y) u[y * 5 + 4] = static_cast<std::uint8_t>(100 + y);
  const auto us = stages::estimate_background_u8(u, 5, 3, 4);
  EXPECT_EQ(us.background[1], 101);
}

TEST(Threshold, EightBitSamplesBelowBackgroundDoNotWrap) {
  stages::TileStats<std::uint8_t> stats{5, 1, 1, {100}, {1.0f}};
  const std::vector<std::uint8_t> row = {50, 100, 104, 105, 255};
  // One tile with background 100 and noise 1, so sigma 4 gives threshold 4. 50 lies below the
  // background and reads 0. 104 sits exactly at the threshold and stays 0. 105 and 255 keep their
  // excess of 5 and 155.
  const auto e = stages::threshold_excess_u8(row, 5, 1, stats, 4.0f);
  EXPECT_THAT(std::vector<std::uint8_t>(e.data.get(), e.data.get() + 5),
              ::testing::ElementsAre(0, 0, 0, 5, 155));
}

TEST(Detect, EightBitFluxIsInFullScaleUnits) {
  std::vector<std::uint8_t> u(16 * 16, 10);
  // Background 10. The spots exceed it by 51 and 102, and the 8-bit path reports flux and peak
  // divided by 255.
  u[5 * 16 + 5] = 61;
  u[5 * 16 + 6] = 112;
  const auto stars = detect_stars_luma(std::span<const std::uint8_t>(u), 16, 16, loose());
  ASSERT_THAT(stars, SizeIs(1));
  EXPECT_EQ(stars[0].area, 2u);
  EXPECT_EQ(stars[0].peak, 102.0f / 255.0f);
  EXPECT_DOUBLE_EQ(stars[0].flux, double{51.0f / 255.0f} + double{102.0f / 255.0f});
}

TEST(DetectStars, RasterPathsAndSizes) {
  std::vector<std::uint8_t> gray(16 * 16, 10);
  gray[5 * 16 + 5] = 61;
  gray[5 * 16 + 6] = 112;
  const auto direct = detect_stars_luma(std::span<const std::uint8_t>(gray), 16, 16, loose());
  // The same gray as a Luma8 raster must give exactly the direct span result.
  auto img = quorb_raster::RasterImage::create(16, 16, quorb_raster::PixelType::kLuma8, gray);
  ASSERT_TRUE(img);
  EXPECT_EQ(detect_stars(*img, loose()), direct);
  // The same gray as RGB takes the 8-bit path too, through its luma.
  std::vector<std::uint8_t> rgb;
  // Each gray value is repeated as R, G and B.
  for (std::uint8_t g : gray) rgb.insert(rgb.end(), {g, g, g});
  auto rgb_img = quorb_raster::RasterImage::create(16, 16, quorb_raster::PixelType::kRgb8, rgb);
  ASSERT_TRUE(rgb_img);
  EXPECT_EQ(detect_stars(*rgb_img, loose()), direct);
  // Forcing the float path measures the samples scaled to 0..1.
  DetectOptions f = loose();
  f.input = DetectInput::kLuma32F;
  const auto as_float = detect_stars(*img, f);
  ASSERT_THAT(as_float, SizeIs(1));
  EXPECT_NEAR(as_float[0].flux, direct[0].flux, 1e-6);
  // 16-bit gray goes to the float path under Auto.
  std::vector<std::uint16_t> g16(16 * 16, 1000);
  // Background 1000 with one sample at 60000 leaves an excess of 59000 over the 65535 full scale.
  g16[3 * 16 + 3] = 60000;
  auto img16 = quorb_raster::RasterImage::create(16, 16, quorb_raster::PixelType::kLuma16, g16);
  ASSERT_TRUE(img16);
  const auto s16 = detect_stars(*img16, loose());
  ASSERT_THAT(s16, SizeIs(1));
  EXPECT_NEAR(s16[0].flux, 59000.0 / 65535.0, 1e-6);

  // Width 0 with no samples is accepted as a raster, and detection returns no stars rather than
  // failing.
  auto empty = quorb_raster::RasterImage::create(0, 7, quorb_raster::PixelType::kLuma8,
                                                 {std::vector<std::uint8_t>{}});
  ASSERT_TRUE(empty);
  EXPECT_THAT(detect_stars(*empty, loose()), IsEmpty());
}

TEST(DetectStars, OutOfContractInputIsRefused) {
  const std::vector<float> p(16, 0.0f);
  DetectOptions o = loose();
  // 4 × 3 = 12 samples against a 16-sample span is refused, and so is width 0 with height 16.
  EXPECT_THROW((void)detect_stars_luma(std::span<const float>(p), 4, 3, o), std::invalid_argument);
  EXPECT_THROW((void)detect_stars_luma(std::span<const float>(p), 0, 16, o), std::invalid_argument);
  o.tile_size = 0;
  // A tile size of 0 is refused.
  EXPECT_THROW((void)detect_stars_luma(std::span<const float>(p), 4, 4, o), std::invalid_argument);
  o.tile_size = 64;
  // 65536 × 65536 reaches 2^32: refused before the plane is touched.
  EXPECT_THROW((void)detect_stars_luma(std::span<const float>(p), 65536, 65536, o),
               std::invalid_argument);
  // A tile far larger than the image allocates only the image's worth.
  o.tile_size = std::numeric_limits<std::uint32_t>::max();
  EXPECT_THAT(detect_stars_luma(std::span<const float>(p), 4, 4, o), IsEmpty());
}

TEST(Raster, CreateChecksTheSampleCountAndType) {
  // A 2 × 2 Luma8 raster needs 4 samples, so 3 are refused. Luma16 refuses 8-bit samples even of
  // the right count. Rgba32F takes 2 × 2 × 4 = 16 floats.
  EXPECT_FALSE(quorb_raster::RasterImage::create(2, 2, quorb_raster::PixelType::kLuma8,
                                                 std::vector<std::uint8_t>(3)));
  EXPECT_FALSE(quorb_raster::RasterImage::create(2, 2, quorb_raster::PixelType::kLuma16,
                                                 std::vector<std::uint8_t>(4)));
  EXPECT_TRUE(quorb_raster::RasterImage::create(2, 2, quorb_raster::PixelType::kRgba32F,
                                                std::vector<float>(16)));
  const auto img = quorb_raster::RasterImage::create(1, 1, quorb_raster::PixelType::kRgb8,
                                                     std::vector<std::uint8_t>{255, 0, 0});
  ASSERT_TRUE(img);
  // An RGB raster holds no luma samples of its own, so luma8_samples gives none and luma is
  // computed from the channels.
  EXPECT_FALSE(img->luma8_samples());
  EXPECT_EQ(img->to_luma8()[0], 54);  // 0.2126 × 255, truncated
  // The float luma keeps the 0.2126 red weight without the 8-bit truncation.
  EXPECT_FLOAT_EQ(img->to_luma32f()[0], 0.2126f);
}

}  // namespace
}  // namespace quorb::detect
