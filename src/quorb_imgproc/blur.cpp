// Gaussian blur (8-bit fixed point and float) and the 3 x 3 median blur.
#include "quorb_imgproc/blur.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/simd.hpp"
#include "quorb_imgproc/internal/blur.hpp"
#include "quorb_imgproc/internal/pixels.hpp"

namespace quorb_imgproc::blur {

using internal::Kernels;

// Samples exp(−x²/(2σ²)) at n points centred on zero and divides by their sum, so the weights add
// to 1. For n = 3 and σ = 1, x is −1, 0, 1; the raw weights 0.607, 1, 0.607 sum to 2.213, giving a
// kernel of about 0.274, 0.452, 0.274.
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

// Rounds 6σ + 1 to the nearest integer and sets the low bit, so the size is always odd: σ = 1
// gives 7, and σ = 1.5 gives 10 | 1 = 11.
std::uint64_t auto_ksize_u8(double sigma) noexcept {
  return quorb_base::saturating_cast<std::uint64_t>(std::nearbyint(6.0 * sigma + 1.0)) | 1u;
}

// Same rule with 8σ + 1, a wider kernel: σ = 1 gives 9, and σ = 0.5 gives 5.
std::uint64_t auto_ksize_f32(double sigma) noexcept {
  return quorb_base::saturating_cast<std::uint64_t>(std::nearbyint(8.0 * sigma + 1.0)) | 1u;
}

// Turns weights into 8.8 fixed point by rounding the running sum and storing the differences of
// consecutive rounded sums. The taps then add up to the rounded total, 256 for a normalised
// kernel, instead of drifting by per-tap rounding. For 0.274, 0.452, 0.274 the running sums are
// 70.1, 185.9 and 256, rounded to 70, 186 and 256, so the taps are 70, 116, 70.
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

// An odd size gives a centre tap with h = (ksize − 1) / 2 taps on each side.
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
  // Tap i asks for row y + i − h, so tap h is y itself. border::map_index folds rows outside
  // 0..height−1 back under the border mode: with ksize 5 and y = 0, the taps ask for rows −2 to 2.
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
  // Images of at least kParallelSamples samples are blurred band by band in parallel. The fused
  // FMA kernels are chosen whenever the processor has FMA.
  const bool parallel = image.size() >= internal::kParallelSamples;
  return internal::blur_f32_with(internal::kernels(), quorb_base::has_fma(), parallel, image, width,
                                 height, ksize, sigma, border);
}

std::vector<float> blur_f32_fma(std::span<const float> image, std::size_t width, std::size_t height,
                                std::size_t ksize, double sigma, BorderMode border) {
  // Forces the fused kernels and runs serially. It throws rather than falling back when FMA is
  // missing, so a result from here always comes from the fused path.
  if (!quorb_base::has_fma()) throw std::logic_error("the fused blur needs a processor with FMA");
  return internal::blur_f32_with(internal::kernels(), true, false, image, width, height, ksize,
                                 sigma, border);
}

quorb_base::LargeBuffer<std::uint8_t> gaussian_blur_u8_buffer(std::span<const std::uint8_t> image,
                                                              std::size_t width, std::size_t height,
                                                              std::size_t ksize, double sigma,
                                                              BorderMode border) {
  internal::require_samples(image.size(), width, height);
  // The buffer is left uninitialised because the blur writes every sample, or copies the whole
  // input when ksize is 1.
  quorb_base::LargeBuffer<std::uint8_t> out(image.size(), quorb_base::Fill::kUninitialised);
  internal::blur_u8_into(internal::kernels(), image, width, height, ksize, sigma, border,
                         out.data());
  return out;
}

quorb_base::LargeBuffer<float> gaussian_blur_f32_buffer(std::span<const float> image,
                                                        std::size_t width, std::size_t height,
                                                        std::size_t ksize, double sigma,
                                                        BorderMode border) {
  internal::require_samples(image.size(), width, height);
  quorb_base::LargeBuffer<float> out(image.size(), quorb_base::Fill::kUninitialised);
  const bool parallel = image.size() >= internal::kParallelSamples;
  internal::blur_f32_into(internal::kernels(), quorb_base::has_fma(), parallel, image, width,
                          height, ksize, sigma, border, out.data());
  return out;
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
  std::vector<std::uint8_t> out(image.size());
  blur_u8_into(k, image, width, height, ksize, sigma, border, out.data());
  return out;
}

