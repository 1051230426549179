// Separable convolution of one f32 plane with a symmetric odd-length kernel and mirrored borders.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "quorb_base/simd.hpp"
#include "quorb_deconvolution/internal/convolve.hpp"

namespace quorb_deconvolution {

/// The mirrored index of the signed position `e` on an axis of `n` >= 1 samples: about the edge
/// samples without repeating them (…, 2, 1, 0, 1, 2, …), periodically with period 2n - 2 when
/// the position lies further out than one axis length.
[[nodiscard]] std::size_t reflect(std::ptrdiff_t e, std::size_t n) noexcept;

/// The index table of an axis of `n` >= 1 samples for a kernel of `k` taps (k odd, radius
/// r = k / 2): n × k entries, entry i·k + t = reflect(i + t - r, n).
[[nodiscard]] std::vector<std::size_t> reflected_indices(std::size_t n, std::size_t k);

/// Blurs width × height planes, first along rows then along columns, with mirrored borders.
/// Read-only once built: several threads may convolve different planes with one convolver.
class SeparableConvolver {
 public:
  /// `kernel` (odd length, borrowed: the caller keeps it alive while the convolver exists) and
  /// the plane size (both >= 1); the pass kernels of this processor.
  SeparableConvolver(std::span<const float> kernel, std::size_t width, std::size_t height);
  /// The same with the pass kernels of `level` (tests run every level the processor supports).
  SeparableConvolver(std::span<const float> kernel, std::size_t width, std::size_t height,
                     quorb_base::SimdLevel level);

  /// scratch = src blurred along rows, then dst = scratch blurred along columns; each output
  /// starts at -0.0 and adds the rounded products in tap order. All three are width × height
  /// planes; src is only read and may be the same plane as dst (never as scratch). Rows run in
  /// parallel on the process-wide pool. Allocates nothing.
  void convolve_into(std::span<const float> src, std::span<float> dst,
                     std::span<float> scratch) const;

  [[nodiscard]] std::size_t width() const noexcept { return width_; }
  [[nodiscard]] std::size_t height() const noexcept { return height_; }
  [[nodiscard]] std::span<const float> kernel() const noexcept { return kernel_; }

 private:
  std::vector<std::size_t> x_indices_;
  std::vector<std::size_t> y_indices_;
  std::span<const float> kernel_;
  std::size_t width_;
  std::size_t height_;
  internal::PassKernels kernels_;
};

}  // namespace quorb_deconvolution
