// The separable convolver: mirrored index tables, the summation contract and every level's bits.
#include "quorb_deconvolution/convolver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "quorb_base/test_support/fill.hpp"
#include "quorb_deconvolution/deconvolve.hpp"

namespace quorb_deconvolution {
namespace {

using quorb_base::SimdLevel;
using quorb_base::test_support::uniform_samples;

std::vector<std::size_t> row_of(const std::vector<std::size_t>& table, std::size_t i,
                                std::size_t k) {
  return {table.begin() + static_cast<std::ptrdiff_t>(i * k),
          table.begin() + static_cast<std::ptrdiff_t>((i + 1) * k)};
}

using Idx = std::vector<std::size_t>;

TEST(ReflectedIndices, MirrorsWithoutRepeatingTheEdge) {
  struct Case {
    std::size_t n, k, position;
    Idx want;
  };
  // For {3, 5, 0}, positions -2..2 mirror to 2, 1, 0, 1, 2. For {4, 11, 0}, with period 6,
  // positions -5..5 give 1, 2, 3, 2, 1, 0, 1, 2, 3, 2, 1.
  const Case cases[] = {
      {1, 3, 0, {0, 0, 0}},
      {3, 5, 0, {2, 1, 0, 1, 2}},
      {3, 5, 1, {1, 0, 1, 2, 1}},
      {3, 5, 2, {0, 1, 2, 1, 0}},
      {2, 9, 0, {0, 1, 0, 1, 0, 1, 0, 1, 0}},  // wider than the axis: period 2n - 2
      {2, 9, 1, {1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {4, 11, 0, {1, 2, 3, 2, 1, 0, 1, 2, 3, 2, 1}},
      {6, 3, 5, {4, 5, 4}},
      {6, 3, 3, {2, 3, 4}},
  };
  for (const Case& c : cases) {
    const Idx table = reflected_indices(c.n, c.k);
    ASSERT_EQ(table.size(), c.n * c.k);
    EXPECT_EQ(row_of(table, c.position, c.k), c.want) << "n " << c.n << " k " << c.k;
  }
  // Far outside the axis the mirror keeps repeating with period 2n - 2.
  for (std::ptrdiff_t e = -40; e <= 40; ++e) {
    // With n = 5 the period is 2·5 - 2 = 8.
    EXPECT_EQ(reflect(e, 5), reflect(e + 8, 5)) << e;
    EXPECT_LT(reflect(e, 5), 5u);
  }
  // A one-sample axis always maps to 0.
  EXPECT_EQ(reflect(-7, 1), 0u);
}

// The result the summation contract defines, written out naively through the tables.
std::vector<float> contract(const std::vector<float>& src, const std::vector<float>& kernel,
                            std::size_t width, std::size_t height) {
  // Two naive passes through the tables, each sum starting at -0.0 and adding rounded products in
  // tap order: the reference that every level must match exactly.
  const std::size_t k = kernel.size();
  const Idx xi = reflected_indices(width, k), yi = reflected_indices(height, k);
  std::vector<float> mid(src.size()), out(src.size());
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      float acc = -0.0f;
      for (std::size_t t = 0; t < k; ++t) acc += kernel[t] * src[y * width + xi[x * k + t]];
      mid[y * width + x] = acc;
    }
  }
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      float acc = -0.0f;
      for (std::size_t t = 0; t < k; ++t) acc += kernel[t] * mid[yi[y * k + t] * width + x];
      out[y * width + x] = acc;
    }
  }
  return out;
}

// memcmp compares bits, so -0.0 against +0.0 and differing NaN payloads count as different.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct Shape {
  std::size_t width, height;
  float fwhm;
};
// Widths around the vector steps (8, 32) and the interior bounds, kernels narrower and wider
// than the axes (fwhm 0.25: 3 taps, 2: 7, 10: 27, 100: 257).
const Shape kShapes[] = {{1, 1, 2.0f},   {1, 40, 2.0f},   {40, 1, 2.0f},    {2, 2, 10.0f},
                         {7, 5, 2.0f},   {8, 9, 0.25f},   {31, 17, 2.0f},   {33, 16, 2.0f},
                         {45, 13, 2.0f}, {71, 40, 10.0f}, {100, 3, 100.0f}, {300, 5, 100.0f}};

