// Building the scene from the starless and stars images: star sprites cut out of the stars
// image, the star field and far field, and the depth planes taking the stars that lie in them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorb_parallax/light.hpp"
#include "quorb_parallax/match.hpp"
#include "quorb_parallax/scene_types.hpp"

namespace quorb_parallax::scene {

/// The cut-out settings of the star sprites.
struct SpriteOptions {
  std::optional<std::uint64_t> max_stars;
  std::uint64_t min_radius = 3;
  std::uint64_t max_radius = 200;
  double far_tolerance = 0.02;
  float threshold_floor = 0.004F;
  bool drop_small_stars = true;
};

/// Median light sum (R + G + B) of the pixels on the circle of radius `r` around (x, y); 0 when
/// none lies inside the image.
[[nodiscard]] float ring_light(const LightImage& image, std::uint64_t r, double x, double y);

/// Cuts the stars into sprites, merges those at the background distance into the far field and
/// builds both pyramids. Both images must have the same size.
[[nodiscard]] Scene new_scene(const LightImage& starless, const LightImage& stars,
                              std::span<const Star> list, const SpriteOptions& options,
                              double background_pc, double unmatched_pc, double pixels_per_radian);

/// Installs the planes; each star sprite at a plane's distance whose centre pixel the plane's
/// mask covers moves into the first such plane's light.
[[nodiscard]] Scene with_planes(Scene scene, std::vector<Plane> planes);

}  // namespace quorb_parallax::scene