// Separable blur: each source row is padded and filtered into 16-bit intermediates with the
// fixed-point taps, then each output row combines ksize intermediate rows with the same taps.
// ksize 0 becomes auto_ksize_u8(sigma) and ksize 1 copies the input. Sizes and oddness are checked
// before the early return for an empty image, so a bad size throws even then.
void blur_u8_into(const Kernels& k, std::span<const std::uint8_t> image, std::size_t width,
                  std::size_t height, std::size_t ksize, double sigma, BorderMode border,
                  std::uint8_t* out) {
  require_samples(image.size(), width, height);
  if (ksize == 0) ksize = blur::auto_ksize_u8(sigma);
  require_odd(ksize);
  if (width == 0 || height == 0) return;
  if (ksize == 1) {
    std::copy(image.begin(), image.end(), out);
    return;
  }
  const std::vector<std::uint16_t> v = blur::fixed_kernel(blur::gaussian_kernel(ksize, sigma));
  const std::size_t h = (ksize - 1) / 2;

  // The row pass streams through a ring of min(ksize, height) intermediate rows: slot r % slots
  // holds row r. The taps of one output row are ksize consecutive rows (or, on an image of at most
  // ksize rows, distinct rows), so they never share a slot.
  const std::size_t slots = std::min(ksize, height);
  // tag records the source row each slot holds, with SIZE_MAX meaning none. A row is filtered the
  // first time a tap needs it and reused while it stays, so moving one output row down usually
  // refilters a single row.
  std::vector<std::uint16_t> ring(slots * width);
  std::vector<std::size_t> tag(slots, SIZE_MAX);
  std::vector<std::uint8_t> padded(width + ksize - 1);
  const auto intermediate = [&](std::size_t r) {
    std::uint16_t* t = ring.data() + (r % slots) * width;
    if (tag[r % slots] != r) {
      pad_row(image.data() + r * width, width, h, h, border, padded.data());
      k.blur_u8_row(padded.data(), t, width, v.data(), ksize);
      tag[r % slots] = r;
    }
    return t;
  };

  std::vector<std::int64_t> index(ksize);
  std::vector<const std::uint16_t*> rows(ksize);
  for (std::size_t y = 0; y < height; ++y) {
    tap_rows(y, height, ksize, border, index.data());
    // A tap whose row was evicted is simply refiltered, because intermediate checks tag on each
    // call. Repeated row indices near the edges cost time, not correctness.
    for (std::size_t s = 0; s < ksize; ++s) {
      rows[s] = intermediate(static_cast<std::size_t>(index[s]));
    }
    k.blur_u8_col(rows.data(), out + y * width, width, v.data(), ksize);
  }
}

std::vector<float> blur_f32_with(const Kernels& k, bool fused, bool parallel,
                                 std::span<const float> image, std::size_t width,
                                 std::size_t height, std::size_t ksize, double sigma,
                                 BorderMode border) {
  require_samples(image.size(), width, height);
  std::vector<float> out(image.size());
  blur_f32_into(k, fused, parallel, image, width, height, ksize, sigma, border, out.data());
  return out;
}

