// Region builders: outlines, light profiles, ellipses and caller masks, all trimmed to the
// weights they hold.
#include "quorb_parallax/plane/region.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "quorb_base/pool.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb_parallax::plane {
namespace {

/// A picture bound from a 64-bit float: negative and NaN become 0, the rest is capped at `limit`.
std::uint64_t bound(double value, std::uint64_t limit) noexcept {
  if (!(value > 0.0)) return 0;
  // Values at or past the limit are capped before the cast, because converting an out-of-range
  // double to an integer is undefined.
  if (value >= static_cast<double>(limit)) return limit;
  return static_cast<std::uint64_t>(value);
}

/// The elliptical radius of (dx, dy) around an extent, half-axes raised to 1.
double elliptical(const lift::Extent& e, double dx, double dy) noexcept {
  // Rotates the offset into the extent's axes and scales each part by its half-axis, so the result
  // is 1 on the ellipse. With semi-major 10, semi-minor 5 and angle 0, an offset of (10, 0) or (0,
  // 5) gives 1.
  const double c = std::cos(e.angle);
  const double s = std::sin(e.angle);
  const double u = (c * dx + s * dy) / std::max(e.semi_major, 1.0);
  const double v = (c * dy - s * dx) / std::max(e.semi_minor, 1.0);
  return std::hypot(u, v);
}

}  // namespace

// Returns zero outside the box. The subtractions come after the lower-bound checks, so they never
// wrap.
float Region::at(std::uint64_t x, std::uint64_t y) const noexcept {
  if (x < x0 || y < y0 || x - x0 >= width || y - y0 >= height) return 0.0F;
  return mask[(y - y0) * width + (x - x0)];
}

double Region::weight_sum() const noexcept {
  double sum = -0.0;
  for (const float v : mask) sum += static_cast<double>(v);
  return sum;
}

// Shrinks the box to the positive weights plus a 2-pixel border, clamped to 0 and to the image
// size. It copies through at(), so border pixels beyond the old box read 0. Positive columns 3 to
// 7 of a box at x0 = 10 give columns 11 to 19, width 9. There is no region when the mask is empty
// or holds no positive weight.
std::optional<Region> Region::trimmed(Region region, std::uint64_t width, std::uint64_t height) {
  if (region.mask.empty() || region.width == 0) return std::nullopt;
  std::uint64_t cmin = std::numeric_limits<std::uint64_t>::max(), cmax = 0;
  std::uint64_t rmin = std::numeric_limits<std::uint64_t>::max(), rmax = 0;
  bool any = false;
  for (std::uint64_t r = 0; r < region.height; ++r) {
    for (std::uint64_t c = 0; c < region.width; ++c) {
      if (region.mask[r * region.width + c] > 0.0F) {
        any = true;
        cmin = std::min(cmin, c);
        cmax = std::max(cmax, c);
        rmin = std::min(rmin, r);
        rmax = std::max(rmax, r);
      }
    }
  }
  if (!any) return std::nullopt;
  const std::uint64_t nx0 = region.x0 + cmin >= 2 ? region.x0 + cmin - 2 : 0;
  const std::uint64_t ny0 = region.y0 + rmin >= 2 ? region.y0 + rmin - 2 : 0;
  const std::uint64_t nx1 = std::min(width, region.x0 + cmax + 3);
  const std::uint64_t ny1 = std::min(height, region.y0 + rmax + 3);
  Region out;
  out.x0 = nx0;
  out.y0 = ny0;
  out.width = nx1 > nx0 ? nx1 - nx0 : 0;
  out.height = ny1 > ny0 ? ny1 - ny0 : 0;
  out.mask.assign(out.width * out.height, 0.0F);
  for (std::uint64_t r = 0; r < out.height; ++r) {
    for (std::uint64_t c = 0; c < out.width; ++c) {
      out.mask[r * out.width + c] = region.at(nx0 + c, ny0 + r);
    }
  }
  return out;
}

