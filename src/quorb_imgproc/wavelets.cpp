// Structure removal by Gaussian and domain-transform smoothing or the B3 a trous transform.
#include "quorb_imgproc/wavelets.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "quorb_base/simd.hpp"
#include "quorb_imgproc/blur.hpp"
#include "quorb_imgproc/dtfilter.hpp"
#include "quorb_imgproc/internal/blur.hpp"
#include "quorb_imgproc/internal/pixels.hpp"
#include "quorb_imgproc/internal/wavelets.hpp"

namespace quorb_imgproc::wavelets {
namespace {

using border::BorderMode;

// B3 spline weights; they sum to 1.
constexpr double kB3[5] = {1.0 / 16.0, 1.0 / 4.0, 3.0 / 8.0, 1.0 / 4.0, 1.0 / 16.0};

std::int64_t reflect(std::int64_t p, std::size_t n) {
  return border::map_index(p, static_cast<std::int64_t>(n), BorderMode::kReflect);
}

// One double-precision pass along rows (stride 1, n = width) or columns (stride width).
void atrous_pass_f64(const double* src, double* dst, std::size_t width, std::size_t height,
                     std::size_t step, bool columns) {
  // Taps outside the image are dropped and the rest renormalised, not reflected: at pos 0 with
  // step 1 the weight is 3/8 + 1/4 + 1/16 = 11/16.
  const auto s = static_cast<std::int64_t>(step);
  const auto n = static_cast<std::int64_t>(columns ? height : width);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const auto pos = static_cast<std::int64_t>(columns ? y : x);
      double value = 0.0, weight = 0.0;
      for (int t = 0; t < 5; ++t) {
        const std::int64_t q = pos + (t - 2) * s;
        if (q < 0 || q >= n) continue;
        const std::size_t at = columns ? static_cast<std::size_t>(q) * width + x
                                       : y * width + static_cast<std::size_t>(q);
        value += kB3[t] * src[at];
        weight += kB3[t];
      }
      // The centre tap is always in range, so weight is at least 3/8.
      dst[y * width + x] = weight > 0.0 ? value / weight : 0.0;
    }
  }
}

// Step 2^j as a size (layer counts are bounded by the callers; saturate rather than overflow).
std::size_t step_of(std::size_t j) {
  // Steps run 1, 2, 4, ...; from j = 60 onward the step stays at 2^60.
  return j >= 60 ? std::size_t{1} << 60 : std::size_t{1} << j;
}

}  // namespace

// Each layer smooths the current residual with step 2^j, rows then columns, and subtracts that
// smooth from it; the returned residual is what remains after all layers.
std::vector<double> StructureRemover::remove_structures_atrous(std::span<const double> image,
                                                               std::size_t width,
                                                               std::size_t height) const {
  internal::require_samples(image.size(), width, height);
  // The input copy is the starting residual; an empty image returns it at once.
  std::vector<double> residual(image.begin(), image.end());
  if (residual.empty()) return residual;
  std::vector<double> scratch(residual.size()), smooth(residual.size());
  for (std::size_t j = 0; j < layers; ++j) {
    const std::size_t s = step_of(j);
    atrous_pass_f64(residual.data(), scratch.data(), width, height, s, false);
    atrous_pass_f64(scratch.data(), smooth.data(), width, height, s, true);
    for (std::size_t i = 0; i < residual.size(); ++i) residual[i] -= smooth[i];
  }
  return residual;
}

std::vector<double> StructureRemover::remove_structures_filtered(std::span<const double> image,
                                                                 std::size_t width,
                                                                 std::size_t height) const {
  internal::require_samples(image.size(), width, height);
  // Works in float; the result is widened back to double on return.
  std::vector<float> residual(image.begin(), image.end());
  {
    // Released before the result is widened.
    std::vector<float> scratch(layers == 0 ? 0 : residual.size());
    remove_structures_filtered_f32_into(residual, scratch, width, height);
  }
  return {residual.begin(), residual.end()};
}

