/*
 * Tests StructureRemover and the a trous helpers. With zero layers the input comes back unchanged,
 * only rounded to float on the filtered path. A constant image leaves nothing. Taps that fall
 * outside the image are dropped and the rest renormalised. The filtered path must equal Gaussian
 * layers followed by domain-transform layers, bit for bit. The structure map must match a serial
 * reference built from tap5_reflect, and every supported SIMD level, serial or parallel, must
 * match the portable kernels.
 */
#include "quorb_imgproc/wavelets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "quorb_imgproc/blur.hpp"
#include "quorb_imgproc/dtfilter.hpp"
#include "quorb_imgproc/internal/wavelets.hpp"

namespace quorb_imgproc::wavelets {
namespace {

// Compares bit patterns rather than using ==, so 0.0f and -0.0f differ and identical NaNs count as
// equal; the factor 4 is the size of a float.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

// The fixed seed makes each image the same on every run, with values in [0, 1000).
std::vector<float> random_f32(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1000.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// With no layers nothing is smoothed away, so the structure map is the image minus itself, clipped
// to zeros.
TEST(StructureRemover, ZeroLayers) {
  const std::vector<double> img{1.0 / 3.0, 2.0, -7.25, 1e-40};
  const StructureRemover none{0};
  EXPECT_EQ(none.remove_structures_atrous(img, 2, 2), img);
  const auto filtered = none.remove_structures_filtered(img, 2, 2);
  for (std::size_t i = 0; i < img.size(); ++i) {
    EXPECT_EQ(filtered[i], static_cast<double>(static_cast<float>(img[i])));
  }
  const std::vector<float> f{3, 4, 5, 6};
  EXPECT_EQ(none.structure_map_atrous_chain(f, 2, 2), std::vector<float>(4, 0.0f));
}

TEST(StructureRemover, ConstantImage) {
  const std::size_t w = 37, h = 21;
  const std::vector<double> img(w * h, 100.0);
  const StructureRemover four{4};
  EXPECT_EQ(four.remove_structures_atrous(img, w, h), std::vector<double>(w * h, 0.0));
  for (double v : StructureRemover{5}.remove_structures_filtered(img, w, h)) {
    EXPECT_NEAR(v, 0.0, 1e-4);
  }
}

TEST(StructureRemover, AtrousRenormalisesAtTheEdges) {
  const std::vector<double> row{8, 0, 0, 0, 0};
  const auto out = StructureRemover{1}.remove_structures_atrous(row, 5, 1);
  // Row of 5, step 1, at x=0: taps -2 and -1 fall outside, leaving weights 3/8+1/4+1/16 = 11/16,
  // and only the centre 8 contributes 8*3/8. The single-row column pass keeps only the centre tap,
  // which renormalises to 1.
  EXPECT_DOUBLE_EQ(out[0], 8.0 - (8.0 * 3.0 / 8.0) / (11.0 / 16.0));
  // At x=1 only tap -1 is outside, so 15/16 remains, and x=0 contributes 8*1/4 = 2.
  EXPECT_DOUBLE_EQ(out[1], 0.0 - (8.0 / 4.0) / (15.0 / 16.0));
}

// Rebuilds the expected residual by hand with the same kernel sizes, sigmas and subtraction order,
// since the check is bitwise. The residual is passed as both image arguments of dt_filter_nc.
TEST(StructureRemover, FilteredIsGaussianThenDomainTransformLayers) {
  const std::size_t w = 40, h = 30;
  const auto img = random_f32(w * h, 2);
  std::vector<float> want = img;
  const std::size_t ks[3] = {3, 5, 9};
  const double sig[3] = {0.8, 1.6, 3.2};
  for (int j = 0; j < 3; ++j) {
    const auto s = blur::gaussian_blur_f32(want, w, h, ks[j], sig[j], border::BorderMode::kReflect);
    for (std::size_t i = 0; i < want.size(); ++i) want[i] -= s[i];
  }
  for (int j = 3; j < 5; ++j) {
    const auto s = dtfilter::dt_filter_nc(want, want, w, h, 10.0 * std::ldexp(1.0, j), 0.1, 1);
    for (std::size_t i = 0; i < want.size(); ++i) want[i] -= s[i];
  }
  EXPECT_TRUE(same_bits(StructureRemover{5}.remove_structures_filtered_f32(img, w, h), want));
}

TEST(StructureMap, TapsReflectOnANarrowRow) {
  const float row[3] = {1.0f, 10.0f, 100.0f};
  // Step 1 at column 0: taps -2 -1 0 1 2 read 1 0 0 1 2.
  EXPECT_EQ(
      tap5_reflect(row, 3, 0, 1),
      (((10.0f * 0.0625f + 1.0f * 0.25f) + 1.0f * 0.375f) + 10.0f * 0.25f) + 100.0f * 0.0625f);
  // Step 2 at column 0: taps -4 -2 0 2 4 read 2 1 0 2 1.
  EXPECT_EQ(
      tap5_reflect(row, 3, 0, 2),
      (((100.0f * 0.0625f + 10.0f * 0.25f) + 1.0f * 0.375f) + 100.0f * 0.25f) + 10.0f * 0.0625f);
  // Step 2 at column 2: taps -2 0 2 4 6 read 1 0 2 1 0.
  EXPECT_EQ(
      tap5_reflect(row, 3, 2, 2),
      (((10.0f * 0.0625f + 1.0f * 0.25f) + 100.0f * 0.375f) + 10.0f * 0.25f) + 1.0f * 0.0625f);
}

// The chain written with tap5_reflect everywhere, serially.
std::vector<float> map_reference(const std::vector<float>& img, std::size_t w, std::size_t h,
                                 std::size_t layers) {
  // Each layer runs a row pass and then a column pass at step 2^j. Columns are copied into a
  // contiguous buffer because tap5_reflect reads consecutive samples.
  std::vector<float> work = img, scratch(img.size());
  for (std::size_t j = 0; j < layers; ++j) {
    const std::size_t s = std::size_t{1} << j;
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) scratch[y * w + x] = tap5_reflect(&work[y * w], w, x, s);
    }
    std::vector<float> col(h);
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t y = 0; y < h; ++y) col[y] = scratch[y * w + x];
      for (std::size_t y = 0; y < h; ++y) work[y * w + x] = tap5_reflect(col.data(), h, y, s);
    }
  }
  for (std::size_t i = 0; i < img.size(); ++i) {
    // A NaN difference fails d > 0.0f and becomes 0.
    const float d = img[i] - work[i];
    work[i] = d > 0.0f ? d : 0.0f;
  }
  return work;
}

