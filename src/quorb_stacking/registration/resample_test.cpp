/*
 * Checks that every supported level of the row resampler reproduces resample_row_portable bit for
 * bit, that the region resamplers agree row by row with that rule, and how photosite sampling and
 * the error paths behave. random_image builds seeded frames salted with spikes, NaN, −∞ and
 * near-overflow values, so every fallback in the row rule runs. same_bits compares raw bits, so
 * NaN and signed zeros must match exactly. Output buffers start filled with kUnwritten, which
 * exposes samples a kernel skips or writes past the end of its run.
 */
#include "quorb_stacking/registration/resample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>

#include "quorb_stacking/internal/resample.hpp"

namespace quorb_stacking::registration {
namespace {

using quorb_raster::LinearImage;

// Samples are normal around 100 with spread 40; by the uniform pick, about 3% are multiplied by
// 40, 0.3% set to 3e38, 0.2% to −∞ and 0.5% to NaN.
LinearImage random_image(std::size_t w, std::size_t h, std::size_t c, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(100.0F, 40.0F);
  std::uniform_real_distribution<float> u(0.0F, 1.0F);
  std::vector<float> px(w * h * c);
  for (auto& v : px) {
    v = n(rng);
    const float pick = u(rng);
    // Spikes exercise the de-ringing rule; non-finite samples the fallbacks.
    if (pick < 0.03F) v *= 40.0F;
    if (pick > 0.995F) v = std::numeric_limits<float>::quiet_NaN();
    if (pick > 0.993F && pick <= 0.995F) v = -std::numeric_limits<float>::infinity();
    if (pick > 0.990F && pick <= 0.993F) v = 3e38F;
  }
  // Dereferences create's result directly, relying on the buffer holding exactly w·h·c values.
  return *LinearImage::create(w, h, c, std::move(px));
}

// Whatever a kernel leaves unwritten keeps this value, which no rule gives.
constexpr float kUnwritten = -12345.0F;

// Unlike ==, this treats equal NaNs as equal and tells 0 from −0.
bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// For each frame size, channel count, point set and mode, the portable output is the reference
// every level must reproduce.
TEST(ResampleKernels, EveryLevelGivesThePortableBits) {
  const auto& table = lanczos3_weights();
  // A frame with an interior Lanczos region, one exactly as large as the window, one a pixel wide.
  const std::size_t sizes[][2] = {{23, 17}, {6, 6}, {1, 9}};
  for (const auto [w, h] : sizes) {
    for (const std::size_t c : {std::size_t{1}, std::size_t{3}}) {
      // The seed varies with channels and width, so each frame differs.
      const LinearImage frame = random_image(w, h, c, static_cast<unsigned>(c + w));
      const quorb_base::ImageView<const float> src = frame.view();
      // Coordinates of the last pixel column and row.
      const double right = static_cast<double>(w) - 1;
      const double bottom = static_cast<double>(h) - 1;
      // Points scattered over the frame and a margin around it (covered and uncovered pixels
      // side by side), then points all inside it (runs where every pixel is covered).
      for (const double margin : {1.5, 0.0}) {
        // Reseeded for each margin, so both point sets draw the same sequence.
        std::mt19937_64 rng(9);
        std::uniform_real_distribution<double> ux(-margin, right + margin),
            uy(-margin, bottom + margin);
        const std::size_t count = 4000;
        std::vector<double> xy(2 * count);
        for (std::size_t i = 0; i < count; ++i) {
          xy[2 * i] = ux(rng);
          xy[2 * i + 1] = uy(rng);
        }
        if (margin == 0.0) {
          // Among covered neighbours: the last pixel and the points next to it, the frame's
          // corners, and the edges within 1e-9.
          const double inside[][2] = {{right, bottom},
                                      {right - 0.25, bottom},
                                      {right, bottom - 0.75},
                                      {right - 1, bottom - 1},
                                      {0, 0},
                                      {right + 1e-10, 0},
                                      {0, bottom + 1e-10},
                                      {-1e-10, -1e-10}};
          // Points go to indices 3, 8, …, 198, five apart, cycling through the eight cases so each
          // lands at several offsets within the runs below.
          for (std::size_t i = 0; i < 40; ++i) {
            xy[2 * (i * 5 + 3)] = inside[i % std::size(inside)][0];
            xy[2 * (i * 5 + 3) + 1] = inside[i % std::size(inside)][1];
          }
        } else {
          // Whole, half and 0.9996 fractions, the frame's edges, its last pixel, the first and last
          // points whose Lanczos window is inside and the next ones out, and NaN and infinite
          // points.
          const double special[][2] = {{1, 1},
                                       {0.5, 0.5},
                                       {0.9996, 0.0004},
                                       {right, bottom},
                                       {-1e-10, 0},
                                       {0, -2e-9},
                                       {right + 1e-10, 3},
                                       {NAN, 3},
                                       {3, INFINITY},
                                       {2, 2},
                                       {1.9999, 2},
                                       {right - 3, bottom - 3},
                                       {right - 3 + 0.9, bottom - 3 + 0.9},
                                       {right - 2, bottom - 3},
                                       {right, 0},
                                       {0, bottom}};
          // These overwrite the first sixteen points, so they fall in the first few runs.
          for (std::size_t i = 0; i < std::size(special); ++i) {
            xy[2 * i] = special[i][0];
            xy[2 * i + 1] = special[i][1];
          }
        }
        // Both the bilinear path (no table) and the Lanczos path.
        for (const LanczosTable* lanczos : {static_cast<const LanczosTable*>(nullptr), &table}) {
          std::vector<float> want(count * c, kUnwritten);
          internal::resample_row_portable(src, xy.data(), count, lanczos, want.data());
          // The portable kernel must write every sample, or the reference itself would be
          // incomplete.
          for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_FALSE(same_bits(want[i], kUnwritten)) << "portable leaves sample " << i;
          for (const auto& level : internal::resample_row_kernels().supported()) {
            const auto name = quorb_base::simd_level_name(level.level);
            // Runs of every length around the vector widths, each into its own buffer with a guard
            // behind it: the tail of a run is written, and nothing past it.
            std::size_t run = 1;
            // Run lengths cycle 1, 2, …, 19 and back to 1 (190 points per cycle); i0 advances by
            // the run just used before the next length is chosen.
            for (std::size_t i0 = 0; i0 < count; i0 += run, run = run % 19 + 1) {
              // The final run is cut to the points that remain.
              const std::size_t n = std::min(run, count - i0);
              // Eight points' worth of guard samples follow the n·c the kernel should write.
              std::vector<float> got((n + 8) * c, kUnwritten);
              level.fn(src, xy.data() + 2 * i0, n, lanczos, got.data());
              for (std::size_t k = 0; k < got.size(); ++k) {
                // Inside the run the kernel must match the portable bits; in the guard it must
                // have left the sentinel.
                const float expect = k < n * c ? want[i0 * c + k] : kUnwritten;
                ASSERT_TRUE(same_bits(got[k], expect))
                    << name << " frame " << w << "x" << h << "x" << c << " sample " << i0 * c + k
                    << " of a run of " << n << (lanczos ? " lanczos" : " bilinear")
                    << (margin == 0.0 ? " inside" : " scattered");
              }
            }
          }
        }
      }
    }
  }
}

// Whole-grid resampling is checked against the row rule for both modes and channel counts, then
// photosite sampling on its own.
TEST(Resample, EveryOutputSampleIsTheRowRulesValueOrNan) {
  // A grid larger than the rotated, shifted frame: uncovered rows and columns on every side.
  const SimilarityTransform t{1.01, 0.05, 9.5, 6.25};
  // Maps each grid point (i, j) to the frame position it samples.
  const InverseMap inverse = t.inverse_map();
  const std::size_t gw = 61, gh = 47;
  for (const std::size_t c : {std::size_t{1}, std::size_t{3}}) {
    const LinearImage frame = random_image(40, 30, c, 7);
    const quorb_base::ImageView<const float> src = frame.view();
    for (const Interpolation mode : {Interpolation::kBilinear, Interpolation::kLanczos3}) {
      const auto got =
          resample_region_with_inverse(frame, gw, gh, GridRegion{0, 0, gw, gh}, inverse, mode);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->samples().size(), gw * gh * c);
      const LanczosTable* lanczos =
          mode == Interpolation::kLanczos3 ? &lanczos3_weights() : nullptr;
      std::vector<double> xy(2 * gw);
      std::vector<float> want(gw * c);
      // Rebuilds each grid row's frame coordinates and runs the portable rule on them, so the
      // region resampler must give the row rule's bits, NaN included.
      for (std::size_t j = 0; j < gh; ++j) {
        for (std::size_t i = 0; i < gw; ++i)
          std::tie(xy[2 * i], xy[2 * i + 1]) =
              inverse(static_cast<double>(i), static_cast<double>(j));
        internal::resample_row_portable(src, xy.data(), gw, lanczos, want.data());
        for (std::size_t k = 0; k < gw * c; ++k)
          ASSERT_TRUE(same_bits(got->samples()[j * gw * c + k], want[k]))
              << "channels " << c << " row " << j << " sample " << k;
      }
    }
  }
  // Photosites: the site's channel and NaN in the two others, NaN where nothing covers.
  const LinearImage frame = random_image(40, 30, 3, 8);
  const auto got = resample_region_with_inverse(frame, gw, gh, GridRegion{0, 0, gw, gh}, inverse,
                                                image::BayerLayout{});
  ASSERT_TRUE(got);
  std::size_t covered = 0;
  for (std::size_t p = 0; p < gw * gh; ++p) {
    const auto px = got->samples().subspan(p * 3, 3);
    const auto [x, y] = inverse(static_cast<double>(p % gw), static_cast<double>(p / gw));
    // Covered means within the pixel centres 0..39 by 0..29.
    const bool inside = x >= 0 && x <= 39 && y >= 0 && y <= 29;
    const auto nans = std::count_if(px.begin(), px.end(), [](float v) { return std::isnan(v); });
    if (inside) {
      ++covered;
      // The nearest site, halves rounding up, and its RGGB colour (R G over G B).
      const auto rx = static_cast<std::size_t>(std::floor(std::clamp(x, 0.0, 39.0) + 0.5));
      const auto ry = static_cast<std::size_t>(std::floor(std::clamp(y, 0.0, 29.0) + 0.5));
      // Index 0 is red, 1 green, 2 blue: for example rx 3 and ry 2 give 0 + 1 = 1, green.
      const std::size_t colour = (ry % 2) + (rx % 2);
      const float site = frame.samples()[(ry * 40 + rx) * 3 + colour];
      EXPECT_TRUE(same_bits(px[colour], site)) << p;
      // A finite, infinite or huge site leaves two NaN channels; a NaN site leaves three.
      EXPECT_EQ(nans, std::isnan(site) ? 3 : 2) << p;
    } else {
      EXPECT_EQ(nans, 3) << p;
    }
  }
  // Ensures enough grid points are covered for the checks above to mean something.
  EXPECT_GT(covered, 500U);
}

TEST(Resample, SimilarityGivesTheBitsOfItsInverseMapAcrossColumnBlocks) {
  // A region wider than a block of columns, off the grid's origin.
  const SimilarityTransform t{0.998, -0.07, -3.5, 2.25};
  const GridRegion region{5, 3, 290, 12};
  for (const std::size_t c : {std::size_t{1}, std::size_t{3}}) {
    const LinearImage frame = random_image(300, 20, c, 11);
    for (const Interpolation mode : {Interpolation::kBilinear, Interpolation::kLanczos3}) {
      // Resampling through the transform must give the same bits as resampling through its inverse
      // map.
      const auto got = resample_region_geometry(frame, 310, 30, region, t, mode);
      const auto want = resample_region_with_inverse(frame, 310, 30, region, t.inverse_map(), mode);
      ASSERT_TRUE(got && want);
      ASSERT_EQ(got->samples().size(), want->samples().size());
      for (std::size_t k = 0; k < want->samples().size(); ++k)
        ASSERT_TRUE(same_bits(got->samples()[k], want->samples()[k]))
            << "channels " << c << " sample " << k;
    }
  }
}

TEST(Resample, RefusesNonFiniteGeometry) {
  const LinearImage frame = random_image(8, 8, 1, 1);
  const GridRegion all{0, 0, 8, 8};
  // Each transform has one non-finite parameter, and each is refused with the same message.
  for (const SimilarityTransform t :
       {SimilarityTransform{NAN, 0, 0, 0}, SimilarityTransform{1, INFINITY, 0, 0},
        SimilarityTransform{1, 0, 0, -INFINITY}}) {
    const auto r = resample_region_geometry(frame, 8, 8, all, t, Interpolation::kBilinear);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "registration failed: resampling transform must be finite with a positive scale");
  }
  // Order 1, centre (4, 4), scale 4, x = 4 + 4u and y = 4 + 4v with u = (X − 4)/4: the identity,
  // which is accepted.
  PolynomialWarp w{1, 4.0, 4.0, 4.0, {4.0, 4.0, 0.0}, {4.0, 0.0, 4.0}};
  EXPECT_TRUE(resample_region_geometry(frame, 8, 8, all, w, Interpolation::kLanczos3));
  // A single NaN coefficient makes the same warp refused.
  w.x_coefficients[2] = NAN;
  const auto r = resample_region_geometry(frame, 8, 8, all, w, Interpolation::kLanczos3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "registration failed: polynomial warp must be order 1 or 2 with finite coefficients");
}

