// One pixel of a layer's row, written once for every version of the row kernel: each level's
// translation unit includes this file, whose functions have internal linkage there, so every
// copy keeps its own instruction set and all give the same bits (no fused multiply-add).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "quorb_parallax/render/internal/plane_row.hpp"

namespace {

using quorb_parallax::LightImage;
using quorb_parallax::Rgb;
using quorb_parallax::render::Absorber;
using quorb_parallax::render::PlaneMap;
using quorb_parallax::render::Shade;
using quorb_parallax::render::Vec2;
using quorb_parallax::render::internal::PlaneRowInput;

inline float quotient(float a, float b) {
  const float q = std::min(a / b, 1.5F);
  return std::isnan(q) ? 1.5F : q;
}

inline Vec2 apply(const PlaneMap& m, double x, double y) {
  return {m.origin.x + x * m.du.x + y * m.dv.x, m.origin.y + x * m.du.y + y * m.dv.y};
}

// Level coordinate of a layer-local coordinate: clamped to the level where it lies within half
// a level pixel of it.
inline float level_coord(float l, float scale, std::uint64_t size) {
  const float u = (l - (scale - 1.0F) / 2.0F) / scale;
  const float last = size == 0 ? 0.0F : static_cast<float>(size - 1);
  if (u >= -0.5F && u <= static_cast<float>(size) - 0.5F) return std::clamp(u, 0.0F, last);
  return u;
}

// The layer's light at layer-local point (lx, ly), blended between its levels.
inline Rgb blended_light(const PlaneRowInput& in, float lx, float ly) {
  const LightImage& fine = *in.blend->fine;
  Rgb c = fine.sample(level_coord(lx, in.blend->fine_scale, fine.width),
                      level_coord(ly, in.blend->fine_scale, fine.height));
  if (in.blend->coarse != nullptr) {
    const LightImage& coarse = *in.blend->coarse;
    const Rgb cc = coarse.sample(level_coord(lx, in.blend->coarse_scale, coarse.width),
                                 level_coord(ly, in.blend->coarse_scale, coarse.height));
    for (int k = 0; k < 3; ++k) c[k] = c[k] + (cc[k] - c[k]) * in.blend->weight;
  }
  return c;
}

// Whether every pixel's factor is the opacity alone.
inline bool plain_factor(const PlaneRowInput& in) {
  return (in.dust == nullptr || in.dust_map == nullptr) && in.shades.empty();
}

// The dust and shade factor of frame pixel (fx, fy), whose source point is `src`.
inline Rgb pixel_factor(const PlaneRowInput& in, double fx, double fy, Vec2 src) {
  float base = in.opacity;
  if (in.dust != nullptr && in.dust_map != nullptr) {
    const Vec2 d = apply(*in.dust_map, fx, fy);
    base = in.opacity * quotient(in.dust->at(d.x, d.y), in.dust->at(src.x, src.y));
  }
  Rgb m{base, base, base};
  for (const Shade& s : in.shades) {
    const Absorber& a = s.absorber;
    Rgb now{1.0F, 1.0F, 1.0F};
    if (a.active) {
      const Vec2 at = apply(a.map, fx, fy);
      const Rgb t = a.transmission->at(at.x, at.y);
      for (int k = 0; k < 3; ++k) now[k] = 1.0F - a.fade * (1.0F - t[k]);
    }
    if (s.dims_only) {
      for (int k = 0; k < 3; ++k) m[k] = m[k] * now[k];
    } else {
      const Rgb own = a.transmission->at(src.x, src.y);
      for (int k = 0; k < 3; ++k) m[k] = m[k] * quotient(now[k], own[k]);
    }
  }
  return m;
}

// Adds the layer's light to canvas pixel (x, y).
inline void plane_pixel(Rgb& px, std::uint64_t x, std::uint64_t y, const PlaneRowInput& in) {
  const auto fx = static_cast<double>(x);
  const auto fy = static_cast<double>(y);
  const Vec2 src = apply(*in.map, fx, fy);
  const auto lx = static_cast<float>(src.x - static_cast<double>(in.box_x));
  const auto ly = static_cast<float>(src.y - static_cast<double>(in.box_y));
  const Rgb c = blended_light(in, lx, ly);
  const Rgb m = pixel_factor(in, fx, fy, src);
  for (int k = 0; k < 3; ++k) px[k] += c[k] * m[k];
}

}  // namespace