std::vector<float> StructureRemover::remove_structures_filtered_f32(std::span<const float> image,
                                                                    std::size_t width,
                                                                    std::size_t height) const {
  internal::require_samples(image.size(), width, height);
  std::vector<float> residual(image.begin(), image.end());
  if (layers == 0 || residual.empty()) return residual;
  std::vector<float> scratch(residual.size());
  remove_structures_filtered_f32_into(residual, scratch, width, height);
  return residual;
}

void StructureRemover::remove_structures_filtered_f32_into(std::span<float> residual,
                                                           std::span<float> scratch,
                                                           std::size_t width,
                                                           std::size_t height) const {
  internal::require_samples(residual.size(), width, height);
  if (layers == 0 || residual.empty()) return;
  internal::require_samples(scratch.size(), width, height);
  // Images at or above kParallelSamples are processed in parallel.
  const bool parallel = residual.size() >= internal::kParallelSamples;
  for (std::size_t j = 0; j < layers; ++j) {
    if (j < 3) {
      // Layers 0 to 2 use a Gaussian: ksize 3, 5, 9 with sigma 0.8, 1.6, 3.2.
      const std::size_t ksize = (std::size_t{2} << j) + 1;
      const double sigma = std::ldexp(0.8, static_cast<int>(j));
      internal::blur_f32_into(internal::kernels(), quorb_base::has_fma(), parallel, residual, width,
                              height, ksize, sigma, BorderMode::kReflect, scratch.data());
    } else {
      const double sigma_spatial =
          std::ldexp(10.0, static_cast<int>(std::min<std::size_t>(j, 4096)));
      dtfilter::dt_filter_nc_into(residual, residual, scratch, width, height, sigma_spatial, 0.1,
                                  1);
    }
    // Each layer's smoothing call is given scratch, and residual -= scratch then removes that
    // layer.
    subtract_in_place(residual, scratch);
  }
}

// Smooths a copy layers times, each layer acting on the previous smooth rather than on a residual,
// then passes the original and the smooth to detail_with, which writes the result into work.
std::vector<float> StructureRemover::structure_map_atrous_chain(std::span<const float> image,
                                                                std::size_t width,
                                                                std::size_t height) const {
  internal::require_samples(image.size(), width, height);
  std::vector<float> work(image.begin(), image.end());
  // Zeroed scratch of the same size; the chain writes it before reading it.
  std::vector<float> scratch(work.size(), 0.0f);
  smooth_atrous_chain_into(work, scratch, width, height);
  internal::detail_with(internal::kernels(), work.size() >= internal::kParallelSamples, image,
                        work);
  return work;
}

// Rows go from work into scratch and columns from scratch back into work, so work holds the smooth
// after each layer; both spans must hold width * height samples.
void StructureRemover::smooth_atrous_chain_into(std::span<float> work, std::span<float> scratch,
                                                std::size_t width, std::size_t height) const {
  internal::require_samples(work.size(), width, height);
  internal::require_samples(scratch.size(), width, height);
  const internal::Kernels& k = internal::kernels();
  const bool parallel = work.size() >= internal::kParallelSamples;
  for (std::size_t j = 0; j < layers; ++j) {
    const std::size_t s = step_of(j);
    internal::atrous_rows_with(k, parallel, work, scratch, width, height, s);
    internal::atrous_columns_with(k, parallel, scratch, work, width, height, s);
  }
}

// Five taps at x - 2s ... x + 2s with B3 weights in float, summed left to right, each index
// reflected into [0, n).
float tap5_reflect(const float* row, std::size_t n, std::size_t x, std::size_t step) noexcept {
  const auto s = static_cast<std::int64_t>(step);
  const auto p = static_cast<std::int64_t>(x);
  const auto at = [&](std::int64_t q) { return row[reflect(q, n)]; };
  return (((at(p - 2 * s) * 0.0625f + at(p - s) * 0.25f) + at(p) * 0.375f) + at(p + s) * 0.25f) +
         at(p + 2 * s) * 0.0625f;
}