TEST(Resample, InverseMapsThatGiveNanOrPhotositesOfOneChannelAreSafe) {
  const LinearImage frame = random_image(8, 8, 1, 2);
  const GridRegion all{0, 0, 8, 8};
  // Every grid point maps to a NaN x.
  const auto nan_map = [](double, double) { return std::pair{NAN, 1.0}; };
  // Resampling still succeeds, with NaN in every output sample.
  const auto r = resample_region_with_inverse(frame, 8, 8, all, nan_map, Interpolation::kLanczos3);
  ASSERT_TRUE(r);
  for (const float v : r->samples()) EXPECT_TRUE(std::isnan(v));
  // Photosite sampling of a one-channel frame is refused.
  const auto p = resample_region_with_inverse(frame, 8, 8, all, SimilarityTransform{}.inverse_map(),
                                              image::BayerLayout{});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "registration failed: photosite sampling needs a debayered three-channel source");
}

TEST(Resample, OutputDimensionOverflowsAreRefused) {
  const LinearImage frame = random_image(4, 4, 3, 3);
  // 2^32 by 2^32 pixels is 2^64, beyond any 64-bit count.
  const std::uint64_t big = std::uint64_t{1} << 32;
  const auto r = resample_region_geometry(frame, big, big, GridRegion{0, 0, big, big},
                                          SimilarityTransform{}, Interpolation::kBilinear);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "registration failed: resampling output dimensions overflow");
  // A single row of 2^63 pixels is refused the same way.
  const std::uint64_t wide = std::uint64_t{1} << 63;
  const auto row = resample_region_geometry(frame, wide, 1, GridRegion{0, 0, wide, 1},
                                            SimilarityTransform{}, Interpolation::kBilinear);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message(), "registration failed: resampling output dimensions overflow");
  // A count that fits 64 bits but not in memory is an error, not an exception.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  // 2^62 pixels pass the overflow check, but the allocation fails, which must come back as this
  // error.
  const auto alloc = resample_region_geometry(frame, huge, 1, GridRegion{0, 0, huge, 1},
                                              SimilarityTransform{}, Interpolation::kBilinear);
  ASSERT_FALSE(alloc);
  EXPECT_EQ(alloc.error().message(),
            "registration failed: resampling output is too large to allocate");
}

}  // namespace
}  // namespace quorb_stacking::registration
