// The band kernel of the sprite pass, compiled once per processor level: each level's
// translation unit includes this file inside its own namespace, so every copy has internal
// linkage and its own instruction set, and all give the same bits (no fused multiply-add).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_parallax/render/sprites.hpp"

namespace {

using quorb_parallax::LightImage;
using quorb_parallax::Rgb;
using quorb_parallax::render::SpritePlacement;

// Bilinear sample, pixel centres at whole numbers, neighbours outside counting as zero.
inline Rgb bilinear(const LightImage& img, float x, float y) {
  // Bilinear weights from the fractions of x and y; e.g. x = 2.25, y = 0.5 gives x0 = 2, y0 = 0
  // and weights 0.375, 0.125, 0.375, 0.125 for (2,0), (3,0), (2,1), (3,1).
  const float x0f = std::floor(x);
  const float y0f = std::floor(y);
  // The saturating cast keeps huge or infinite floors inside int64 range, so the bounds test below
  // rejects them rather than overflowing.
  const auto x0 = quorb_base::saturating_cast<std::int64_t>(x0f);
  const auto y0 = quorb_base::saturating_cast<std::int64_t>(y0f);
  const float fx = x - x0f;
  const float fy = y - y0f;
  const float w[4] = {(1.0F - fx) * (1.0F - fy), fx * (1.0F - fy), (1.0F - fx) * fy, fx * fy};
  const std::int64_t px[4] = {x0, x0 + 1, x0, x0 + 1};
  const std::int64_t py[4] = {y0, y0, y0 + 1, y0 + 1};
  const auto iw = static_cast<std::int64_t>(img.width);
  const auto ih = static_cast<std::int64_t>(img.height);
  Rgb out{0.0F, 0.0F, 0.0F};
  for (int k = 0; k < 4; ++k) {
    // A neighbour outside the image adds nothing, so light fades to zero over the last half pixel
    // at each edge.
    if (px[k] < 0 || py[k] < 0 || px[k] >= iw || py[k] >= ih) continue;
    const Rgb& p = img.pixels[static_cast<std::size_t>(py[k] * iw + px[k])];
    out[0] += p[0] * w[k];
    out[1] += p[1] * w[k];
    out[2] += p[2] * w[k];
  }
  return out;
}

// Bounds of the pixel span, never below column or row 0.
inline std::int64_t floor_at_0(double v) {
  return std::max<std::int64_t>(quorb_base::saturating_cast<std::int64_t>(std::floor(v)), 0);
}
inline std::int64_t ceil_at_0(double v) {
  return std::max<std::int64_t>(quorb_base::saturating_cast<std::int64_t>(std::ceil(v)), 0);
}

// Used for scales of at least 1: each canvas pixel in the placement's box and in the band is
// mapped back into sprite pixel coordinates and sampled bilinearly, then added times the
// brightness.
inline void sample_sprite(std::span<Rgb> band, std::uint64_t width, std::uint64_t first_row,
                          std::uint64_t rows, const SpritePlacement& p) {
  const auto w = static_cast<std::int64_t>(width);
  const auto first = static_cast<std::int64_t>(first_row);
  // Rows are clipped to both the band [first, first + rows) and the placement's vertical extent,
  // and columns to [0, width).
  const std::int64_t r0 = std::max(first, floor_at_0(p.y_lo));
  const std::int64_t r1 = std::min(first + static_cast<std::int64_t>(rows), ceil_at_0(p.y_hi));
  const std::int64_t c0 = floor_at_0(p.x_lo);
  const std::int64_t c1 = std::min(w, ceil_at_0(p.x_hi));
  if (r0 >= r1 || c0 >= c1) return;
  const quorb_parallax::scene::Sprite& s = *p.sprite;
  // (ox, oy) is the anchor (s.x, s.y) in image coordinates, which is where the canvas point (p.x,
  // p.y) lands.
  const double ox = s.x - static_cast<double>(s.left);
  const double oy = s.y - static_cast<double>(s.top);
  for (std::int64_t r = r0; r < r1; ++r) {
    Rgb* row = band.data() + static_cast<std::size_t>((r - first) * w);
    const double dy = static_cast<double>(r) - p.y;
    for (std::int64_t c = c0; c < c1; ++c) {
      const double dx = static_cast<double>(c) - p.x;
      // The transpose of the rotation splat_sprite applies, divided by the scale, which maps
      // canvas offsets back to sprite offsets.
      const double u = (p.cos * dx - p.sin * dy) / p.scale + ox;
      const double v = (p.sin * dx + p.cos * dy) / p.scale + oy;
      const Rgb light = bilinear(s.light, static_cast<float>(u), static_cast<float>(v));
      Rgb& px = row[c];
      px[0] += light[0] * p.brightness;
      px[1] += light[1] * p.brightness;
      px[2] += light[2] * p.brightness;
    }
  }
}

// Used below scale 1: picks the reduced copy at level floor(log2(1 / scale)), capped at the number
// of copies. Each of its pixels becomes a square of side scale * 2^level, which is spread over up
// to 2 x 2 canvas pixels by overlap area. E.g. scale 0.3 gives level 1, n = 2 and side 0.6.
inline void splat_sprite(std::span<Rgb> band, std::uint64_t width, std::uint64_t first_row,
                         std::uint64_t rows, const SpritePlacement& p) {
  const quorb_parallax::scene::Sprite& s = *p.sprite;
  int level = quorb_base::saturating_cast<int>(std::floor(std::log2(1.0 / p.scale)));
  const LightImage* img = &s.light;
  if (level > 0) {
    const auto& copies = s.level();
    if (copies.empty()) {
      level = 0;
    } else {
      level = std::min(level, static_cast<int>(copies.size()));
      img = &copies[static_cast<std::size_t>(level - 1)];
    }
  }
  if (level < 0) level = 0;
  const double n = std::ldexp(1.0, level);
  const double side = p.scale * n;
  // Level pixel i is centred at source column left + i n + (n - 1) / 2; these offsets put that
  // centre relative to the anchor, in canvas units.
  const double ox = (static_cast<double>(s.left) + (n - 1.0) / 2.0 - s.x) * p.scale;
  const double oy = (static_cast<double>(s.top) + (n - 1.0) / 2.0 - s.y) * p.scale;
  const auto first = static_cast<double>(first_row);
  const auto last = first + static_cast<double>(rows);
  const auto w = static_cast<std::int64_t>(width);
  const auto band_first = static_cast<std::int64_t>(first_row);
  const auto band_end = band_first + static_cast<std::int64_t>(rows);
  for (std::uint64_t j = 0; j < img->height; ++j) {
    const double ry = oy + static_cast<double>(j) * side;
    for (std::uint64_t i = 0; i < img->width; ++i) {
      const double rx = ox + static_cast<double>(i) * side;
      const double fy = p.y - p.sin * rx + p.cos * ry;
      // Only centres whose square can reach the band's rows pass; the negated test also drops a
      // not-a-number.
      if (!(fy >= first - 1.0 && fy <= last)) continue;
      const Rgb& colour = img->pixels[j * img->width + i];
      // Black pixels would add nothing.
      if (colour[0] == 0.0F && colour[1] == 0.0F && colour[2] == 0.0F) continue;
      const double fx = p.x + p.cos * rx + p.sin * ry;
      const double x0 = fx - side / 2.0;
      // Canvas column ixf covers [ixf - 0.5, ixf + 0.5) and holds the square's left edge x0. wx
      // splits the side between it and the next column. E.g. fx = 3.4 with side 0.6 gives x0 =
      // 3.1, ixf = 3 and wx = {0.4, 0.2}.
      const double ixf = std::floor(x0 + 0.5);
      const double bx = ixf + 0.5;
      const double wx[2] = {std::min(x0 + side, bx) - x0, std::max(0.0, x0 + side - bx)};
      const double y0 = fy - side / 2.0;
      const double iyf = std::floor(y0 + 0.5);
      const double by = iyf + 0.5;
      const double wy[2] = {std::min(y0 + side, by) - y0, std::max(0.0, y0 + side - by)};
      const auto ix = quorb_base::saturating_cast<std::int64_t>(ixf);
      const auto iy = quorb_base::saturating_cast<std::int64_t>(iyf);
      for (int b = 0; b < 2; ++b) {
        const std::int64_t yy = iy + b;
        if (wy[b] == 0.0 || yy < band_first || yy >= band_end) continue;
        Rgb* row = band.data() + static_cast<std::size_t>((yy - band_first) * w);
        for (int a = 0; a < 2; ++a) {
          const std::int64_t xx = ix + a;
          if (xx < 0 || xx >= w) continue;
          // Overlap area times brightness; the two shares sum to side squared.
          const auto k = static_cast<float>(wy[b] * wx[a]) * p.brightness;
          row[xx][0] += colour[0] * k;
          row[xx][1] += colour[1] * k;
          row[xx][2] += colour[2] * k;
        }
      }
    }
  }
}

// Adds each listed placement to the band in list order. rows is band.size() / width, so the band
// holds whole rows of a nonzero width.
inline void draw_band_body(std::span<Rgb> band, std::uint64_t width, std::uint64_t first_row,
                           std::span<const SpritePlacement> placements,
                           std::span<const std::uint32_t> list) {
  const std::uint64_t rows = band.size() / width;
  const auto first = static_cast<double>(first_row);
  for (const std::uint32_t k : list) {
    const SpritePlacement& p = placements[k];
    // Skips placements whose [y_lo, y_hi] misses rows [first, first + rows).
    if (!(p.y_hi >= first && first + static_cast<double>(rows) > p.y_lo)) continue;
    if (p.scale >= 1.0) {
      sample_sprite(band, width, first_row, rows, p);
    } else {
      splat_sprite(band, width, first_row, rows, p);
    }
  }
}

}  // namespace
