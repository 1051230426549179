// The interpolation kernels of the resampler per processor level (bodies in resample_portable.cpp
// and resample_avx2.cpp) and the per-pixel rules both share, for the dispatcher and the
// all-levels test.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "quorb_base/image_view.hpp"
#include "quorb_base/simd.hpp"
#include "quorb_stacking/registration/resample.hpp"

namespace quorb_stacking::internal {

/// Where a covered point samples the frame: the clamped point's cell and fractions.
struct SamplePoint {
  std::size_t x0;
  std::size_t y0;
  std::size_t x1;
  std::size_t y1;
  double x;  ///< the point clamped into the frame
  double y;
  float fx;
  float fy;
};

/// Whether frame point (x, y) is covered (within 1e-9 of the frame; a NaN coordinate is not),
/// and where it samples.
inline bool locate(double x, double y, std::size_t width, std::size_t height,
                   SamplePoint& p) noexcept {
  const double last_x = static_cast<double>(width - 1);
  const double last_y = static_cast<double>(height - 1);
  if (!(x <= last_x + 1e-9 && x >= -1e-9 && y <= last_y + 1e-9 && y >= -1e-9)) return false;
  p.x = std::min(std::max(x, 0.0), last_x);
  p.y = std::min(std::max(y, 0.0), last_y);
  const double fx0 = std::floor(p.x);
  const double fy0 = std::floor(p.y);
  // Through a signed conversion, which is one instruction (the values are small and >= 0).
  p.x0 = static_cast<std::size_t>(static_cast<std::int64_t>(fx0));
  p.y0 = static_cast<std::size_t>(static_cast<std::int64_t>(fy0));
  p.x1 = p.x0 + 1 < width ? p.x0 + 1 : width - 1;
  p.y1 = p.y0 + 1 < height ? p.y0 + 1 : height - 1;
  p.fx = static_cast<float>(p.x - fx0);
  p.fy = static_cast<float>(p.y - fy0);
  return true;
}

/// Whether the 6 × 6 Lanczos window around the point lies inside the frame.
inline bool lanczos_window_inside(const SamplePoint& p, std::size_t width,
                                  std::size_t height) noexcept {
  return p.x0 >= 2 && p.x0 + 3 < width && p.y0 >= 2 && p.y0 + 3 < height;
}

/// The table row of a fraction: ⌊f × 1024 + 0.5⌋ in 32-bit floats, at most 1024.
inline std::size_t lanczos_phase(float f) noexcept {
  const float p = std::floor(f * 1024.0F + 0.5F);
  return p >= 1024.0F ? 1024 : static_cast<std::size_t>(p);
}

/// Samples `count` output pixels whose frame points are xy[2i], xy[2i + 1] of the interleaved
/// `source` into `out`, writing each of its count × channels samples once: NaN for an uncovered
/// pixel and for a sample that no rule gives a finite value.
using ResampleRowKernel = void (*)(const quorb_base::ImageView<const float>& source,
                                   const double* xy, std::size_t count,
                                   const registration::LanczosTable* lanczos, float* out);

void resample_row_portable(const quorb_base::ImageView<const float>& source, const double* xy,
                           std::size_t count, const registration::LanczosTable* lanczos,
                           float* out);
/// Three-channel frames sample the channels of a pixel together, one-channel frames eight
/// pixels together (frames of fewer than 2^31 samples; larger ones take the portable path).
void resample_row_avx2(const quorb_base::ImageView<const float>& source, const double* xy,
                       std::size_t count, const registration::LanczosTable* lanczos, float* out);

using ResampleRowTable = quorb_base::KernelTable<ResampleRowKernel, 2>;

/// Every level of the kernel.
[[nodiscard]] const ResampleRowTable& resample_row_kernels() noexcept;
/// The level picked for this processor on first call and kept for the process.
[[nodiscard]] ResampleRowKernel resample_row_kernel() noexcept;

}  // namespace quorb_stacking::internal
