// Index tables and the two passes of the separable convolver.
#include "quorb_deconvolution/convolver.hpp"

#include <algorithm>
#include <stdexcept>

#include "quorb_base/pool.hpp"

namespace quorb_deconvolution {
namespace {

// Rows per pool task: about this many samples each.
constexpr std::size_t kSamplesPerTask = 32768;

// About 32768 samples per task. A width of 1000 gives 32 rows per task, while widths above 32768,
// or a width of 0, give one row.
std::size_t row_grain(std::size_t width) {
  return std::max<std::size_t>(1, kSamplesPerTask / std::max<std::size_t>(width, 1));
}

}  // namespace

std::size_t reflect(std::ptrdiff_t e, std::size_t n) noexcept {
  // A one-sample axis maps every position to 0, which also avoids a modulo by p = 0.
  if (n <= 1) return 0;
  const auto p = static_cast<std::ptrdiff_t>(2 * n - 2);
  // The C++ `%` keeps the sign of e, so negative positions are shifted into [0, p).
  std::ptrdiff_t m = e % p;
  if (m < 0) m += p;
  const auto um = static_cast<std::size_t>(m);
  // Positions past the last sample fold back. For n = 5 (p = 8), e = 6 gives 2, and e = -3 gives m
  // = 5 and then 8 - 5 = 3.
  return um < n ? um : static_cast<std::size_t>(p) - um;
}

std::vector<std::size_t> reflected_indices(std::size_t n, std::size_t k) {
  const auto r = static_cast<std::ptrdiff_t>(k / 2);
  std::vector<std::size_t> out(n * k);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t t = 0; t < k; ++t) {
      // Tap t of output i reads position i + t - r, centred on i.
      const std::ptrdiff_t e = static_cast<std::ptrdiff_t>(i + t) - r;
      out[i * k + t] = reflect(e, n);
    }
  }
  return out;
}

SeparableConvolver::SeparableConvolver(std::span<const float> kernel, std::size_t width,
                                       std::size_t height)
    : SeparableConvolver(kernel, width, height, quorb_base::best_simd_level()) {}

SeparableConvolver::SeparableConvolver(std::span<const float> kernel, std::size_t width,
                                       std::size_t height, quorb_base::SimdLevel level)
    : x_indices_(reflected_indices(width, kernel.size())),
      y_indices_(reflected_indices(height, kernel.size())),
      kernel_(kernel),
      width_(width),
      height_(height),
      kernels_(level == quorb_base::best_simd_level() ? internal::best_pass_kernels()
                                                      : internal::pass_kernels(level)) {
  // The index tables are built before this check runs; the throw discards them together with the
  // object.
  if (kernel.size() % 2 == 0 || width == 0 || height == 0)
    throw std::invalid_argument("a convolver needs an odd kernel and a non-empty plane");
}

void SeparableConvolver::convolve_into(std::span<const float> src, std::span<float> dst,
                                       std::span<float> scratch) const {
  const std::size_t n = width_ * height_;
  if (src.size() != n || dst.size() != n || scratch.size() != n)
    throw std::invalid_argument("convolver planes must hold width x height values");
  const std::size_t k = kernel_.size();
  const float* w = kernel_.data();
  const std::size_t grain = row_grain(width_);
  // The column pass reads scratch rows written by other tasks, so the row pass must cover every
  // row before the columns start.
  quorb_base::pool::parallel_for(0, height_, grain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y) {
      // The row pass reads only src and writes only scratch, and the column pass reads only
      // scratch. That is why dst may alias src, but scratch must not alias either.
      kernels_.row(src.data() + y * width_, scratch.data() + y * width_, w, k, x_indices_.data(),
                   width_);
    }
  });
  quorb_base::pool::parallel_for(0, height_, grain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y) {
      kernels_.columns(scratch.data(), dst.data() + y * width_, w, k, y_indices_.data() + y * k,
                       width_);
    }
  });
}

}  // namespace quorb_deconvolution
