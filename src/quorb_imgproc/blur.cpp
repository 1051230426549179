// Gaussian blur (8-bit fixed point and float) and the 3 x 3 median blur.
#include "quorb_imgproc/blur.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_imgproc/internal/blur.hpp"
#include "quorb_imgproc/internal/pixels.hpp"

namespace quorb_imgproc::blur {

using internal::Kernels;

std::vector<double> gaussian_kernel(std::size_t n, double sigma) {
  std::vector<double> w(n);
  const double scale = -0.5 / (sigma * sigma);
  double sum = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i) - static_cast<double>(n - 1) * 0.5;
    w[i] = std::exp((scale * x) * x);
    sum += w[i];
  }
  for (double& v : w) v /= sum;
  return w;
}

std::uint64_t auto_ksize_u8(double sigma) noexcept {
  return quorb_base::saturating_cast<std::uint64_t>(std::nearbyint(6.0 * sigma + 1.0)) | 1u;
}

std::uint64_t auto_ksize_f32(double sigma) noexcept {
  return quorb_base::saturating_cast<std::uint64_t>(std::nearbyint(8.0 * sigma + 1.0)) | 1u;
}

std::vector<std::uint16_t> fixed_kernel(std::span<const double> weights) {
  std::vector<std::uint16_t> v(weights.size());
  double a = 0.0;
  std::int64_t prev = 0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    a = weights[i] * 256.0 + a;
    const auto g = quorb_base::saturating_cast<std::int64_t>(std::nearbyint(a));
    v[i] = static_cast<std::uint16_t>(std::clamp<std::int64_t>(g - prev, 0, 65535));
    prev = g;
  }
  return v;
}

namespace {

void require_odd(std::size_t ksize) {
  if (ksize % 2 == 0) throw std::invalid_argument("kernel size must be odd");
}

std::vector<float> float_kernel(std::size_t ksize, double sigma) {
  const std::vector<double> w = gaussian_kernel(ksize, sigma);
  return {w.begin(), w.end()};
}

// Row indices of the ksize taps of output row y.
void tap_rows(std::size_t y, std::size_t height, std::size_t ksize, BorderMode border,
              std::int64_t* out) {
  const auto h = static_cast<std::int64_t>((ksize - 1) / 2);
  for (std::size_t i = 0; i < ksize; ++i) {
    out[i] = border::map_index(static_cast<std::int64_t>(y + i) - h,
                               static_cast<std::int64_t>(height), border);
  }
}

}  // namespace

std::vector<std::uint8_t> gaussian_blur_u8(std::span<const std::uint8_t> image, std::size_t width,
                                           std::size_t height, std::size_t ksize, double sigma,
                                           BorderMode border) {
  return internal::blur_u8_with(internal::kernels(), image, width, height, ksize, sigma, border);
}

std::vector<float> gaussian_blur_f32(std::span<const float> image, std::size_t width,
                                     std::size_t height, std::size_t ksize, double sigma,
                                     BorderMode border) {
  internal::require_samples(image.size(), width, height);
  const bool parallel = image.size() >= internal::kParallelSamples;
  return internal::blur_f32_with(internal::kernels(), internal::has_fma(), parallel, image, width,
                                 height, ksize, sigma, border);
}

std::vector<float> blur_f32_fma(std::span<const float> image, std::size_t width, std::size_t height,
                                std::size_t ksize, double sigma, BorderMode border) {
  if (!internal::has_fma()) throw std::logic_error("the fused blur needs a processor with FMA");
  return internal::blur_f32_with(internal::kernels(), true, false, image, width, height, ksize,
                                 sigma, border);
}

std::vector<std::uint8_t> median_blur3_u8(std::span<const std::uint8_t> image, std::size_t width,
                                          std::size_t height) {
  return internal::median3_with(internal::kernels(), image, width, height);
}

}  // namespace quorb_imgproc::blur

