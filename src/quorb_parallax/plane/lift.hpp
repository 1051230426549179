// Lifting a region's light off the far field into a depth plane, its missing light turned into
// a dust transmission, and the pull-push fill of the hole it leaves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quorb_parallax/light.hpp"
#include "quorb_parallax/plane/region.hpp"
#include "quorb_parallax/scene_types.hpp"

namespace quorb_parallax::plane {

/// A box of the picture: first column and row, width and height.
struct Box {
  std::uint64_t x0 = 0;
  std::uint64_t y0 = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

/// Pull-push fill over `box` of `far`; `weight` (box-sized, row-major) is each pixel's level-0
/// weight, taken within 0 to 1. Returns the box-sized fill.
[[nodiscard]] LightImage filled(const LightImage& far, const Box& box,
                                std::span<const float> weight);

/// Takes the light standing above the surrounding level inside `region` off `far` into a plane
/// at `distance`; when `dark`, light missing below that level becomes the plane's transmission.
/// Nothing (and `far` unchanged) when the region holds neither light nor dust.
[[nodiscard]] std::optional<scene::Plane> lift_region(LightImage& far, const Region& region,
                                                      const std::string& name, bool dark,
                                                      double distance,
                                                      std::span<const scene::Plane> planes);

/// The region as the scene's plane mask.
[[nodiscard]] scene::PlaneMask to_mask(const Region& region);

}  // namespace quorb_parallax::plane
