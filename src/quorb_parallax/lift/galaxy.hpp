// Cutting a catalogued galaxy out of the far field into a distant sprite of its own, its place
// filled from the sky around it.
#pragma once

#include <optional>

#include "quorb_parallax/lift/extent.hpp"
#include "quorb_parallax/light.hpp"
#include "quorb_parallax/scene_types.hpp"

namespace quorb_parallax::lift {

/// Distance of a lifted galaxy's sprite, parsecs: behind every star and plane.
inline constexpr double kGalaxyDistance = 1e8;

/// Lifts the galaxy of `extent` off `far_field` (changed only when a sprite is returned).
[[nodiscard]] std::optional<scene::Sprite> lift_object(LightImage& far_field, const Extent& extent);

}  // namespace quorb_parallax::lift
