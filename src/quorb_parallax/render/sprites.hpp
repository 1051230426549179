// Star sprites: depth, placement and brightness of each sprite on a frame, binned into 16-row
// bands drawn in parallel.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "quorb_base/simd.hpp"
#include "quorb_parallax/render/draw.hpp"

namespace quorb_parallax::render {

/// One visible sprite on one frame.
struct SpritePlacement {
  const scene::Sprite* sprite = nullptr;
  double x = 0.0, y = 0.0;  ///< frame position of the star's centre
  double scale = 1.0;       ///< frame pixels per cut-out pixel
  double cos = 1.0, sin = 0.0;
  double x_lo = 0.0, x_hi = 0.0, y_lo = 0.0, y_hi = 0.0;
  float brightness = 1.0F;
};

/// The depth a sprite is drawn at (its own, the obscured-star distance, or in front of an
/// opaque cloud).
[[nodiscard]] double sprite_depth(const scene::Scene& scene, const scene::Sprite& sprite);

/// The placements of the visible sprites, in sprite order.
[[nodiscard]] std::vector<SpritePlacement> place_sprites(const scene::Scene& scene,
                                                         const View& view, const Shot& shot,
                                                         const std::vector<Absorber>& absorbers);

/// Draws the listed placements into one band of `band.size() / width` rows from `first_row`.
using DrawBandFn = void (*)(std::span<Rgb> band, std::uint64_t width, std::uint64_t first_row,
                            std::span<const SpritePlacement> placements,
                            std::span<const std::uint32_t> list);

/// The versions of the band kernel, portable first (tests run them all).
[[nodiscard]] const quorb_base::KernelTable<DrawBandFn, 3>& draw_band_table();

/// What is done with each band of canvas rows [first, first + rows) once its sprites are drawn.
using BandDone = std::function<void(std::uint64_t first, std::uint64_t rows)>;

/// Adds every sprite to the canvas, bands in parallel, with the band kernel `band_fn`; when
/// `done` is set it is called on every band of the canvas (with or without sprites) after the
/// band is drawn, in the band's task.
void draw_sprites(LightImage& canvas, const scene::Scene& scene, const View& view, const Shot& shot,
                  const std::vector<Absorber>& absorbers, DrawBandFn band_fn,
                  const BandDone& done = {});

}  // namespace quorb_parallax::render
