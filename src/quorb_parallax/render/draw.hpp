// Drawing one frame: depth planes resampled through their plane maps, dimmed by dust and
// absorbing planes, then star sprites, then the display conversion.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "quorb_parallax/error.hpp"
#include "quorb_parallax/light.hpp"
#include "quorb_parallax/render/shot.hpp"
#include "quorb_parallax/scene_types.hpp"

namespace quorb_parallax::render {

/// The scene values the camera reads.
[[nodiscard]] Geometry geometry_of(const scene::Scene& scene);

/// A plane with a transmission as seen on one frame.
struct Absorber {
  bool active = false;
  PlaneMap map{};
  const scene::Transmission* transmission = nullptr;
  double depth = 0.0;
  std::size_t index = 0;
  float fade = 0.0F;
};

/// One absorber as one layer sees it.
struct Shade {
  Absorber absorber;
  bool dims_only = false;  ///< the layer's light does not yet hold this absorber's dimming
};

/// One layer to draw.
struct Layer {
  const Pyramid* pyramid = nullptr;
  std::uint64_t box_x = 0, box_y = 0;
  double depth = 0.0;
  float opacity = 1.0F;
};

/// The pyramid levels one layer is sampled from.
struct LevelBlend {
  const LightImage* fine = nullptr;
  float fine_scale = 1.0F;
  const LightImage* coarse = nullptr;
  float coarse_scale = 2.0F;
  float weight = 0.0F;
};

/// Fade of a plane or star grown by `ratio` (1 up to the fade start, then down to 0 at twice it).
[[nodiscard]] float fade_for(double ratio, double fade_from) noexcept;

/// The absorbers of a frame, in plane order.
[[nodiscard]] std::vector<Absorber> absorbers(const scene::Scene& scene, const View& view,
                                              double fade_from);

/// The levels a layer seen at `sigma` source pixels per frame pixel is sampled from.
[[nodiscard]] LevelBlend choose_levels(const Pyramid& pyramid, double sigma, bool high_quality);

/// Adds one layer's light to the canvas.
void draw_plane(LightImage& canvas, const Layer& layer, const View& view, const scene::Dust* dust,
                double far_depth, const std::vector<Shade>& shades, bool high_quality);

/// The frame's linear-light canvas.
[[nodiscard]] LightImage draw(const Shot& shot, const scene::Scene& scene, std::uint64_t frame,
                              bool high_quality);

/// The finished frame in 8-bit RGB at the shot's size and quality; a frame too large to hold
/// is refused before anything is drawn.
[[nodiscard]] std::expected<Rgb8Image, Error> compose(const Shot& shot, const scene::Scene& scene,
                                                      std::uint64_t frame);

}  // namespace quorb_parallax::render