// Blurs in place with three rounds of a horizontal then a vertical box filter of the given radius.
// Three repeated box passes approach a Gaussian.
void box_blur(std::vector<float>& mask, std::uint64_t width, std::uint64_t height,
              std::uint64_t radius) {
  if (width == 0 || height == 0) return;
  // A running-sum window over [i − radius, i + radius], clipped to the line and divided by the
  // count inside, so edge pixels average fewer samples: radius 2 at i = 0 averages 3 values. The
  // sum is seeded with the first radius values, and each step adds the entering value and removes
  // the leaving one.
  const auto pass = [radius](std::span<const float> line, auto&& put) {
    const std::uint64_t n = line.size();
    double sum = 0.0;
    for (std::uint64_t i = 0; i < std::min(radius, n); ++i) sum += static_cast<double>(line[i]);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i + radius < n) sum += static_cast<double>(line[i + radius]);
      if (i > radius) sum -= static_cast<double>(line[i - radius - 1]);
      const std::uint64_t hi = std::min(i + radius, n - 1);
      const std::uint64_t lo = i >= radius ? i - radius : 0;
      put(i, static_cast<float>(sum / static_cast<double>(hi - lo + 1)));
    }
  };
  std::vector<float> column(height);
  for (int repeat = 0; repeat < 3; ++repeat) {
    quorb_base::pool::parallel_for(0, height, 16, [&](std::size_t lo, std::size_t hi) {
      // Each row is copied before filtering, because pass reads later samples after put has
      // overwritten earlier ones. Each chunk has its own copy buffer.
      std::vector<float> copy(width);
      for (std::size_t r = lo; r < hi; ++r) {
        float* row = mask.data() + r * width;
        std::copy(row, row + width, copy.begin());
        pass(copy, [row](std::uint64_t i, float v) { row[i] = v; });
      }
    });
    // Columns run on one thread because they share the column buffer.
    for (std::uint64_t c = 0; c < width; ++c) {
      for (std::uint64_t r = 0; r < height; ++r) column[r] = mask[r * width + c];
      pass(column, [&](std::uint64_t i, float v) { mask[i * width + c] = v; });
    }
  }
}

// Fills the rings even-odd by scanlines, then softens the edge with the box blur and trims.
// Coordinates are image pixels, and each ring is closed implicitly.
std::optional<Region> Region::from_outlines(
    std::span<const std::vector<std::pair<double, double>>> rings, std::uint64_t width,
    std::uint64_t height) {
  double xmin = std::numeric_limits<double>::infinity(), xmax = -xmin;
  double ymin = xmin, ymax = -xmin;
  for (const auto& ring : rings) {
    for (const auto& [x, y] : ring) {
      // NaN coordinates are left out of the bounds. With no finite point the bounds stay infinite
      // and there is no region.
      if (!std::isnan(x)) {
        xmin = std::min(xmin, x);
        xmax = std::max(xmax, x);
      }
      if (!std::isnan(y)) {
        ymin = std::min(ymin, y);
        ymax = std::max(ymax, y);
      }
    }
  }
  if (!std::isfinite(xmin) || !std::isfinite(xmax) || !std::isfinite(ymin) ||
      !std::isfinite(ymax)) {
    return std::nullopt;
  }
  // Edge softness scales with the outline's larger span, at least 3 pixels. A 300-pixel outline
  // gets 10, a margin of 22 and a blur radius of 5. Three box passes reach 3 × radius, at most 1.5
  // × soft + 1.5, which stays inside the margin of 2 × soft + 2.
  const double soft = std::max(std::max(xmax - xmin, ymax - ymin) / 30.0, 3.0);
  const double margin = 2.0 * soft + 2.0;
  const std::uint64_t x0 = bound(std::floor(xmin - margin), width);
  const std::uint64_t x1 = bound(std::ceil(xmax + margin) + 1.0, width);
  const std::uint64_t y0 = bound(std::floor(ymin - margin), height);
  const std::uint64_t y1 = bound(std::ceil(ymax + margin) + 1.0, height);
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  const std::uint64_t bw = x1 - x0, bh = y1 - y0;
  std::vector<float> mask(bw * bh, 0.0F);
  quorb_base::pool::parallel_for(0, bh, 8, [&](std::size_t lo, std::size_t hi) {
    std::vector<double> crossings;
    for (std::size_t r = lo; r < hi; ++r) {
      const double y = static_cast<double>(y0 + r);
      crossings.clear();
      for (const auto& ring : rings) {
        for (std::size_t i = 0; i < ring.size(); ++i) {
          const auto& a = ring[i];
          // The modulo closes each ring from its last vertex back to its first.
          const auto& b = ring[(i + 1) % ring.size()];
          // The half-open test counts a vertex shared by two edges once and skips horizontal
          // edges. This also keeps the division from having a zero denominator.
          if ((a.second <= y) != (b.second <= y)) {
            crossings.push_back(a.first +
                                (b.first - a.first) * (y - a.second) / (b.second - a.second));
          }
        }
      }
      std::sort(crossings.begin(), crossings.end(), quorb_base::total_less<double>);
      // Crossings pair off as inside spans. Column c is set when its x lies in [first, second) of
      // a pair, so areas covered by two rings cancel as holes. An odd last crossing is ignored.
      for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
        const double xs = static_cast<double>(x0);
        const std::uint64_t from = bound(std::ceil(crossings[k] - xs), bw);
        const std::uint64_t to = bound(std::ceil(crossings[k + 1] - xs), bw);
        for (std::uint64_t c = from; c < to; ++c) mask[r * bw + c] = 1.0F;
      }
    }
  });
  const auto radius = static_cast<std::uint64_t>(std::max(std::round(soft / 2.0), 1.0));
  box_blur(mask, bw, bh, radius);
  return trimmed(Region{std::move(mask), x0, y0, bw, bh}, width, height);
}

