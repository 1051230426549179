// The row kernels of background evaluation per processor level (bodies in rows_portable.cpp and
// rows_avx2.cpp), for the row evaluator and the all-levels test.
#pragma once

#include <cstddef>
#include <vector>

#include "quorb_background/surface.hpp"
#include "quorb_base/simd.hpp"

namespace quorb_background::internal {

/// One channel's polynomial row: row[i] = Σ_j (coefficient_j · x_powers[k·width + i]) · v^(t−k)
/// in term order, starting from +0.0.
using PolynomialRowFn = void (*)(double* row, std::size_t width, const double* coefficients,
                                 unsigned degree, const double* x_powers, double v);

/// The radial-basis rows of `channels` channels (channel-planar in `values`): kernel weights of
/// every centre in order from −0.0, then the affine tail. `weights[c]` has centers + 3 entries;
/// `scratch` holds `width` values.
using RadialRowFn = void (*)(double* values, std::size_t width, std::size_t channels,
                             double* scratch, const double* xs, double v, const Center* centers,
                             std::size_t center_count, const double* const* weights);

void polynomial_row_portable(double* row, std::size_t width, const double* coefficients,
                             unsigned degree, const double* x_powers, double v);
void polynomial_row_avx2(double* row, std::size_t width, const double* coefficients,
                         unsigned degree, const double* x_powers, double v);
void radial_basis_row_portable(double* values, std::size_t width, std::size_t channels,
                               double* scratch, const double* xs, double v, const Center* centers,
                               std::size_t center_count, const double* const* weights);
/// Needs AVX2 and FMA: the squared distance is the one fused operation.
void radial_basis_row_avx2(double* values, std::size_t width, std::size_t channels, double* scratch,
                           const double* xs, double v, const Center* centers,
                           std::size_t center_count, const double* const* weights);

template <typename Fn>
struct RowKernel {
  const char* name;
  Fn fn;
};

/// The versions this processor runs, portable first.
[[nodiscard]] std::vector<RowKernel<PolynomialRowFn>> polynomial_row_kernels();
[[nodiscard]] std::vector<RowKernel<RadialRowFn>> radial_basis_row_kernels();
/// The versions picked on first call and kept for the process.
[[nodiscard]] PolynomialRowFn polynomial_row() noexcept;
[[nodiscard]] RadialRowFn radial_basis_row() noexcept;

}  // namespace quorb_background::internal
