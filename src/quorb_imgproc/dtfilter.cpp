// Domain-transform filter, normalized convolution.
#include "quorb_imgproc/dtfilter.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "quorb_imgproc/internal/pixels.hpp"

namespace quorb_imgproc::dtfilter {
namespace {

constexpr double kSqrt3 = 1.7320508075688772;

struct LineBuffers {
  std::vector<float> prefix;
  std::vector<double> coord;
  explicit LineBuffers(std::size_t n) : prefix(n + 1), coord(n) {}
};

// Filters one line in place: v[k * stride], guide g[k * stride], k < n.
void filter_line(float* v, std::size_t v_stride, const float* g, std::size_t g_stride,
                 std::size_t n, double ratio, double r, LineBuffers& buf) {
  float* P = buf.prefix.data();
  double* c = buf.coord.data();
  P[0] = 0.0f;
  for (std::size_t k = 0; k < n; ++k) P[k + 1] = P[k] + v[k * v_stride];
  c[0] = 0.0;
  for (std::size_t k = 1; k < n; ++k) {
    const float delta = std::fabs(g[k * g_stride] - g[(k - 1) * g_stride]);
    c[k] = (c[k - 1] + 1.0) + static_cast<double>(delta) * ratio;
  }
  std::size_t lo = 0, hi = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double t = c[k];
    const double lower = t - r;
    const double upper = t + r;
    // lo never passes k for a radius >= 0; the bound keeps any other radius inside the line.
    while (lo < k && lower > c[lo]) ++lo;
    if (hi < k) hi = k;
    while (hi + 1 < n && upper >= c[hi + 1]) ++hi;
    const auto count = static_cast<float>(hi - lo + 1);
    v[k * v_stride] = (P[hi + 1] - P[lo]) / count;
  }
}

// Filters columns [x0, x0 + n) of the image in place, n <= kColumnBlock. Every column gets the
// operations of filter_line in the same order; the prefix sums and coordinates of the block are
// built row by row (contiguous reads, independent chains side by side) and the results leave
// row by row too.
constexpr std::size_t kColumnBlock = 16;

struct ColumnBuffers {
  std::vector<float> prefix;
  std::vector<double> coord;
  std::vector<float> result;
  explicit ColumnBuffers(std::size_t height)
      : prefix((height + 1) * kColumnBlock),
        coord(height * kColumnBlock),
        result(height * kColumnBlock) {}
};

void filter_columns(float* work, const float* guide, std::size_t width, std::size_t height,
                    std::size_t x0, std::size_t n, double ratio, double r, ColumnBuffers& buf) {
  constexpr std::size_t B = kColumnBlock;
  float* P = buf.prefix.data();
  double* c = buf.coord.data();
  float* out = buf.result.data();
  for (std::size_t i = 0; i < n; ++i) P[i] = 0.0f;
  for (std::size_t k = 0; k < height; ++k) {
    const float* v = work + k * width + x0;
    for (std::size_t i = 0; i < n; ++i) P[(k + 1) * B + i] = P[k * B + i] + v[i];
  }
  for (std::size_t i = 0; i < n; ++i) c[i] = 0.0;
  for (std::size_t k = 1; k < height; ++k) {
    const float* g = guide + k * width + x0;
    const float* g_prev = g - width;
    for (std::size_t i = 0; i < n; ++i) {
      const float delta = std::fabs(g[i] - g_prev[i]);
      c[k * B + i] = (c[(k - 1) * B + i] + 1.0) + static_cast<double>(delta) * ratio;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t lo = 0, hi = 0;
    for (std::size_t k = 0; k < height; ++k) {
      const double t = c[k * B + i];
      const double lower = t - r;
      const double upper = t + r;
      while (lo < k && lower > c[lo * B + i]) ++lo;
      if (hi < k) hi = k;
      while (hi + 1 < height && upper >= c[(hi + 1) * B + i]) ++hi;
      const auto count = static_cast<float>(hi - lo + 1);
      out[k * B + i] = (P[(hi + 1) * B + i] - P[lo * B + i]) / count;
    }
  }
  for (std::size_t k = 0; k < height; ++k) {
    std::copy(out + k * B, out + k * B + n, work + k * width + x0);
  }
}

// The iterations over `work`, which starts as a copy of the source (width x height samples).
void filter_in_place(std::span<const float> guide, float* work, std::size_t width,
                     std::size_t height, double sigma_spatial, double sigma_color,
                     std::int32_t num_iters) {
  if (width == 0 || height == 0 || num_iters <= 0) return;

  const double ratio = sigma_spatial / sigma_color;
  const double a = sigma_spatial * kSqrt3;
  // Powers of two are exact (or overflow to infinity) however they are computed.
  // (4^N overflows to infinity long before the exponent does.)
  const int two_n = static_cast<int>(std::min<std::int64_t>(2 * std::int64_t{num_iters}, 4096));
  const double d = std::sqrt(std::ldexp(1.0, two_n) - 1.0);
  const bool parallel = guide.size() >= internal::kParallelSamples;

  for (std::int32_t i = 1; i <= num_iters; ++i) {
    const double r = ((std::ldexp(1.0, num_iters - i) * a) / d) * kSqrt3;
    internal::for_rows(height, parallel, [&](std::size_t lo, std::size_t hi) {
      LineBuffers buf(width);
      for (std::size_t y = lo; y < hi; ++y) {
        filter_line(work + y * width, 1, guide.data() + y * width, 1, width, ratio, r, buf);
      }
    });
    // Columns in blocks: each task owns whole blocks, filtered in place.
    const std::size_t blocks = (width + kColumnBlock - 1) / kColumnBlock;
    internal::for_rows(blocks, parallel, [&](std::size_t lo, std::size_t hi) {
      ColumnBuffers buf(height);
      for (std::size_t b = lo; b < hi; ++b) {
        const std::size_t x0 = b * kColumnBlock;
        filter_columns(work, guide.data(), width, height, x0, std::min(kColumnBlock, width - x0),
                       ratio, r, buf);
      }
    });
  }
}

void check_sizes(std::span<const float> guide, std::span<const float> source, std::size_t width,
                 std::size_t height) {
  internal::require_samples(guide.size(), width, height);
  if (source.size() != guide.size()) throw std::logic_error("source and guide sizes differ");
}

}  // namespace

std::vector<float> dt_filter_nc(std::span<const float> guide, std::span<const float> source,
                                std::size_t width, std::size_t height, double sigma_spatial,
                                double sigma_color, std::int32_t num_iters) {
  check_sizes(guide, source, width, height);
  std::vector<float> work(source.begin(), source.end());
  filter_in_place(guide, work.data(), width, height, sigma_spatial, sigma_color, num_iters);
  return work;
}

void dt_filter_nc_into(std::span<const float> guide, std::span<const float> source,
                       std::span<float> destination, std::size_t width, std::size_t height,
                       double sigma_spatial, double sigma_color, std::int32_t num_iters) {
  check_sizes(guide, source, width, height);
  internal::require_samples(destination.size(), width, height);
  // The copy is spread over the pool like the filter's own passes.
  internal::for_chunks(source.size(), source.size() >= internal::kParallelSamples,
                       [&](std::size_t lo, std::size_t hi) {
                         std::copy(source.begin() + static_cast<std::ptrdiff_t>(lo),
                                   source.begin() + static_cast<std::ptrdiff_t>(hi),
                                   destination.begin() + static_cast<std::ptrdiff_t>(lo));
                       });
  filter_in_place(guide, destination.data(), width, height, sigma_spatial, sigma_color, num_iters);
}

quorb_base::LargeBuffer<float> dt_filter_nc_buffer(std::span<const float> guide,
                                                   std::span<const float> source, std::size_t width,
                                                   std::size_t height, double sigma_spatial,
                                                   double sigma_color, std::int32_t num_iters) {
  check_sizes(guide, source, width, height);
  quorb_base::LargeBuffer<float> work(source.size(), quorb_base::Fill::kUninitialised);
  std::copy(source.begin(), source.end(), work.begin());
  filter_in_place(guide, work.data(), width, height, sigma_spatial, sigma_color, num_iters);
  return work;
}

}  // namespace quorb_imgproc::dtfilter
