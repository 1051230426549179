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

}  // namespace

std::vector<float> dt_filter_nc(std::span<const float> guide, std::span<const float> source,
                                std::size_t width, std::size_t height, double sigma_spatial,
                                double sigma_color, std::int32_t num_iters) {
  internal::require_samples(guide.size(), width, height);
  if (source.size() != guide.size()) throw std::logic_error("source and guide sizes differ");
  std::vector<float> work(source.begin(), source.end());
  if (width == 0 || height == 0 || num_iters <= 0) return work;

  const double ratio = sigma_spatial / sigma_color;
  const double a = sigma_spatial * kSqrt3;
  // Powers of two are exact (or overflow to infinity) however they are computed.
  // (4^N overflows to infinity long before the exponent does.)
  const int two_n = static_cast<int>(std::min<std::int64_t>(2 * std::int64_t{num_iters}, 4096));
  const double d = std::sqrt(std::ldexp(1.0, two_n) - 1.0);
  const bool parallel = work.size() >= internal::kParallelSamples;
  std::vector<float> scratch(parallel ? work.size() : 0);

  for (std::int32_t i = 1; i <= num_iters; ++i) {
    const double r = ((std::ldexp(1.0, num_iters - i) * a) / d) * kSqrt3;
    internal::for_rows(height, parallel, [&](std::size_t lo, std::size_t hi) {
      LineBuffers buf(width);
      for (std::size_t y = lo; y < hi; ++y) {
        filter_line(work.data() + y * width, 1, guide.data() + y * width, 1, width, ratio, r, buf);
      }
    });
    if (!parallel) {
      LineBuffers buf(height);
      for (std::size_t x = 0; x < width; ++x) {
        filter_line(work.data() + x, width, guide.data() + x, width, height, ratio, r, buf);
      }
      continue;
    }
    // Columns into a column-major scratch image, then copied back row by row.
    quorb_base::pool::parallel_for(0, width, 1, [&](std::size_t lo, std::size_t hi) {
      LineBuffers buf(height);
      for (std::size_t x = lo; x < hi; ++x) {
        float* col = scratch.data() + x * height;
        for (std::size_t y = 0; y < height; ++y) col[y] = work[y * width + x];
        filter_line(col, 1, guide.data() + x, width, height, ratio, r, buf);
      }
    });
    internal::for_rows(height, true, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t y = lo; y < hi; ++y) {
        for (std::size_t x = 0; x < width; ++x) work[y * width + x] = scratch[x * height + y];
      }
    });
  }
  return work;
}

}  // namespace quorb_imgproc::dtfilter
