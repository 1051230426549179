// Coverage masks: strokes with round ends, halos and blending into 8-bit RGB frames.
#include "quorb_draw/mask.hpp"

#include <algorithm>
#include <cmath>

#include "quorb_base/numeric_cast.hpp"

namespace quorb_draw {

// The mask covers frame pixels x0 to x0 + width − 1 and y0 to y0 + height − 1, stored row-major
// and all zero at first.
Mask Mask::zeros(std::int64_t x0, std::int64_t y0, std::size_t width, std::size_t height) {
  Mask m;
  m.x0 = x0;
  m.y0 = y0;
  m.width = width;
  m.height = height;
  m.data.assign(width * height, 0.0f);
  return m;
}

void Mask::raise(std::int64_t x, std::int64_t y, float coverage) noexcept {
  // Converts frame coordinates to mask cells; points outside the mask are ignored, and a sample
  // only ever increases.
  const std::int64_t c = x - x0;
  const std::int64_t r = y - y0;
  if (c < 0 || r < 0 || static_cast<std::uint64_t>(c) >= width ||
      static_cast<std::uint64_t>(r) >= height) {
    return;
  }
  float& v = data[static_cast<std::size_t>(r) * width + static_cast<std::size_t>(c)];
  v = std::max(v, coverage);
}

namespace {

// floor/ceil of a finite or infinite double as a clamped 64-bit integer.
std::int64_t clamp_to_i64(double v, std::int64_t lo, std::int64_t hi) {
  // NaN fails every comparison and maps to hi; values below lo, including −infinity, map to lo;
  // anything in range is truncated, which is exact because the callers pass results of floor or
  // ceil.
  if (!(v >= static_cast<double>(lo))) return v != v ? hi : lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<std::int64_t>(v);
}

}  // namespace

void Mask::stroke(double ax, double ay, double bx, double by, double stroke_width) {
  if (width == 0 || height == 0) return;
  // Coverage is h + 0.5 − d for the distance d from each pixel centre to the segment. Example:
  // width 2 gives h = 1, so d = 1 gives 0.5, and d ≤ 0.5 gives full coverage.
  const double h = stroke_width / 2.0;
  const double r = 1.0 + h;
  const std::int64_t last_col = x0 + static_cast<std::int64_t>(width) - 1;
  const std::int64_t last_row = y0 + static_cast<std::int64_t>(height) - 1;
  // The box is padded by r and clamped so that a segment entirely off the mask ends with lo > hi
  // and returns below.
  const std::int64_t row_lo = clamp_to_i64(std::floor(std::min(ay, by) - r), y0, last_row + 1);
  const std::int64_t row_hi = clamp_to_i64(std::ceil(std::max(ay, by) + r), y0 - 1, last_row);
  const std::int64_t col_lo = clamp_to_i64(std::floor(std::min(ax, bx) - r), x0, last_col + 1);
  const std::int64_t col_hi = clamp_to_i64(std::ceil(std::max(ax, bx) + r), x0 - 1, last_col);
  if (row_lo > row_hi || col_lo > col_hi) return;
  const double dx = bx - ax;
  const double dy = by - ay;
  const double l2 = dx * dx + dy * dy;
  for (std::int64_t j = row_lo; j <= row_hi; ++j) {
    for (std::int64_t i = col_lo; i <= col_hi; ++i) {
      const double px = static_cast<double>(i) + 0.5;
      const double py = static_cast<double>(j) + 0.5;
      double d;
      if (l2 > 0.0) {
        // Clamping the projection to [0, 1] measures distance to the nearer endpoint beyond the
        // ends, which makes the caps round; a zero-length segment becomes a disc around a.
        const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / l2, 0.0, 1.0);
        d = std::hypot(px - (ax + t * dx), py - (ay + t * dy));
      } else {
        d = std::hypot(px - ax, py - ay);
      }
      const auto coverage = static_cast<float>(h + 0.5 - d);
      if (coverage > 0.0f) raise(i, j, std::min(coverage, 1.0f));
    }
  }
}

// Grows coverage outward: each lit sample v spreads v × weight to its neighbours, and each output
// keeps the maximum. The output keeps this mask's origin and size, so the halo is clipped at its
// edges.
Mask Mask::dilated(double radius) const {
  struct Tap {
    std::int64_t dx, dy;
    float weight;
  };
  std::vector<Tap> kernel;
  const double cr = std::ceil(radius);
  const std::int64_t c = cr >= 0.0 ? static_cast<std::int64_t>(std::min(cr, 4096.0)) : 0;
  for (std::int64_t dy = -c; dy <= c; ++dy) {
    for (std::int64_t dx = -c; dx <= c; ++dx) {
      const double dist = std::sqrt(static_cast<double>(dx * dx + dy * dy));
      // Weights fall off linearly with distance. Example: radius 1 gives 1 at the centre, 0.5 one
      // step away along an axis and about 0.086 on a diagonal; a negative radius leaves at most
      // the centre tap.
      const double w = std::clamp(radius + 0.5 - dist, 0.0, 1.0);
      if (w > 0.0) kernel.push_back({dx, dy, static_cast<float>(w)});
    }
  }
  Mask out = zeros(x0, y0, width, height);
  const auto w = static_cast<std::int64_t>(width);
  const auto hgt = static_cast<std::int64_t>(height);
  for (std::int64_t r0 = 0; r0 < hgt; ++r0) {
    for (std::int64_t c0 = 0; c0 < w; ++c0) {
      const float v = data[static_cast<std::size_t>(r0 * w + c0)];
      if (!(v > 0.0f)) continue;
      for (const Tap& t : kernel) {
        const std::int64_t cc = c0 + t.dx;
        const std::int64_t rr = r0 + t.dy;
        if (cc < 0 || rr < 0 || cc >= w || rr >= hgt) continue;
        float& o = out.data[static_cast<std::size_t>(rr * w + cc)];
        o = std::max(o, t.weight * v);
      }
    }
  }
  return out;
}

// Blends only where the mask sample is above zero and inside the frame; NaN samples are skipped
// too.
void Mask::composite(quorb_base::ImageView<std::uint8_t> frame, Colour colour,
                     float opacity) const {
  const std::uint8_t rgb[3] = {colour.r, colour.g, colour.b};
  for (std::size_t r = 0; r < height; ++r) {
    const std::int64_t y = y0 + static_cast<std::int64_t>(r);
    if (y < 0 || y >= static_cast<std::int64_t>(frame.height())) continue;
    for (std::size_t c = 0; c < width; ++c) {
      const float m = data[r * width + c];
      if (!(m > 0.0f)) continue;
      const std::int64_t x = x0 + static_cast<std::int64_t>(c);
      if (x < 0 || x >= static_cast<std::int64_t>(frame.width())) continue;
      const float alpha = m * opacity;
      for (std::size_t k = 0; k < 3; ++k) {
        std::uint8_t& px = frame.at(static_cast<std::size_t>(x), static_cast<std::size_t>(y), k);
        // Each channel becomes alpha × colour + old × (1 − alpha), then rounded. Example: alpha
        // 0.5, colour 255 over 0 gives 127.5, which rounds to 128.
        const float v = std::round(alpha * static_cast<float>(rgb[k]) +
                                   static_cast<float>(px) * (1.0f - alpha));
        px = quorb_base::saturating_cast<std::uint8_t>(v);
      }
    }
  }
}

}  // namespace quorb_draw
