// Every level of the batch PSF evaluation against the models' own value and gradient, and of the
// normal-equation sums against the plain loops.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "quorb_base/simd.hpp"
#include "quorb_stars/internal/dense.hpp"
#include "quorb_stars/internal/psf_eval.hpp"
#include "quorb_stars/psf_fitting.hpp"

namespace quorb_stars::internal {
namespace {

using psf_fitting::Params;

std::uint64_t bits(double v) {
  return std::bit_cast<std::uint64_t>(v);
}

// For every model id, parameter set and supported level, the residuals z - value and the seven
// gradient entries must match the model's own functions bit for bit. A call without a Jacobian
// must give the same residuals.
TEST(PsfEval, EveryLevelGivesTheModelsBits) {
  const psf_fitting::GaussianPSF gauss;
  const psf_fitting::Moffat4PSF moffat;
  const struct {
    std::uint8_t model;
    const psf_fitting::PSFFunction* f;
  } models[] = {{1, &gauss}, {2, &moffat}};
  // A rotated, elongated, off-centre parameter vector and one with unequal tiny widths.
  const Params params[] = {{900.0, 40.0, 0.3, -0.2, 2.1, 1.4, 0.6},
                           {12345.0, 1000.5, -1.9, 2.2, 0.1, 7.3, -1.5707963267948966}};
  // A window of 37 samples (odd, so vector blocks leave a tail) on a half-pixel grid.
  std::vector<double> dx, dy, z;
  // Columns step by 0.5 from -4.5, with 19 samples per row, while dy adds a quarter-pixel shift in
  // a cycle of three, so samples are not all on one grid.
  for (int i = 0; i < 37; ++i) {
    dx.push_back(-4.5 + 0.5 * (i % 19));
    dy.push_back(-3.0 + 0.5 * (i / 19) + 0.25 * (i % 3));
    z.push_back(1000.0 + 37.0 * std::sin(i));
  }
  const std::size_t n = z.size();
  const PsfSamples samples{dx.data(), dy.data(), z.data(), n};
  for (const auto& m : models) {
    for (const Params& p : params) {
      for (const quorb_base::SimdLevel level : quorb_base::supported_simd_levels()) {
        const char* name = quorb_base::simd_level_name(level);
        std::vector<double> residual(n), jacobian(7 * n), only(n);
        const PsfEvalFn eval = psf_eval_levels().at(level);
        eval(m.model, p.data(), std::cos(p[6]), std::sin(p[6]), samples, residual.data(),
             jacobian.data());
        // A null Jacobian asks for residuals only.
        eval(m.model, p.data(), std::cos(p[6]), std::sin(p[6]), samples, only.data(), nullptr);
        for (std::size_t i = 0; i < n; ++i) {
          const double want = z[i] - m.f->value(p, dx[i], dy[i]);
          ASSERT_EQ(bits(residual[i]), bits(want)) << name << " model " << int{m.model} << " " << i;
          ASSERT_EQ(bits(only[i]), bits(want)) << name << " model " << int{m.model} << " " << i;
          std::array<double, 7> g{};
          m.f->gradient(p, g, dx[i], dy[i]);
          // The Jacobian is laid out by parameter: parameter k's derivatives for all n samples are
          // contiguous at k * n.
          for (std::size_t k = 0; k < 7; ++k)
            ASSERT_EQ(bits(jacobian[k * n + i]), bits(g[k]))
                << name << " model " << int{m.model} << " sample " << i << " k " << k;
        }
      }
    }
  }
}

TEST(PsfNormal, EveryLevelGivesThePlainSums) {
  // A fixed seed, so every run sums the same values.
  std::uint64_t state = 11;
  const auto next = [&] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // 53 bits centred on zero, scaled by a power of two from 2^-15 to 2^14. The mixed signs and
    // magnitudes make any change in summation order show up in the low bits.
    return static_cast<double>(static_cast<std::int64_t>(state >> 11) - (std::int64_t{1} << 52)) *
           std::exp2(static_cast<double>(state % 30) - 15.0);
  };
  // 1, 37 and 1001 samples, so vector blocks leave a tail, or consist of a tail only.
  for (const std::size_t n : {std::size_t{1}, std::size_t{37}, std::size_t{1001}}) {
    std::vector<double> residual(n), jacobian(7 * n);
    for (double& v : residual) v = next();
    for (double& v : jacobian) v = next();
    double sum = 0.0;
    std::array<double, 7> rhs{};
    for (std::size_t i = 0; i < n; ++i) {
      sum += residual[i] * residual[i];
      for (std::size_t k = 0; k < 7; ++k) rhs[k] += jacobian[k * n + i] * residual[i];
    }
    // The reference normal matrix comes from gram7 over the same Jacobian.
    const auto normal = gram7(jacobian, n, 1, n);
    for (const quorb_base::SimdLevel level : quorb_base::supported_simd_levels()) {
      const char* name = quorb_base::simd_level_name(level);
      NormalEquations got;
      psf_normal_levels().at(level)(residual.data(), jacobian.data(), n, got);
      // Exact bit equality means every level must add in the same order as the plain loop above.
      EXPECT_EQ(bits(got.sum_of_squares), bits(sum)) << name << " n=" << n;
      for (std::size_t a = 0; a < 7; ++a) {
        EXPECT_EQ(bits(got.rhs[a]), bits(rhs[a])) << name << " n=" << n << " k=" << a;
        for (std::size_t b = 0; b < 7; ++b)
          EXPECT_EQ(bits(got.normal[a][b]), bits(normal[a][b]))
              << name << " n=" << n << " (" << a << ", " << b << ")";
      }
    }
  }
}

}  // namespace
}  // namespace quorb_stars::internal