// Reads the feature's radial profile from 12 ring medians at scales 0.25 to 3.0 of the extent. It
// picks the scale k where the profile has flattened out, then masks the ellipse scaled by k with a
// smooth edge out to 1.3k.
std::optional<Region> Region::from_profile(const LightImage& image, const lift::Extent& extent,
                                           float sign) {
  constexpr int kRings = 12;
  std::array<std::optional<float>, kRings> v;
  for (int i = 0; i < kRings; ++i) {
    const auto m = lift::ring_median(image, extent, 0.25 * (i + 1));
    // Multiplying by sign lets a negative sign read a dip as a peak.
    if (m) v[static_cast<std::size_t>(i)] = *m * sign;
  }
  if (!v[0]) return std::nullopt;
  // The floor level is the lowest median from scale 1.0 outward. The centre must exceed it by at
  // least 0.02, or there is no region.
  float outer = std::numeric_limits<float>::infinity();
  for (int i = 3; i < kRings; ++i) {
    const auto& vi = v[static_cast<std::size_t>(i)];
    if (vi && !std::isnan(*vi)) outer = std::min(outer, *vi);
  }
  if (!std::isfinite(outer)) return std::nullopt;
  const float contrast = *v[0] - outer;
  if (contrast < 0.02F) return std::nullopt;
  // k is the first scale from 1.0 outward whose ring is missing, has fallen within 10 % of the
  // contrast above the floor, or sits below half the contrast and drops less than 2 % of it to the
  // next ring; 3.0 if none. With contrast 1, floor 0 and rings of 0.6, 0.3 and 0.29 at scales 1.0,
  // 1.25 and 1.5, k is 1.25.
  double k = 3.0;
  for (int i = 3; i < kRings; ++i) {
    const auto& vi = v[static_cast<std::size_t>(i)];
    const double ki = 0.25 * (i + 1);
    if (!vi) {
      k = ki;
      break;
    }
    if (*vi - outer <= 0.1F * contrast) {
      k = ki;
      break;
    }
    if (i + 1 < kRings && *vi - outer <= 0.5F * contrast) {
      const auto& next = v[static_cast<std::size_t>(i + 1)];
      if (next && *vi - *next <= 0.02F * contrast) {
        k = ki;
        break;
      }
    }
  }
  // The box half-size reaches the feather's outer edge at 1.3k; semi-major 20 with k = 1.25 gives
  // 32.5.
  const double half = std::max(std::fmax(extent.semi_major, extent.semi_minor), 1.0) * k * 1.3;
  const std::uint64_t w = image.width, h = image.height;
  // The left and top edges are capped only by the type range; the x0 ≥ x1 test then catches a box
  // lying wholly off the image.
  const std::uint64_t x0 =
      bound(std::floor(extent.x - half), std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t x1 = bound(std::ceil(extent.x + half) + 1.0, w);
  const std::uint64_t y0 =
      bound(std::floor(extent.y - half), std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t y1 = bound(std::ceil(extent.y + half) + 1.0, h);
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  const std::uint64_t bw = x1 - x0, bh = y1 - y0;
  std::vector<float> mask(bw * bh, 0.0F);
  quorb_base::pool::parallel_for(0, bh, 8, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      for (std::uint64_t c = 0; c < bw; ++c) {
        const double rho = elliptical(extent, static_cast<double>(x0 + c) - extent.x,
                                      static_cast<double>(y0 + r) - extent.y) /
                           k;
        double weight = 0.0;
        // Full weight inside the scaled ellipse, falling by a smoothstep to 0 at rho 1.3; rho 1.15
        // gives s = 0.5 and weight 0.5.
        if (rho <= 1.0) {
          weight = 1.0;
        } else if (rho < 1.3) {
          const double s = (1.3 - rho) / 0.30000000000000004;
          weight = s * s * (3.0 - 2.0 * s);
        }
        mask[r * bw + c] = static_cast<float>(weight);
      }
    }
  });
  return trimmed(Region{std::move(mask), x0, y0, bw, bh}, w, h);
}

// Recentres the extent first. There is no region when that fails; otherwise it builds a bright
// profile.
std::optional<Region> Region::from_extent(const LightImage& image, const lift::Extent& extent) {
  const auto centred = lift::recentred(image, extent);
  if (!centred) return std::nullopt;
  return from_profile(image, *centred, 1.0F);
}

