// Light images: display conversions, halving, sampling and pyramids.
#include "quorb_parallax/light.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_parallax/render/internal/display_row.hpp"

namespace quorb_parallax {
namespace {

// 1 - 2^-16: display values from here up to 1 all give the brightest channel 16 ln 2.
constexpr float kDisplayCeiling = 0.9999847412109375F;
constexpr std::size_t kPixelGrain = 16384;

// NaN is caught first because std::max(c, 0.0F) returns its first argument when the comparison
// fails, so a NaN would otherwise pass straight through the clamp.
float clamp_display(float c) noexcept {
  if (std::isnan(c)) return 0.0F;
  return std::min(std::max(c, 0.0F), 1.0F);
}

}  // namespace

std::expected<LightImage, Error> LightImage::from_display(const DisplayView& display) {
  // Counted in 64 bits so width times height cannot wrap.
  const std::uint64_t count = std::uint64_t{display.width} * display.height;
  // Comparing samples / 3 with count avoids multiplying count by 3, and the remainder test catches
  // the rest; for a 2×2 image, 11 samples give 3 ≠ 4, and 13 give 4 but leave 1 over, so both are
  // refused.
  if (display.samples.size() / 3 != count || display.samples.size() % 3 != 0) {
    return std::unexpected(Error::options(
        "the display image has " + std::to_string(display.samples.size()) + " samples for " +
        std::to_string(display.width) + "\u00d7" + std::to_string(display.height) + " pixels"));
  }
  LightImage out;
  out.width = display.width;
  out.height = display.height;
  out.pixels.resize(count);
  const float* in = display.samples.data();
  // Each chunk writes only out.pixels[lo, hi), so chunks need no coordination between them.
  quorb_base::pool::parallel_for(0, count, kPixelGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float r = clamp_display(in[3 * i]);
      const float g = clamp_display(in[3 * i + 1]);
      const float b = clamp_display(in[3 * i + 2]);
      const float m = std::max(std::max(r, g), b);
      // Pixels that clamp to black (zero, negative or NaN) skip the division by m.
      if (m <= 0.0F) {
        out.pixels[i] = {0.0F, 0.0F, 0.0F};
        continue;
      }
      // k scales every channel so the brightest becomes -ln(1 - m), and clamping m keeps the log
      // finite; for (1, 0.5, 0), m sits at the ceiling, k·m = 16 ln 2 ≈ 11.09 and green becomes
      // about 5.55.
      const float k = -std::log(1.0F - std::min(m, kDisplayCeiling)) / m;
      out.pixels[i] = {r * k, g * k, b * k};
    }
  });
  return out;
}

Rgb8Image LightImage::to_display_rgb8() const {
  // The kernel returned by best() is fetched once, on the first call, and reused by every later
  // call.
  static const render::internal::DisplayRowFn row_kernel =
      render::internal::display_row_levels().best();
  Rgb8Image out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  const std::size_t count = std::size_t{out.width} * out.height;
  out.bytes.assign(count * 3, 0);
  // Pixels beyond width·height are ignored, and missing ones leave their bytes at the zero set by
  // assign.
  const std::size_t n = std::min(count, pixels.size());
  quorb_base::pool::parallel_for(0, n, kPixelGrain, [&](std::size_t lo, std::size_t hi) {
    row_kernel(pixels.data() + lo, hi - lo, out.bytes.data() + 3 * lo);
  });
  return out;
}

