/*
 * Checks the resampler in two ways. First, every supported SIMD level of the row kernel must give
 * the portable kernel's exact bits, over random and hand-picked coordinates, with and without a
 * Lanczos table. Second, the region functions must refuse non-finite transforms and warps, a
 * source unfit for photosite sampling, and output sizes that overflow or cannot be allocated.
 * Every image comes from random_image, a seeded normal field with planted spikes and non-finite
 * values, so each run sees the same samples.
 */
#include "quorb_stacking/resample.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "quorb_stacking/internal/resample.hpp"

namespace quorb_stacking::registration {
namespace {

using image::LinearImage;

// Sets pick rates from one uniform draw. Below 0.03 the sample is scaled by 40. Above 0.995 it
// becomes NaN, in (0.993, 0.995] −infinity, and in (0.990, 0.993] 3e38, which is finite but near
// the float maximum, so weighted sums of it can overflow.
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
  return *LinearImage::create(w, h, c, std::move(px));
}

TEST(ResampleKernels, EveryLevelGivesThePortableBits) {
  const auto& table = lanczos3_weights();
  // One channel exercises a level's fallback to the portable loop; three channels exercise the
  // vector path.
  for (const std::size_t c : {std::size_t{1}, std::size_t{3}}) {
    const LinearImage frame = random_image(23, 17, c, static_cast<unsigned>(c));
    const internal::ResampleSource src{frame.samples().data(), 23, 17, c};
    std::mt19937_64 rng(9);
    // Coordinates reach 1.5 beyond each edge, so some points fail to locate and keep the prefilled
    // NaN.
    std::uniform_real_distribution<double> ux(-1.5, 23.5), uy(-1.5, 17.5);
    const std::size_t count = 4000;
    std::vector<double> xy(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
      xy[2 * i] = ux(rng);
      xy[2 * i + 1] = uy(rng);
    }
    // Whole, half and 0.9996 fractions, the frame's edges and a NaN coordinate.
    const double special[][2] = {{5, 6},        {5.5, 6.5}, {5.9996, 6.0004}, {22, 16},
                                 {-1e-10, 0},   {0, -2e-9}, {22 + 1e-10, 3},  {NAN, 3},
                                 {3, INFINITY}, {2, 2},     {19.9, 13.9}};
    // The first eleven random points are replaced by the special ones.
    for (std::size_t i = 0; i < std::size(special); ++i) {
      xy[2 * i] = special[i][0];
      xy[2 * i + 1] = special[i][1];
    }
    for (const LanczosTable* lanczos : {static_cast<const LanczosTable*>(nullptr), &table}) {
      // want and got start with the same quiet NaN, so a skipped point compares equal bit for bit.
      std::vector<float> want(count * c, std::numeric_limits<float>::quiet_NaN());
      internal::resample_row_portable(src, xy.data(), count, lanczos, want.data());
      for (const auto& level : internal::resample_row_kernels().supported()) {
        std::vector<float> got(count * c, std::numeric_limits<float>::quiet_NaN());
        level.fn(src, xy.data(), count, lanczos, got.data());
        // Compares bit patterns rather than using ==, so NaN matches NaN only with the same bits
        // and −0 differs from +0.
        for (std::size_t i = 0; i < got.size(); ++i)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
              << quorb_base::simd_level_name(level.level) << " channels " << c << " sample " << i;
      }
    }
  }
}

TEST(Resample, RefusesNonFiniteGeometry) {
  const LinearImage frame = random_image(8, 8, 1, 1);
  const GridRegion all{0, 0, 8, 8};
  for (const SimilarityTransform t :
       {SimilarityTransform{NAN, 0, 0, 0}, SimilarityTransform{1, INFINITY, 0, 0},
        SimilarityTransform{1, 0, 0, -INFINITY}}) {
    const auto r = resample_region_geometry(frame, 8, 8, all, t, Interpolation::kBilinear);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "registration failed: resampling transform must be finite with a positive scale");
  }
  // A finite order-1 warp is accepted; the same call fails once a single coefficient is NaN.
  PolynomialWarp w{1, 4.0, 4.0, 4.0, {4.0, 4.0, 0.0}, {4.0, 0.0, 4.0}};
  EXPECT_TRUE(resample_region_geometry(frame, 8, 8, all, w, Interpolation::kLanczos3));
  w.x_coefficients[2] = NAN;
  const auto r = resample_region_geometry(frame, 8, 8, all, w, Interpolation::kLanczos3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "registration failed: polynomial warp must be order 1 or 2 with finite coefficients");
}

TEST(Resample, InverseMapsThatGiveNanOrPhotositesOfOneChannelAreSafe) {
  const LinearImage frame = random_image(8, 8, 1, 2);
  const GridRegion all{0, 0, 8, 8};
  // Every output point maps to a NaN x. The call succeeds and every sample is NaN.
  const auto nan_map = [](double, double) { return std::pair{NAN, 1.0}; };
  const auto r = resample_region_with_inverse(frame, 8, 8, all, nan_map, Interpolation::kLanczos3);
  ASSERT_TRUE(r);
  for (const float v : r->samples()) EXPECT_TRUE(std::isnan(v));
  // A single-channel source with a Bayer layout is refused, since photosite sampling needs three
  // channels.
  const auto p = resample_region_with_inverse(frame, 8, 8, all, SimilarityTransform{}.inverse_map(),
                                              image::BayerLayout{});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "registration failed: photosite sampling needs a debayered three-channel source");
}

TEST(Resample, OutputDimensionOverflowsAreRefused) {
  const LinearImage frame = random_image(4, 4, 3, 3);
  // 2³² × 2³² is 2⁶⁴, which overflows 64 bits.
  const std::uint64_t big = std::uint64_t{1} << 32;
  const auto r = resample_region_geometry(frame, big, big, GridRegion{0, 0, big, big},
                                          SimilarityTransform{}, Interpolation::kBilinear);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "registration failed: resampling output dimensions overflow");
  // 2⁶³ by one row times the frame's three channels is 3·2⁶³, which also overflows.
  const std::uint64_t wide = std::uint64_t{1} << 63;
  const auto row = resample_region_geometry(frame, wide, 1, GridRegion{0, 0, wide, 1},
                                            SimilarityTransform{}, Interpolation::kBilinear);
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message(), "registration failed: resampling output dimensions overflow");
  // A count that fits 64 bits but not in memory is an error, not an exception.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  const auto alloc = resample_region_geometry(frame, huge, 1, GridRegion{0, 0, huge, 1},
                                              SimilarityTransform{}, Interpolation::kBilinear);
  ASSERT_FALSE(alloc);
  EXPECT_EQ(alloc.error().message(),
            "registration failed: resampling output is too large to allocate");
}

}  // namespace
}  // namespace quorb_stacking::registration