// Resamples a caller mask of any resolution onto the image. Its aspect must match the image's
// within 1 %, so a 1000×500 mask suits a 4000×2000 image. An empty value list or no positive value
// gives no region rather than an error.
std::expected<std::optional<Region>, std::string> Region::from_mask(const PlaneMask& mask,
                                                                    std::uint64_t width,
                                                                    std::uint64_t height) {
  if (width == 0 || height == 0) return std::unexpected(std::string("the image is empty"));
  const auto mw = mask.width, mh = mask.height;
  const double ratio = (static_cast<double>(mw) / static_cast<double>(mh)) /
                       (static_cast<double>(width) / static_cast<double>(height));
  // The negated test also rejects a NaN ratio.
  if (!(std::abs(ratio - 1.0) <= 0.01)) {
    return std::unexpected("the plane mask is " + std::to_string(mw) + "\u00d7" +
                           std::to_string(mh) + ", not the shape of the " + std::to_string(width) +
                           "\u00d7" + std::to_string(height) + " image");
  }
  if (mask.values.empty() || mw == 0 || mh == 0) return std::optional<Region>{};
  std::uint64_t cmin = std::numeric_limits<std::uint64_t>::max(), cmax = 0;
  std::uint64_t rmin = cmin, rmax = 0;
  bool any = false;
  for (std::uint64_t r = 0; r < mh; ++r) {
    for (std::uint64_t c = 0; c < mw; ++c) {
      if (mask.values[r * mw + c] > 0.0F) {
        any = true;
        cmin = std::min(cmin, c);
        cmax = std::max(cmax, c);
        rmin = std::min(rmin, r);
        rmax = std::max(rmax, r);
      }
    }
  }
  if (!any) return std::optional<Region>{};
  // Mask pixels per image pixel. The box covers the positive mask cells with one mask cell and one
  // image pixel to spare on each side: with sx = 0.25, cmin 100 and cmax 200 give columns 395 up
  // to 809, the end capped at the width.
  const double sx = static_cast<double>(mw) / static_cast<double>(width);
  const double sy = static_cast<double>(mh) / static_cast<double>(height);
  const auto big = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t x0 = bound(std::floor((static_cast<double>(cmin) - 1.0) / sx) - 1.0, big);
  const std::uint64_t x1 = bound(std::ceil((static_cast<double>(cmax) + 2.0) / sx) + 1.0, width);
  const std::uint64_t y0 = bound(std::floor((static_cast<double>(rmin) - 1.0) / sy) - 1.0, big);
  const std::uint64_t y1 = bound(std::ceil((static_cast<double>(rmax) + 2.0) / sy) + 1.0, height);
  if (x0 >= x1 || y0 >= y1) return std::optional<Region>{};
  const std::uint64_t bw = x1 - x0, bh = y1 - y0;
  std::vector<float> out(bw * bh, 0.0F);
  quorb_base::pool::parallel_for(0, bh, 8, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      // Image pixel centres map to mask coordinates as (y + 0.5) · sy − 0.5, clamped to the grid,
      // then interpolate bilinearly between the nearest cells. Row 400 at sy = 0.25 reads 99.875,
      // mixing rows 99 and 100 at 1/8 and 7/8.
      const double my = std::clamp((static_cast<double>(y0 + r) + 0.5) * sy - 0.5, 0.0,
                                   static_cast<double>(mh - 1));
      const auto r0 = static_cast<std::uint64_t>(my);
      // At the last row or column, the second neighbour repeats the first.
      const std::uint64_t r1 = std::min(r0 + 1, mh - 1);
      const auto fy = static_cast<float>(my - std::floor(my));
      for (std::uint64_t c = 0; c < bw; ++c) {
        const double mx = std::clamp((static_cast<double>(x0 + c) + 0.5) * sx - 0.5, 0.0,
                                     static_cast<double>(mw - 1));
        const auto c0 = static_cast<std::uint64_t>(mx);
        const std::uint64_t c1 = std::min(c0 + 1, mw - 1);
        const auto fx = static_cast<float>(mx - std::floor(mx));
        const float* v = mask.values.data();
        const float top = v[r0 * mw + c0] * (1.0F - fx) + v[r0 * mw + c1] * fx;
        const float bottom = v[r1 * mw + c0] * (1.0F - fx) + v[r1 * mw + c1] * fx;
        out[r * bw + c] = top * (1.0F - fy) + bottom * fy;
      }
    }
  });
  // trimmed also drops margin rows and columns left at zero.
  return trimmed(Region{std::move(out), x0, y0, bw, bh}, width, height);
}

}  // namespace quorb_parallax::plane