// Uses the dispatched kernels and goes parallel by image size.
void atrous_smooth_rows(std::span<const float> source, std::span<float> destination,
                        std::size_t width, std::size_t height, std::size_t step) {
  internal::atrous_rows_with(internal::kernels(), source.size() >= internal::kParallelSamples,
                             source, destination, width, height, step);
}

void atrous_smooth_columns(std::span<const float> source, std::span<float> destination,
                           std::size_t width, std::size_t height, std::size_t step) {
  internal::atrous_columns_with(internal::kernels(), source.size() >= internal::kParallelSamples,
                                source, destination, width, height, step);
}

// Sizes must match or std::logic_error is thrown; the subtraction runs over chunks, in parallel
// for large buffers.
void subtract_in_place(std::span<float> destination, std::span<const float> source) {
  if (destination.size() != source.size()) throw std::logic_error("buffer sizes differ");
  const internal::Kernels& k = internal::kernels();
  internal::for_chunks(destination.size(), destination.size() >= internal::kParallelSamples,
                       [&](std::size_t lo, std::size_t hi) {
                         k.subtract_f32(destination.data() + lo, source.data() + lo, hi - lo);
                       });
}

}  // namespace quorb_imgproc::wavelets

namespace quorb_imgproc::internal {

// Splits each row into a reflected left part [0, left), a vector interior [left, right) and a
// reflected right part [right, width).
void atrous_rows_with(const Kernels& k, bool parallel, std::span<const float> source,
                      std::span<float> destination, std::size_t width, std::size_t height,
                      std::size_t step) {
  require_samples(source.size(), width, height);
  require_samples(destination.size(), width, height);
  // Interior columns 2s ... width - 1 - 2s need no reflection.
  const std::size_t edge = step > width / 2 ? width : 2 * step;
  const std::size_t left = std::min(edge, width);
  // right is never below left: width 10, step 3 gives left 6, right max(4, 6) = 6, an empty
  // interior.
  const std::size_t right = std::max(width - std::min(edge, width), left);
  for_rows(height, parallel, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y) {
      const float* src = source.data() + y * width;
      float* dst = destination.data() + y * width;
      for (std::size_t x = 0; x < left; ++x) dst[x] = wavelets::tap5_reflect(src, width, x, step);
      k.atrous_row(src, dst, left, right, step);
      for (std::size_t x = right; x < width; ++x) {
        dst[x] = wavelets::tap5_reflect(src, width, x, step);
      }
    }
  });
}

// For each output row, the five source rows at y - 2s ... y + 2s are reflected into range;
// atrous_col combines them across the full width, so columns need no horizontal edge handling.
void atrous_columns_with(const Kernels& k, bool parallel, std::span<const float> source,
                         std::span<float> destination, std::size_t width, std::size_t height,
                         std::size_t step) {
  require_samples(source.size(), width, height);
  require_samples(destination.size(), width, height);
  const auto s = static_cast<std::int64_t>(step);
  const auto sh = static_cast<std::int64_t>(height);
  for_rows(height, parallel, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y) {
      const float* rows[5];
      for (int t = 0; t < 5; ++t) {
        const std::int64_t q = border::map_index(static_cast<std::int64_t>(y) + (t - 2) * s, sh,
                                                 border::BorderMode::kReflect);
        rows[t] = source.data() + static_cast<std::size_t>(q) * width;
      }
      k.atrous_col(rows, destination.data() + y * width, width);
    }
  });
}

// Sizes must match or std::logic_error is thrown; detail_f32 runs on matching chunks of a and b.
void detail_with(const Kernels& k, bool parallel, std::span<const float> a, std::span<float> b) {
  if (a.size() != b.size()) throw std::logic_error("buffer sizes differ");
  for_chunks(a.size(), parallel, [&](std::size_t lo, std::size_t hi) {
    k.detail_f32(a.data() + lo, b.data() + lo, hi - lo);
  });
}

}  // namespace quorb_imgproc::internal