TEST(SeparableConvolver, EveryLevelGivesTheContractBits) {
  for (const Shape& s : kShapes) {
    const std::vector<float> kernel = psf_kernel(s.fwhm);
    const std::size_t n = s.width * s.height;
    const std::vector<float> src = uniform_samples<float>(n, -1.0f, 3.0f, 11);
    const std::vector<float> want = contract(src, kernel, s.width, s.height);
    // Each SIMD level the processor supports is run on the same input and compared against the
    // same reference.
    for (const auto& version : internal::row_kernels().supported()) {
      const SeparableConvolver convolver(kernel, s.width, s.height, version.level);
      std::vector<float> dst(n), scratch(n);
      convolver.convolve_into(src, dst, scratch);
      EXPECT_TRUE(same_bits(dst, want)) << quorb_base::simd_level_name(version.level) << " "
                                        << s.width << "x" << s.height << " fwhm " << s.fwhm;
      // The destination may be the source plane.
      std::vector<float> in_place = src;
      // With src and dst in one buffer, the result must still equal the reference.
      convolver.convolve_into(in_place, in_place, scratch);
      EXPECT_TRUE(same_bits(in_place, want)) << "in place " << s.width << "x" << s.height;
    }
  }
}

TEST(SeparableConvolver, PassKernelsOfEveryLevelMatchPortable) {
  const std::vector<float> kernel = psf_kernel(3.0f);  // 9 taps
  const std::size_t k = kernel.size();
  // With 9 taps (r = 4), width 8 is the last all-border width and 9 the first with an interior.
  // The other widths sit around the 8- and 32-wide vector steps.
  for (std::size_t width : {1u, 4u, 8u, 9u, 16u, 40u, 41u, 72u, 73u, 200u}) {
    const std::vector<float> src = uniform_samples<float>(width * k, 0.0f, 1.0f, 5);
    const Idx xi = reflected_indices(width, k);
    Idx yi(k);
    // (5t) mod 9 is a permutation of 0..8, so the column kernels are tested with non-sequential
    // row indices over the k rows of src.
    for (std::size_t t = 0; t < k; ++t) yi[t] = (t * 5) % k;
    std::vector<float> want_row(width), want_col(width);
    internal::convolve_row_portable(src.data(), want_row.data(), kernel.data(), k, xi.data(),
                                    width);
    internal::convolve_columns_portable(src.data(), want_col.data(), kernel.data(), k, yi.data(),
                                        width);
    for (const auto& version : internal::row_kernels().supported()) {
      std::vector<float> got(width);
      version.fn(src.data(), got.data(), kernel.data(), k, xi.data(), width);
      EXPECT_TRUE(same_bits(got, want_row)) << "row width " << width;
    }
    for (const auto& version : internal::column_kernels().supported()) {
      std::vector<float> got(width);
      version.fn(src.data(), got.data(), kernel.data(), k, yi.data(), width);
      EXPECT_TRUE(same_bits(got, want_col)) << "columns width " << width;
    }
  }
}

TEST(SeparableConvolver, ConstantPlaneStaysConstantAtTheBorders) {
  for (const Shape& s : kShapes) {
    const std::vector<float> kernel = psf_kernel(s.fwhm);
    const std::size_t n = s.width * s.height;
    const std::vector<float> src(n, 0.75f);
    std::vector<float> dst(n), scratch(n);
    // The default constructor is used here, so this runs the process's best level.
    SeparableConvolver(kernel, s.width, s.height).convolve_into(src, dst, scratch);
    // With mirrored borders every output sums the whole kernel over equal values. The result must
    // stay within a relative 1e-5 of 0.75.
    for (const float v : dst) ASSERT_NEAR(v, 0.75f, 0.75f * 1e-5f) << s.width << "x" << s.height;
  }
}

}  // namespace
}  // namespace quorb_deconvolution