// Same two passes in float. ksize 0 is not replaced by an automatic size here: as an even number,
// require_odd refuses it.
void blur_f32_into(const Kernels& k, bool fused, bool parallel, std::span<const float> image,
                   std::size_t width, std::size_t height, std::size_t ksize, double sigma,
                   BorderMode border, float* out) {
  require_samples(image.size(), width, height);
  require_odd(ksize);
  if (width == 0 || height == 0) return;
  if (ksize == 1) {
    std::copy(image.begin(), image.end(), out);
    return;
  }
  const std::vector<float> f = float_kernel(ksize, sigma);
  const std::size_t h = (ksize - 1) / 2;
  // width rounded down to a multiple of 8, so 1003 gives 1000; it is handed to the fused kernels.
  const std::size_t width8 = width & ~std::size_t{7};

  // Both passes run band by band: a band's task computes the row-pass rows its output rows
  // tap (the rows around a band are computed by both neighbours, with the same result) in a
  // ring of min(ksize, height) rows, slot r % slots holding row r (the taps of one output row never
  // share a slot, as in the 8-bit blur), then its output rows.
  const std::size_t slots = std::min(ksize, height);
  // Bands hold at least 64 rows and at least 4·ksize, which keeps the rows filtered twice at band
  // edges a small share. ksize 31 gives 124-row bands, and height 300 with ksize 5 gives five
  // 64-row bands, the last only 44 rows.
  const std::size_t band = std::max<std::size_t>(64, 4 * ksize);
  const std::size_t bands = (height + band - 1) / band;
  // Each task owns its ring, tags and scratch, so parallel bands share only the read-only image
  // and kernel and write disjoint output rows.
  for_rows(bands, parallel, [&](std::size_t lo, std::size_t hi) {
    const std::unique_ptr<float[]> ring(new float[slots * width]);
    std::vector<std::size_t> tag(slots, SIZE_MAX);
    std::vector<float> scratch(width + ksize - 1);
    std::vector<std::int64_t> index(ksize);
    std::vector<const float*> rows(ksize);
    const auto intermediate = [&](std::size_t r) {
      float* dst = ring.get() + (r % slots) * width;
      if (tag[r % slots] != r) {
        const float* src = image.data() + r * width;
        // The fused row pass pads and filters in one call, using scratch as its workspace. The
        // other path pads into scratch, then runs the kernel table's row filter.
        if (fused) {
          blur::h_row_fma(src, scratch.data(), dst, f.data(), h, width, border, width8);
        } else {
          pad_row(src, width, h, h, border, scratch.data());
          k.blur_f32_row(scratch.data(), dst, width, f.data(), ksize);
        }
        tag[r % slots] = r;
      }
      return static_cast<const float*>(dst);
    };
    // Band b covers rows b·band up to (b + 1)·band, clipped to height.
    for (std::size_t y = lo * band; y < std::min(height, hi * band); ++y) {
      tap_rows(y, height, ksize, border, index.data());
      for (std::size_t s = 0; s < ksize; ++s) {
        rows[s] = intermediate(static_cast<std::size_t>(index[s]));
      }
      float* dst = out + y * width;
      if (fused) {
        v_rows_fma(rows.data(), dst, f.data(), h, width, width8);
      } else {
        k.blur_f32_col(rows.data(), dst, width, f.data(), ksize);
      }
    }
  });
}

// 3 × 3 median with edge samples replicated. Images one pixel wide or one pixel tall take a scalar
// path; the rest use the kernel table's median3_row over three padded rows.
std::vector<std::uint8_t> median3_with(const Kernels& k, std::span<const std::uint8_t> image,
                                       std::size_t width, std::size_t height) {
  require_samples(image.size(), width, height);
  std::vector<std::uint8_t> out(width * height);
  if (width == 0 || height == 0) return out;
  const std::uint8_t* in = image.data();
  // Each pixel gathers its nine clamped neighbours and insertion-sorts them, and index 4 is the
  // median. In a one-pixel column 9, 2, 5, the middle window holds 9, 9, 9, 2, 2, 2, 5, 5, 5, so
  // the output is 5.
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

  // Three padded source rows (the end samples replicated), reused from one output row to the next.
  const std::size_t pw = width + 2;
  std::vector<std::uint8_t> padded(3 * pw);
  // Slot r % 3 caches padded row r. Rows y − 1, y and y + 1 fall in different slots, so stepping
  // down one row pads only one new row.
  std::size_t tag[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
  const auto source_row = [&](std::size_t r) {
    std::uint8_t* p = padded.data() + (r % 3) * pw;
    if (tag[r % 3] != r) {
      const std::uint8_t* s = in + r * width;
      // One replicated sample sits at each end, and the pointer returned skips the first one, so
      // indices −1 and width are readable.
      p[0] = s[0];
      std::copy(s, s + width, p + 1);
      p[width + 1] = s[width - 1];
      tag[r % 3] = r;
    }
    return p + 1;
  };
  for (std::size_t y = 0; y < height; ++y) {
    // The top and bottom rows stand in for their missing neighbour, which replicates the edge.
    const std::uint8_t* r0 = source_row(y == 0 ? 0 : y - 1);
    const std::uint8_t* r1 = source_row(y);
    const std::uint8_t* r2 = source_row(std::min(y + 1, height - 1));
    k.median3_row(r0, r1, r2, out.data() + y * width, width);
  }
  return out;
}

}  // namespace quorb_imgproc::internal
