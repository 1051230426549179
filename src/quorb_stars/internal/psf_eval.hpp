// One pass of a PSF model over the samples of a fit window: residuals and, optionally, the
// Jacobian, for every sample at once. One portable and one AVX2 level.
#pragma once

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
[[nodiscard]] const quorb_base::KernelLevels<PsfEvalFn>& psf_eval_levels() noexcept;

/// The best level this processor runs, chosen on first use and kept.
[[nodiscard]] PsfEvalFn psf_eval() noexcept;

}  // namespace quorb_stars::internal