TEST(StructureMap, MatchesReferenceAtEveryLevelAndSize) {
  for (const auto& [w, h] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1, 1}, {1, 17}, {17, 1}, {3, 3}, {9, 14}, {37, 29}, {130, 140}}) {
    const auto img = random_f32(w * h, static_cast<unsigned>(w * h));
    EXPECT_TRUE(same_bits(StructureRemover{4}.structure_map_atrous_chain(img, w, h),
                          map_reference(img, w, h, 4)))
        << w << "x" << h;
    // For each SIMD level and both serial and parallel runs, one step-2 layer plus the detail step
    // must leave in b the same bits as portable serial kernels.
    for (auto level : quorb_base::supported_simd_levels()) {
      const auto& k = internal::kernels_at(level);
      for (bool par : {false, true}) {
        std::vector<float> a(img.size()), b(img.size());
        internal::atrous_rows_with(k, par, img, a, w, h, 2);
        internal::atrous_columns_with(k, par, a, b, w, h, 2);
        internal::detail_with(k, par, img, b);
        std::vector<float> ra(img.size()), rb(img.size());
        internal::atrous_rows_with(internal::kernels_portable(), false, img, ra, w, h, 2);
        internal::atrous_columns_with(internal::kernels_portable(), false, ra, rb, w, h, 2);
        internal::detail_with(internal::kernels_portable(), false, img, rb);
        EXPECT_TRUE(same_bits(b, rb)) << w << "x" << h << " " << par;
      }
    }
  }
  // At step 1 the NaN in column 0 reaches the smoothing of columns 0 to 2, so the clip must turn
  // those differences into zero.
  std::vector<float> nan_img{std::nanf(""), 1.0f, 2.0f, 3.0f};
  for (float v : StructureRemover{1}.structure_map_atrous_chain(nan_img, 4, 1)) {
    EXPECT_FALSE(std::isnan(v));
  }
}

}  // namespace
}  // namespace quorb_imgproc::wavelets
