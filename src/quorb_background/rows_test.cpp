// Every level of the row kernels gives the portable kernel's bits and the point evaluation's.
#include "quorb_background/internal/rows.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "quorb_background/surface.hpp"
#include "quorb_base/test_support/fill.hpp"

namespace quorb_background::internal {
namespace {

using quorb_base::test_support::uniform_samples;

// Widths 1 and 3 use only the scalar tail, 4 is exactly one vector, and 7 and 33 mix vectors and a
// tail. All degrees from 0 to 4 are run.
TEST(RowKernels, PolynomialLevelsMatchThePointEvaluation) {
  for (std::size_t width : {1u, 3u, 4u, 7u, 33u}) {
    for (unsigned degree = 0; degree <= 4; ++degree) {
      const std::vector<double> coefficients =
          uniform_samples<double>(polynomial_terms(degree), -2.0, 2.0, 7 + degree);
      // Powers are laid out power-major, width values per power, as the kernels index them.
      std::vector<double> xs(width), powers((degree + 1) * width);
      for (std::size_t i = 0; i < width; ++i) xs[i] = normalized(i, width);
      for (unsigned m = 0; m <= degree; ++m)
        for (std::size_t i = 0; i < width; ++i) powers[m * width + i] = int_power(xs[i], m);
      const FittedModel model =
          PolynomialSurface{{coefficients}, static_cast<std::uint8_t>(degree)};
      const double v = -0.37;
      for (const auto& k : polynomial_row_kernels()) {
        // The row is prefilled with 99 so that a kernel that fails to reset the row would show up.
        std::vector<double> row(width, 99.0);
        k.fn(row.data(), width, coefficients.data(), degree, powers.data(), v);
        // Comparing bit patterns catches a last-bit difference and a +0.0 against −0.0 mismatch,
        // which EXPECT_EQ on doubles would miss.
        for (std::size_t i = 0; i < width; ++i)
          EXPECT_EQ(std::bit_cast<std::uint64_t>(row[i]),
                    std::bit_cast<std::uint64_t>(evaluate_model_normalized(model, 0, xs[i], v)))
              << k.name << " width " << width << " degree " << degree << " column " << i;
      }
    }
  }
}

TEST(RowKernels, RadialBasisLevelsMatchThePointEvaluation) {
  // The 37 columns are nine four-wide vectors plus one tail column. Three channels check the
  // channel-planar output, and each channel has 21 + 3 weights.
  const std::size_t width = 37, channels = 3, n = 21;
  const std::vector<double> cu = uniform_samples<double>(n, -1.0, 1.0, 1);
  const std::vector<double> cv = uniform_samples<double>(n, -1.0, 1.0, 2);
  RadialBasisSurface r;
  for (std::size_t i = 0; i < n; ++i) r.centers.push_back({cu[i], cv[i]});
  // One centre exactly on a column of the row, so its kernel is 0 there.
  r.centers[5] = {normalized(8, width), 0.25};
  for (std::size_t c = 0; c < channels; ++c)
    r.weights.push_back(uniform_samples<double>(n + 3, -5.0, 5.0, 10 + c));
  std::vector<const double*> weights;
  for (const auto& w : r.weights) weights.push_back(w.data());
  std::vector<double> xs(width);
  for (std::size_t i = 0; i < width; ++i) xs[i] = normalized(i, width);
  const FittedModel model = r;
  // v = −1.0 is the top edge row of the normalized range.
  for (double v : {0.25, -1.0, 0.7}) {
    for (const auto& k : radial_basis_row_kernels()) {
      // values starts at 1.0 to show that the kernel resets it before accumulating.
      std::vector<double> values(width * channels, 1.0), scratch(width, 0.0);
      k.fn(values.data(), width, channels, scratch.data(), xs.data(), v, r.centers.data(), n,
           weights.data());
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < width; ++i)
          EXPECT_EQ(std::bit_cast<std::uint64_t>(values[c * width + i]),
                    std::bit_cast<std::uint64_t>(evaluate_model_normalized(model, c, xs[i], v)))
              << k.name << " channel " << c << " column " << i;
    }
  }
}

TEST(RowKernels, ThisProcessorRunsTheVectorLevels) {
  // The machines this project builds on have AVX2 and FMA; the all-levels tests above then
  // compare two versions, not one.
  if (quorb_base::has_fma()) {
    // When has_fma reports true, both kernel lists are expected to hold the portable and AVX2
    // versions.
    EXPECT_EQ(polynomial_row_kernels().size(), 2u);
    EXPECT_EQ(radial_basis_row_kernels().size(), 2u);
  } else {
    GTEST_SKIP() << "no AVX2 with FMA here";
  }
}

}  // namespace
}  // namespace quorb_background::internal
