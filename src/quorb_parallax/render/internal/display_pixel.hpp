// One pixel of the display conversion, written once for every version of the display row
// kernel: each level's translation unit includes this file, whose function has internal
// linkage there, and the lanes fall back to it where they cannot decide a byte.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_parallax/light.hpp"

namespace {

inline float clamp_light(float c) noexcept {
  return std::isnan(c) ? 0.0F : std::max(c, 0.0F);
}

// The three bytes of one linear-light pixel.
inline void display_pixel(const quorb_parallax::Rgb& p, std::uint8_t* out) noexcept {
  const float r = clamp_light(p[0]);
  const float g = clamp_light(p[1]);
  const float b = clamp_light(p[2]);
  const float m = std::max(std::max(r, g), b);
  if (m <= 0.0F) {
    out[0] = out[1] = out[2] = 0;
    return;
  }
  const float f = (1.0F - std::exp(-m)) / m;
  const float c[3] = {r, g, b};
  for (int k = 0; k < 3; ++k) {
    const float v = std::min(std::max(c[k] * f * 255.0F + 0.5F, 0.0F), 255.0F);
    out[k] = quorb_base::saturating_cast<std::uint8_t>(v);
  }
}

}  // namespace
