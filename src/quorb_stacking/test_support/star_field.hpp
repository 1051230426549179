// Test fixture: a synthetic star field, the same stars in every frame shifted by (dx, dy) over a
// sky of 100 with unit Gaussian noise drawn from the frame's seed.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace quorb_stacking::test_support {

struct StarField {
  std::size_t width = 0;
  std::size_t height = 0;
  int stars = 60;           // the brightest 3000, each next one 25 fainter
  double gradient_x = 0.0;  // sky slope per column
  double gradient_y = 0.0;  // sky slope per row
};

/// One-channel samples of `field`, row 0 first.
inline std::vector<float> star_field_samples(const StarField& field, double dx, double dy,
                                             unsigned seed) {
  const std::size_t w = field.width, h = field.height;
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 1.0);
  std::uniform_real_distribution<double> ux(8, static_cast<double>(w) - 8),
      uy(8, static_cast<double>(h) - 8);
  std::mt19937 srng(3);
  std::vector<float> px(w * h);
  for (std::size_t i = 0; i < px.size(); ++i) {
    const double gradient = field.gradient_x * static_cast<double>(i % w) +
                            field.gradient_y * static_cast<double>(i / w);
    px[i] = static_cast<float>(100 + gradient + noise(rng));
  }
  for (int k = 0; k < field.stars; ++k) {
    const double sx = ux(srng) + dx, sy = uy(srng) + dy, flux = 3000.0 - 25 * k;
    for (int y = -6; y <= 6; ++y)
      for (int x = -6; x <= 6; ++x) {
        const int px_x = static_cast<int>(sx) + x, px_y = static_cast<int>(sy) + y;
        if (px_x < 0 || px_y < 0 || px_x >= static_cast<int>(w) || px_y >= static_cast<int>(h))
          continue;
        const double rx = px_x - sx, ry = px_y - sy;
        px[static_cast<std::size_t>(px_y) * w + static_cast<std::size_t>(px_x)] +=
            static_cast<float>(flux * std::exp(-(rx * rx + ry * ry) / 3.0));
      }
  }
  return px;
}

}  // namespace quorb_stacking::test_support
