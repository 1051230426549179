// Galaxy lifting: ring medians find the sky and the galaxy's edge; the light above an
// inverse-distance fill from a ring outside it is cut out with a feathered edge.
#include "quorb_parallax/lift/galaxy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/pool.hpp"

namespace quorb_parallax::lift {
namespace {

// The exact sample position is kept for the distance weights, along with the colour of the nearest
// pixel.
struct FillSample {
  double x;
  double y;
  Rgb value;
};

// Clamps to [0, limit] and truncates; NaN and negative values give 0.
std::uint64_t bound(double v, std::uint64_t limit) noexcept {
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(limit)) return limit;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

// Changes far_field in place: the galaxy's light is moved out of it into the returned sprite.
// Returns none when re-centring runs away, the centre is not 0.02 above the sky, the fill ring
// misses the image, or the box is empty.
std::optional<scene::Sprite> lift_object(LightImage& far_field, const Extent& extent) {
  const std::optional<Extent> found = recentred(far_field, extent);
  if (!found) return std::nullopt;
  const Extent& e = *found;
  constexpr int kFactors = 24;
  std::optional<float> m[kFactors];
  // Ring medians are taken at 0.25, 0.5, …, 6.0 times the ellipse.
  for (int i = 0; i < kFactors; ++i) m[i] = ring_median(far_field, e, 0.25 * (i + 1));
  if (!m[0]) return std::nullopt;
  float sky = std::numeric_limits<float>::infinity();
  // The sky is the lowest median from 1.0 times the ellipse outwards. Inner rings still hold
  // galaxy light.
  for (int i = 3; i < kFactors; ++i) {
    if (m[i]) sky = std::min(sky, *m[i]);
  }
  if (sky == std::numeric_limits<float>::infinity()) return std::nullopt;
  if (*m[0] - sky < 0.02F) return std::nullopt;
  double f = 6.0;
  // The edge factor f is the first ring from 1.0 outwards whose median is within 10% + 0.01 of the
  // sky. For a sky of 1.0, that means no more than 0.11 above it. If no ring qualifies, f stays at
  // 6.
  for (int i = 3; i < kFactors; ++i) {
    if (m[i] && *m[i] - sky <= 0.1F * sky + 0.01F) {
      f = 0.25 * (i + 1);
      break;
    }
  }
  const double a = std::max(e.semi_major, 1.0);
  const double b = std::max(e.semi_minor, 1.0);
  const auto raw =
      quorb_base::saturating_cast<std::int64_t>(std::floor(a * 2.0 * std::numbers::pi * f * 1.4));
  const std::int64_t n = std::clamp<std::int64_t>(raw, 32, 512);
  const double c = std::cos(e.angle), s = std::sin(e.angle);
  const double max_x = static_cast<double>(far_field.width) - 1.0;
  const double max_y = static_cast<double>(far_field.height) - 1.0;
  const double k = 1.4 * f;
  std::vector<FillSample> fill;
  for (std::int64_t i = 0; i < n; ++i) {
    const double theta = static_cast<double>(i) / static_cast<double>(n) * 2.0 * std::numbers::pi;
    const double ct = std::cos(theta), st = std::sin(theta);
    const double px = e.x + k * a * ct * c - k * b * st * s;
    const double py = e.y + k * a * ct * s + k * b * st * c;
    if (!(px >= 0.0 && px <= max_x && py >= 0.0 && py <= max_y)) continue;
    const auto ix = quorb_base::saturating_cast<std::uint64_t>(std::round(px));
    const auto iy = quorb_base::saturating_cast<std::uint64_t>(std::round(py));
    fill.push_back({px, py, far_field.pixels[iy * far_field.width + ix]});
  }
  if (fill.empty()) return std::nullopt;
  const double half = std::max({e.semi_major, e.semi_minor, 1.0}) * 1.3 * f;
  const std::uint64_t x0 = bound(std::floor(e.x - half), far_field.width);
  // The +1 makes x1 and y1 exclusive ends of the box.
  const std::uint64_t x1 = bound(std::ceil(e.x + half) + 1.0, far_field.width);
  const std::uint64_t y0 = bound(std::floor(e.y - half), far_field.height);
  const std::uint64_t y1 = bound(std::ceil(e.y + half) + 1.0, far_field.height);
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  const std::uint64_t bw = x1 - x0, bh = y1 - y0;
  LightImage light{std::vector<Rgb>(bw * bh, Rgb{0, 0, 0}), bw, bh};
  // Each range of rows writes only its own rows of `light`. far_field is only read here, so every
  // background estimate comes from unaltered pixels.
  quorb_base::pool::parallel_for(0, bh, 4, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      const double py = static_cast<double>(y0 + r);
      for (std::uint64_t col = 0; col < bw; ++col) {
        const double px = static_cast<double>(x0 + col);
        const double rho = e.radius_of(px, py) / f;
        if (rho >= 1.3) continue;
        double sum_w = 0.0;
        double sum[3] = {0.0, 0.0, 0.0};
        for (const FillSample& q : fill) {
          const double dx = q.x - px, dy = q.y - py;
          // This is an inverse-square-distance weight; the +1 keeps it finite on a sample's own
          // pixel.
          const double w = 1.0 / (dx * dx + dy * dy + 1.0);
          sum_w += w;
          for (int ch = 0; ch < 3; ++ch) sum[ch] += w * static_cast<double>(q.value[ch]);
        }
        double g = 1.0;
        // Between 1 and 1.3 times the edge, a smoothstep fades the cut-out from full strength to
        // zero. For example, t = 0.5 gives g = 0.5.
        if (rho > 1.0) {
          const double t = (1.3 - rho) / 0.30000000000000004;
          g = (3.0 - 2.0 * t) * t * t;
        }
        const Rgb& p = far_field.pixels[(y0 + r) * far_field.width + x0 + col];
        Rgb& out = light.pixels[r * bw + col];
        for (int ch = 0; ch < 3; ++ch) {
          const auto background = static_cast<float>(sum[ch] / sum_w);
          const float diff = p[ch] - background;
          // Only light above the fill is lifted. Pixels at or below it stay in the far field
          // untouched.
          out[ch] = diff > 0.0F ? static_cast<float>(static_cast<double>(diff) * g) : 0.0F;
        }
      }
    }
  });
  // The subtraction runs after the parallel pass, so no background estimate ever sees a pixel that
  // has already been lifted.
  for (std::uint64_t r = 0; r < bh; ++r) {
    for (std::uint64_t col = 0; col < bw; ++col) {
      Rgb& p = far_field.pixels[(y0 + r) * far_field.width + x0 + col];
      const Rgb& g = light.pixels[r * bw + col];
      for (int ch = 0; ch < 3; ++ch) p[ch] -= g[ch];
    }
  }
  scene::Sprite sprite;
  sprite.light = std::move(light);
  sprite.left = x0;
  sprite.top = y0;
  sprite.x = e.x;
  sprite.y = e.y;
  sprite.distance = kGalaxyDistance;
  sprite.keep_distance = true;
  return sprite;
}

}  // namespace quorb_parallax::lift