LightImage LightImage::halved() const {
  LightImage out;
  // width - width / 2 rounds up: 5 gives 3, 1 stays 1 and 0 stays 0.
  out.width = width - width / 2;
  out.height = height - height / 2;
  out.pixels.resize(out.width * out.height);
  // Rows are split across the pool, and each output row is written by one chunk only.
  quorb_base::pool::parallel_for(0, out.height, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y) {
      for (std::size_t x = 0; x < out.width; ++x) {
        Rgb sum{0.0F, 0.0F, 0.0F};
        // n never ends at zero: for x < out.width and y < out.height, the top-left source (2x, 2y)
        // always lies inside the image.
        float n = 0.0F;
        const std::size_t xs[2] = {2 * x, 2 * x + 1};
        const std::size_t ys[2] = {2 * y, 2 * y + 1};
        for (const std::size_t sy : ys) {
          if (sy >= height) continue;
          for (const std::size_t sx : xs) {
            if (sx >= width) continue;
            const Rgb& p = pixels[sy * width + sx];
            sum[0] += p[0];
            sum[1] += p[1];
            sum[2] += p[2];
            n += 1.0F;
          }
        }
        // Dividing by n rather than 4 keeps partial edge blocks as bright as their pixels; on a
        // 3-wide row, the last output is the mean of two.
        out.pixels[y * out.width + x] = {sum[0] / n, sum[1] / n, sum[2] / n};
      }
    }
  });
  return out;
}

Rgb LightImage::sample(float x, float y) const noexcept {
  const auto x0 = quorb_base::saturating_cast<std::int64_t>(std::floor(x));
  const auto y0 = quorb_base::saturating_cast<std::int64_t>(std::floor(y));
  const float fx = x - static_cast<float>(x0);
  const float fy = y - static_cast<float>(y0);
  const auto w = static_cast<std::int64_t>(width);
  const auto h = static_cast<std::int64_t>(height);
  // Fast path when all four neighbours lie inside the image; any neighbour outside sends the
  // sample to the checked loop below.
  if (x0 >= 0 && y0 >= 0 && x0 + 1 < w && y0 + 1 < h) [[likely]] {
    const Rgb* row0 = pixels.data() + static_cast<std::size_t>(y0 * w + x0);
    // The lower neighbour row lies width entries further on.
    const Rgb* row1 = row0 + width;
    Rgb out;
    for (int c = 0; c < 3; ++c) {
      const float top = row0[0][c] + (row0[1][c] - row0[0][c]) * fx;
      const float bottom = row1[0][c] + (row1[1][c] - row1[0][c]) * fx;
      out[c] = top + (bottom - top) * fy;
    }
    return out;
  }
  // Neighbours outside the image are skipped, which equals weighting black; sample(-0.5, 1) gives
  // half weight to column -1 (dropped) and half to column 0.
  Rgb out{0.0F, 0.0F, 0.0F};
  const std::int64_t px[4] = {x0, x0 + 1, x0, x0 + 1};
  const std::int64_t py[4] = {y0, y0, y0 + 1, y0 + 1};
  const float weight[4] = {(1.0F - fx) * (1.0F - fy), fx * (1.0F - fy), (1.0F - fx) * fy, fx * fy};
  for (int k = 0; k < 4; ++k) {
    if (px[k] < 0 || py[k] < 0 || px[k] >= w || py[k] >= h) continue;
    const Rgb& p = pixels[static_cast<std::size_t>(py[k] * w + px[k])];
    for (int c = 0; c < 3; ++c) out[c] += p[c] * weight[k];
  }
  return out;
}

Pyramid Pyramid::create(LightImage image) {
  Pyramid p;
  p.levels.push_back(std::move(image));
  // Stops once either side is 64 or less: 600×400 goes to 300×200, 150×100 and then 75×50.
  while (p.levels.back().width > 64 && p.levels.back().height > 64) {
    p.levels.push_back(p.levels.back().halved());
  }
  return p;
}

Pyramid Pyramid::down_to_a_pixel(LightImage image) {
  Pyramid p;
  p.levels.push_back(std::move(image));
  // halved() keeps a side of 1 at 1, so the loop ends once both sides reach 1; an empty side stays
  // 0 while the other still shrinks to 1.
  while (p.levels.back().width > 1 || p.levels.back().height > 1) {
    p.levels.push_back(p.levels.back().halved());
  }
  return p;
}

}  // namespace quorb_parallax
