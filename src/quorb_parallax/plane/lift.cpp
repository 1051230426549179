// Plane lifting: the pull-push hole fill and the per-pixel split into plane light, dust
// transmission and what stays in the far field.
#include "quorb_parallax/plane/lift.hpp"

#include <algorithm>
#include <vector>

#include "quorb_base/pool.hpp"

namespace quorb_parallax::plane {
namespace {

// One pull-push level: a light image and the per-pixel confidence weight its values carry, 0 for
// unknown and 1 for fully known.
struct Level {
  LightImage light;
  std::vector<float> weight;
};

}  // namespace

// The pull phase halves the box level by level down to 1×1, averaging by weight. The push phase
// then walks back up, blending each pixel that is not fully known with the already-filled coarser
// level, so holes receive light from ever wider surroundings. Level 0 is seeded from `far` at the
// box offset, so `far` must cover the box and `weight` must hold box.width × box.height entries.
LightImage filled(const LightImage& far, const Box& box, std::span<const float> weight) {
  std::vector<Level> levels(1);
  Level& base = levels[0];
  base.light.width = box.width;
  base.light.height = box.height;
  base.light.pixels.resize(box.width * box.height);
  base.weight.resize(box.width * box.height);
  quorb_base::pool::parallel_for(0, box.height, 16, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      for (std::uint64_t c = 0; c < box.width; ++c) {
        const std::size_t i = r * box.width + c;
        base.light.pixels[i] = far.pixels[(box.y0 + r) * far.width + box.x0 + c];
        // Clamping keeps the pull-phase averages convex and the push blend within 0 to 1.
        base.weight[i] = std::clamp(weight[i], 0.0F, 1.0F);
      }
    }
  });
  while (levels.back().light.width > 1 || levels.back().light.height > 1) {
    // This reference is used only before the push_back at the bottom of the loop, which may
    // reallocate `levels`.
    const Level& fine = levels.back();
    const std::uint64_t fw = fine.light.width, fh = fine.light.height;
    Level next;
    // Rounds up so an odd edge keeps its last row or column: width 5 gives 3, and the last coarse
    // column draws on one fine column only, through the skip below.
    next.light.width = (fw + 1) / 2;
    next.light.height = (fh + 1) / 2;
    next.light.pixels.assign(next.light.width * next.light.height, Rgb{0, 0, 0});
    next.weight.assign(next.light.width * next.light.height, 0.0F);
    quorb_base::pool::parallel_for(0, next.light.height, 16, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t y = lo; y < hi; ++y) {
        for (std::uint64_t x = 0; x < next.light.width; ++x) {
          float s = 0.0F;
          Rgb sum{0, 0, 0};
          for (std::uint64_t dy = 0; dy < 2; ++dy) {
            for (std::uint64_t dx = 0; dx < 2; ++dx) {
              const std::uint64_t cx = 2 * x + dx, cy = 2 * y + dy;
              if (cx >= fw || cy >= fh) continue;
              const float w = fine.weight[cy * fw + cx];
              const Rgb& p = fine.light.pixels[cy * fw + cx];
              s += w;
              for (int k = 0; k < 3; ++k) sum[k] += w * p[k];
            }
          }
          const std::size_t i = y * next.light.width + x;
          // With zero total weight the pixel stays black at weight 0, to be filled by the push
          // from coarser levels.
          if (s > 0.0F) {
            for (int k = 0; k < 3; ++k) next.light.pixels[i][k] = sum[k] / s;
          }
          // The cap makes any 2×2 block with a combined weight of 1 or more count as fully known,
          // for example two half-weight pixels.
          next.weight[i] = std::min(s, 1.0F);
        }
      }
    });
    levels.push_back(std::move(next));
  }
  // Runs n from the second-coarsest level down to 0. Level n+1 has already been pushed, so the
  // coarse light sampled here is itself filled.
  for (std::size_t n = levels.size() - 1; n-- > 0;) {
    Level& level = levels[n];
    const LightImage& coarse = levels[n + 1].light;
    const auto last_x = static_cast<float>(coarse.width - 1);
    const auto last_y = static_cast<float>(coarse.height - 1);
    const std::uint64_t lw = level.light.width;
    quorb_base::pool::parallel_for(0, level.light.height, 16, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t y = lo; y < hi; ++y) {
        for (std::uint64_t x = 0; x < lw; ++x) {
          const std::size_t i = y * lw + x;
          const float w = level.weight[i];
          // Fully known pixels keep their own value.
          if (w >= 1.0F) continue;
          // Maps the fine pixel centre to coarse coordinates, (x + 0.5) / 2 − 0.5: fine x = 3
          // lands at 1.25. The clamp keeps the sample inside the coarse grid at the edges.
          const float sx = std::clamp((static_cast<float>(x) - 0.5F) * 0.5F, 0.0F, last_x);
          const float sy = std::clamp((static_cast<float>(y) - 0.5F) * 0.5F, 0.0F, last_y);
          const Rgb c = coarse.sample(sx, sy);
          Rgb& p = level.light.pixels[i];
          // A weight of 0.25 takes 75 % coarse light and 25 % own light.
          for (int k = 0; k < 3; ++k) p[k] = (1.0F - w) * c[k] + w * p[k];
        }
      }
    });
  }
  return std::move(levels[0].light);
}