namespace quorb_imgproc::internal {

using blur::BorderMode;
using blur::float_kernel;
using blur::require_odd;
using blur::tap_rows;

void pad_row_f32(const float* row, std::size_t width, std::size_t h, BorderMode border,
                 float* out) {
  pad_row(row, width, h, h, border, out);
}

std::vector<std::uint8_t> blur_u8_with(const Kernels& k, std::span<const std::uint8_t> image,
                                       std::size_t width, std::size_t height, std::size_t ksize,
                                       double sigma, BorderMode border) {
  require_samples(image.size(), width, height);
  if (ksize == 0) ksize = blur::auto_ksize_u8(sigma);
  require_odd(ksize);
  if (width == 0 || height == 0) return {};
  if (ksize == 1) return {image.begin(), image.end()};
  const std::vector<std::uint16_t> v = blur::fixed_kernel(blur::gaussian_kernel(ksize, sigma));
  const std::size_t h = (ksize - 1) / 2;

  std::vector<std::uint16_t> tmp(width * height);
  std::vector<std::uint8_t> padded(width + ksize - 1);
  for (std::size_t y = 0; y < height; ++y) {
    pad_row(image.data() + y * width, width, h, h, border, padded.data());
    k.blur_u8_row(padded.data(), tmp.data() + y * width, width, v.data(), ksize);
  }

  std::vector<std::uint8_t> out(width * height);
  std::vector<std::int64_t> index(ksize);
  std::vector<const std::uint16_t*> rows(ksize);
  for (std::size_t y = 0; y < height; ++y) {
    tap_rows(y, height, ksize, border, index.data());
    for (std::size_t s = 0; s < ksize; ++s) rows[s] = tmp.data() + index[s] * width;
    k.blur_u8_col(rows.data(), out.data() + y * width, width, v.data(), ksize);
  }
  return out;
}

std::vector<float> blur_f32_with(const Kernels& k, bool fused, bool parallel,
                                 std::span<const float> image, std::size_t width,
                                 std::size_t height, std::size_t ksize, double sigma,
                                 BorderMode border) {
  require_samples(image.size(), width, height);
  require_odd(ksize);
  if (width == 0 || height == 0) return {};
  if (ksize == 1) return {image.begin(), image.end()};
  const std::vector<float> f = float_kernel(ksize, sigma);
  const std::size_t h = (ksize - 1) / 2;
  const std::size_t width8 = width & ~std::size_t{7};

  std::vector<float> tmp(width * height);
  for_rows(height, parallel, [&](std::size_t lo, std::size_t hi) {
    std::vector<float> scratch(width + ksize - 1);
    for (std::size_t y = lo; y < hi; ++y) {
      const float* src = image.data() + y * width;
      float* dst = tmp.data() + y * width;
      if (fused) {
        blur::h_row_fma(src, scratch.data(), dst, f.data(), h, width, border, width8);
      } else {
        pad_row(src, width, h, h, border, scratch.data());
        k.blur_f32_row(scratch.data(), dst, width, f.data(), ksize);
      }
    }
  });

  std::vector<float> out(width * height);
  for_rows(height, parallel, [&](std::size_t lo, std::size_t hi) {
    std::vector<std::int64_t> index(ksize);
    std::vector<const float*> rows(ksize);
    for (std::size_t y = lo; y < hi; ++y) {
      float* dst = out.data() + y * width;
      if (fused) {
        blur::v_row_fma(tmp.data(), dst, y, f.data(), h, width, height, border, width8);
      } else {
        tap_rows(y, height, ksize, border, index.data());
        for (std::size_t s = 0; s < ksize; ++s) rows[s] = tmp.data() + index[s] * width;
        k.blur_f32_col(rows.data(), dst, width, f.data(), ksize);
      }
    }
  });
  return out;
}

std::vector<std::uint8_t> median3_with(const Kernels& k, std::span<const std::uint8_t> image,
                                       std::size_t width, std::size_t height) {
  require_samples(image.size(), width, height);
  std::vector<std::uint8_t> out(width * height);
  if (width == 0 || height == 0) return out;
  const std::uint8_t* in = image.data();
  if (width == 1 || height == 1) {
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        std::uint8_t v[9];
        std::size_t n = 0;
        for (int j = -1; j <= 1; ++j) {
          const auto yy = static_cast<std::size_t>(std::clamp<std::int64_t>(
              static_cast<std::int64_t>(y) + j, 0, static_cast<std::int64_t>(height) - 1));
          for (int i = -1; i <= 1; ++i) {
            const auto xx = static_cast<std::size_t>(std::clamp<std::int64_t>(
                static_cast<std::int64_t>(x) + i, 0, static_cast<std::int64_t>(width) - 1));
            v[n++] = in[yy * width + xx];
          }
        }
        for (std::size_t a = 1; a < 9; ++a) {
          const std::uint8_t key = v[a];
          std::size_t b = a;
          for (; b > 0 && v[b - 1] > key; --b) v[b] = v[b - 1];
          v[b] = key;
        }
        out[y * width + x] = v[4];
      }
    }
    return out;
  }

  std::vector<std::uint8_t> work(9 * width);
  std::uint8_t* r[9];
  for (std::size_t i = 0; i < 9; ++i) r[i] = work.data() + i * width;
  static constexpr std::uint8_t kNetwork[19][2] = {
      {1, 2}, {4, 5}, {7, 8}, {0, 1}, {3, 4}, {6, 7}, {1, 2}, {4, 5}, {7, 8}, {0, 3},
      {5, 8}, {4, 7}, {3, 6}, {1, 4}, {2, 5}, {4, 7}, {4, 2}, {6, 4}, {4, 2}};
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* src[3] = {in + (y == 0 ? 0 : y - 1) * width, in + y * width,
                                  in + std::min(y + 1, height - 1) * width};
    for (std::size_t j = 0; j < 3; ++j) {
      const std::uint8_t* s = src[j];
      std::uint8_t* left = r[3 * j];
      std::uint8_t* mid = r[3 * j + 1];
      std::uint8_t* right = r[3 * j + 2];
      left[0] = s[0];
      std::copy(s, s + width - 1, left + 1);
      std::copy(s, s + width, mid);
      std::copy(s + 1, s + width, right);
      right[width - 1] = s[width - 1];
    }
    for (const auto& step : kNetwork) k.sort2_u8(r[step[0]], r[step[1]], width);
    std::copy(r[4], r[4] + width, out.data() + y * width);
  }
  return out;
}

}  // namespace quorb_imgproc::internal
