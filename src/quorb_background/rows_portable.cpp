// The portable row kernels: they define the bits every other version reproduces.
#include <cmath>

#include "quorb_background/internal/kernel_math.hpp"
#include "quorb_background/internal/rows.hpp"

namespace quorb_background::internal {

// Columns accumulate the terms in coefficient order from +0.0. Each term is
// (coefficient·x^k)·v^(t−k), added with no fusion, which fixes the bits the AVX2 version must
// reproduce. For degree 1, j = 0 is the constant, j = 1 the u term and j = 2 the v term.
void polynomial_row_portable(double* row, std::size_t width, const double* coefficients,
                             unsigned degree, const double* x_powers, double v) {
  for (std::size_t i = 0; i < width; ++i) row[i] = 0.0;
  std::size_t j = 0;
  for (unsigned t = 0; t <= degree; ++t) {
    for (unsigned k = t + 1; k-- > 0;) {
      const double pv = int_power(v, t - k);
      const double coefficient = coefficients[j];
      const double* xp = x_powers + static_cast<std::size_t>(k) * width;
      for (std::size_t i = 0; i < width; ++i) row[i] += (coefficient * xp[i]) * pv;
      ++j;
    }
  }
}

// values is channel-planar, with channel c at c·width. weights[c] holds the centre weights
// followed by the three tail entries.
void radial_basis_row_portable(double* values, std::size_t width, std::size_t channels,
                               double* scratch, const double* xs, double v, const Center* centers,
                               std::size_t center_count, const double* const* weights) {
  for (std::size_t i = 0; i < width * channels; ++i) values[i] = -0.0;
  for (std::size_t i = 0; i < center_count; ++i) {
    const double cu = centers[i].u;
    const double dv = v - centers[i].v;
    const double dv2 = dv * dv;
    for (std::size_t x = 0; x < width; ++x) {
      const double du = xs[x] - cu;
      // A single fused rounding of du² + dv² gives the squared distance that the AVX2 version must
      // match.
      scratch[x] = row_thin_plate(std::fma(du, du, dv2));
    }
    // Centres form the outer loop, so every channel adds its centre contributions in centre index
    // order.
    for (std::size_t c = 0; c < channels; ++c) {
      const double w = weights[c][i];
      double* out = values + c * width;
      for (std::size_t x = 0; x < width; ++x) out[x] += w * scratch[x];
    }
  }
  for (std::size_t c = 0; c < channels; ++c) {
    const double a0 = weights[c][center_count];
    const double a1 = weights[c][center_count + 1];
    const double av = v * weights[c][center_count + 2];
    double* out = values + c * width;
    // The grouping ((sum + a0) + a1·u) + v·a2 is the one the AVX2 tail repeats.
    for (std::size_t x = 0; x < width; ++x) out[x] = ((out[x] + a0) + a1 * xs[x]) + av;
  }
}

}  // namespace quorb_background::internal