scene::PlaneMask to_mask(const Region& region) {
  return {region.x0, region.y0, region.width, region.height, region.mask};
}

// Works on a local copy of each pixel and writes `far` only after deciding to keep the plane. A
// rejected region therefore leaves `far` untouched, and the parallel rows only read it.
std::optional<scene::Plane> lift_region(LightImage& far, const Region& region,
                                        const std::string& name, bool dark, double distance,
                                        std::span<const scene::Plane> planes) {
  // The dust of deeper planes dims this plane's lifted light at each pixel by the product of their
  // transmissions.
  std::vector<const scene::Transmission*> behind;
  for (const scene::Plane& p : planes) {
    if (p.depth > distance && p.transmission) behind.push_back(&*p.transmission);
  }
  const std::uint64_t W = far.width, H = far.height;
  const std::uint64_t w = region.width, h = region.height;
  // The work box reaches a margin past the region for the fill to draw from: half the larger side,
  // at least 16. A 100×40 region gets 50.
  const std::uint64_t a = std::max<std::uint64_t>(16, std::max(w, h) / 2);
  Box work;
  // The guarded subtraction keeps the unsigned origin from wrapping below 0.
  work.x0 = region.x0 > a ? region.x0 - a : 0;
  work.y0 = region.y0 > a ? region.y0 - a : 0;
  const std::uint64_t wx1 = std::min(W, region.x0 + w + a);
  const std::uint64_t wy1 = std::min(H, region.y0 + h + a);
  work.width = wx1 - work.x0;
  work.height = wy1 - work.y0;
  std::vector<float> weight(work.width * work.height);
  for (std::uint64_t r = 0; r < work.height; ++r) {
    for (std::uint64_t c = 0; c < work.width; ++c) {
      // Inverting the mask makes the region's core unknown and everything outside it known, so the
      // fill estimates the surrounding level beneath the region.
      weight[r * work.width + c] = 1.0F - region.at(work.x0 + c, work.y0 + r);
    }
  }
  const LightImage fill = filled(far, work, weight);

  LightImage light{std::vector<Rgb>(w * h, Rgb{0, 0, 0}), w, h};
  std::vector<Rgb> trans(w * h, Rgb{1, 1, 1});
  std::vector<Rgb> changed(w * h);
  std::vector<std::uint8_t> touched(w * h, 0);
  // A channel counts as plane light only above fill / 0.95. With fill 0.19 the threshold is 0.2,
  // so a pixel of 0.3 at mask weight 1 lifts 0.1 and leaves 0.2 in the far field.
  constexpr float kLevel = 0.95F;
  quorb_base::pool::parallel_for(0, h, 8, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      for (std::uint64_t c = 0; c < w; ++c) {
        const std::size_t i = r * w + c;
        const float u = region.mask[i];
        // Pixels outside the mask stay untouched and keep their far-field value.
        if (u <= 0.0F) continue;
        const std::uint64_t x = region.x0 + c, y = region.y0 + r;
        const Rgb f = fill.pixels[(y - work.y0) * work.width + (x - work.x0)];
        Rgb b{1, 1, 1};
        for (const scene::Transmission* t : behind) {
          const Rgb v = t->at(static_cast<double>(x), static_cast<double>(y));
          for (int k = 0; k < 3; ++k) b[k] *= v[k];
        }
        Rgb p = far.pixels[y * W + x];
        for (int k = 0; k < 3; ++k) {
          if (p[k] > f[k] / kLevel) {
            const float e = (p[k] - f[k] / kLevel) * u;
            light.pixels[i][k] = b[k] * e;
            p[k] -= e;
          } else if (f[k] > 0.0F && dark) {
            const float q = p[k] / f[k] / kLevel;
            if (q < 1.0F) {
              const float t = 1.0F - (1.0F - std::max(q, 0.01F)) * u;
              trans[i][k] = t;
              p[k] /= t;
            }
          }
        }
        changed[i] = p;
        touched[i] = 1;
      }
    }
  });
  // The plane is kept only when some channel of some pixel gained light or lost transmission.
  bool lit = false, dusty = false;
  for (std::size_t i = 0; i < w * h; ++i) {
    for (int k = 0; k < 3; ++k) {
      lit = lit || light.pixels[i][k] > 0.0F;
      dusty = dusty || trans[i][k] < 1.0F;
    }
  }
  if (!lit && !dusty) return std::nullopt;
  for (std::size_t i = 0; i < w * h; ++i) {
    // Index i is row i / w and column i % w of the region box.
    if (touched[i]) far.pixels[(region.y0 + i / w) * W + region.x0 + i % w] = changed[i];
  }
  scene::Plane plane;
  plane.name = name;
  plane.depth = distance;
  plane.light = Pyramid::down_to_a_pixel(std::move(light));
  plane.box_x = region.x0;
  plane.box_y = region.y0;
  plane.carries_light = lit;
  // The transmission is stored only when some pixel is dimmed.
  if (dusty) {
    plane.transmission = scene::Transmission{region.x0, region.y0, w, h, std::move(trans)};
  }
  plane.mask = to_mask(region);
  return plane;
}

}  // namespace quorb_parallax::plane
