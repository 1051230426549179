// One pass of a PSF model over the samples of a fit window: residuals and, optionally, the
// Jacobian, for every sample at once. One portable and one AVX2 level.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "quorb_base/simd.hpp"

namespace quorb_stars::internal {

/// The fit window's samples: offsets and values, n of each.
struct PsfSamples {
  const double* dx = nullptr;
  const double* dy = nullptr;
  const double* z = nullptr;
  std::size_t n = 0;
};

/// residual[i] = z[i] - value(p, dx[i], dy[i]) for the model (1 Gaussian, 2 Moffat), with c and
/// s the cosine and sine of p[6]. When `jacobian` is not null, derivative k of sample i goes to
/// jacobian[k * n + i]. Each sample's numbers are those of the model's scalar functions.
using PsfEvalFn = void (*)(std::uint8_t model, const double* p, double c, double s,
                           const PsfSamples& samples, double* residual, double* jacobian);

void psf_eval_portable(std::uint8_t model, const double* p, double c, double s,
                       const PsfSamples& samples, double* residual, double* jacobian);
void psf_eval_avx2(std::uint8_t model, const double* p, double c, double s,
                   const PsfSamples& samples, double* residual, double* jacobian);

/// Every level of the kernel.
using PsfEvalTable = quorb_base::KernelTable<PsfEvalFn, 2>;
[[nodiscard]] const PsfEvalTable& psf_eval_levels() noexcept;

/// The best level this processor runs, chosen on first use and kept.
[[nodiscard]] PsfEvalFn psf_eval() noexcept;

/// The sums of one fit iteration over the residuals r and the Jacobian columns J written by the
/// evaluation: the sum of r^2, Jt * r and Jt * J, every entry summing its n terms in sample
/// order (the same numbers as the plain loops and `gram7`).
struct NormalEquations {
  double sum_of_squares = 0.0;
  std::array<double, 7> rhs{};
  std::array<std::array<double, 7>, 7> normal{};
};

using PsfNormalFn = void (*)(const double* residual, const double* jacobian, std::size_t n,
                             NormalEquations& out);

void psf_normal_portable(const double* residual, const double* jacobian, std::size_t n,
                         NormalEquations& out);
void psf_normal_avx2(const double* residual, const double* jacobian, std::size_t n,
                     NormalEquations& out);

/// Every level of the normal-equation sums.
using PsfNormalTable = quorb_base::KernelTable<PsfNormalFn, 2>;
[[nodiscard]] const PsfNormalTable& psf_normal_levels() noexcept;

/// The best level this processor runs, chosen on first use and kept.
[[nodiscard]] PsfNormalFn psf_normal() noexcept;

}  // namespace quorb_stars::internal
