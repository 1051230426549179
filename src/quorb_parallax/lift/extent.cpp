// Ring medians and re-centring of catalogued ellipses.
#include "quorb_parallax/lift/extent.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_parallax::lift {
namespace {

// Does no bounds check: each caller passes only coordinates it has already kept inside the image.
float brightness(const LightImage& image, std::int64_t x, std::int64_t y) noexcept {
  const Rgb& p =
      image.pixels[static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)];
  return p[0] + p[1] + p[2];
}

}  // namespace

// The offset is rotated into the ellipse's axes, with u along the major axis and v across it, each
// divided by its half-axis. For half-axes 4 and 2 at angle 0, the points (x+4, y) and (x, y+2)
// both give 1. Clamping the half-axes to 1 avoids dividing by zero or by a tiny axis.
double Extent::radius_of(double px, double py) const noexcept {
  const double a = std::max(semi_major, 1.0);
  const double b = std::max(semi_minor, 1.0);
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  const double dx = px - x;
  const double dy = py - y;
  const double u = (dx * c + dy * s) / a;
  const double v = (dy * c - dx * s) / b;
  return std::sqrt(u * u + v * v);
}

// The sample count is floor(2π·a·factor), clamped to 16–2048. For example, a = 3 and factor 2 give
// floor(37.7) = 37 points. Each point lies on the ellipse scaled by `factor` and rotated by the
// angle, and it is read at the nearest pixel.
std::optional<float> ring_median(const LightImage& image, const Extent& e, double factor) {
  const double a = std::max(e.semi_major, 1.0);
  const double b = std::max(e.semi_minor, 1.0);
  const auto raw =
      quorb_base::saturating_cast<std::int64_t>(std::floor(a * factor * 2.0 * std::numbers::pi));
  const std::int64_t n = std::clamp<std::int64_t>(raw, 16, 2048);
  const double c = std::cos(e.angle);
  const double s = std::sin(e.angle);
  const double max_x = static_cast<double>(image.width) - 1.0;
  const double max_y = static_cast<double>(image.height) - 1.0;
  std::vector<float> kept;
  kept.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const double theta = static_cast<double>(i) / static_cast<double>(n) * 2.0 * std::numbers::pi;
    const double ct = std::cos(theta);
    const double st = std::sin(theta);
    const double px = e.x + factor * a * ct * c - factor * b * st * s;
    const double py = e.y + factor * a * ct * s + factor * b * st * c;
    // The negated test also drops NaN coordinates.
    if (!(px >= 0.0 && px <= max_x && py >= 0.0 && py <= max_y)) continue;
    kept.push_back(brightness(image, quorb_base::saturating_cast<std::int64_t>(std::round(px)),
                              quorb_base::saturating_cast<std::int64_t>(std::round(py))));
  }
  // The division is integer division: with 37 points, at least 12 must fall inside the image.
  if (static_cast<std::int64_t>(kept.size()) < n / 3) return std::nullopt;
  return quorb_stats::upper_median_in_place(kept);
}

// The runaway limit is measured from the given centre, not the current one, so drift summed over
// all passes still stays within 1.5 half-axes.
std::optional<Extent> recentred(const LightImage& image, const Extent& extent) {
  const double limit = 1.5 * std::max({extent.semi_major, extent.semi_minor, 1.0});
  const auto width = static_cast<std::int64_t>(image.width);
  const auto height = static_cast<std::int64_t>(image.height);
  Extent current = extent;
  for (int pass = 0; pass < 4; ++pass) {
    // The sky level is re-measured on a ring three times the current ellipse, so it keeps clear of
    // the light being centred.
    const std::optional<float> bg = ring_median(image, current, 3.0);
    if (!bg) return current;
    const std::int64_t x0 = std::max<std::int64_t>(
        0, quorb_base::saturating_cast<std::int64_t>(std::floor(current.x - limit)));
    const std::int64_t x1 = std::min<std::int64_t>(
        width - 1, quorb_base::saturating_cast<std::int64_t>(std::ceil(current.x + limit)));
    const std::int64_t y0 = std::max<std::int64_t>(
        0, quorb_base::saturating_cast<std::int64_t>(std::floor(current.y - limit)));
    const std::int64_t y1 = std::min<std::int64_t>(
        height - 1, quorb_base::saturating_cast<std::int64_t>(std::ceil(current.y + limit)));
    // Only rows are checked here. An empty column range leaves the sum at 0, and the check below
    // then keeps the current centre.
    if (y0 > y1) return current;
    double sum = 0.0;
    double sum_x = 0.0;
    double sum_y = 0.0;
    for (std::int64_t py = y0; py <= y1; ++py) {
      for (std::int64_t px = x0; px <= x1; ++px) {
        const auto fx = static_cast<double>(px);
        const auto fy = static_cast<double>(py);
        if (current.radius_of(fx, fy) > 1.5) continue;
        // Pixels at or below the sky level weigh nothing, so dark pixels cannot pull the centre
        // away.
        const double w = std::max(0.0F, brightness(image, px, py) - *bg);
        sum += w;
        sum_x += w * fx;
        sum_y += w * fy;
      }
    }
    if (!(sum > 0.0)) return current;
    const double nx = sum_x / sum;
    const double ny = sum_y / sum;
    if (std::hypot(nx - extent.x, ny - extent.y) > limit) return std::nullopt;
    const double moved = std::hypot(nx - current.x, ny - current.y);
    current.x = nx;
    current.y = ny;
    // Only x and y ever change; the half-axes and angle stay as given.
    if (moved < 0.5) return current;
  }
  return current;
}

}  // namespace quorb_parallax::lift
