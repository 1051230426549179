// The prepared scene as rendering reads it: far field, second full-frame layer, depth planes
// with their masks and transmissions, the dust grid and the star sprites.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorb/wcs.hpp"
#include "quorb_parallax/light.hpp"

namespace quorb_parallax::overlay {
struct Mark;
}  // namespace quorb_parallax::overlay

namespace quorb_parallax::render {

/// A pair (asked, fitted).
using Fitted = std::pair<double, double>;

/// One tour stop's fit.
struct StopFit {
  Fitted zoom;
  Fitted pan;
};

/// What the fit changed.
struct FitRecord {
  Fitted zoom{1.0, 1.0};
  Fitted pan{0.0, 0.0};
  Fitted lead{1.0, 1.0};
  Fitted truck{0.0, 0.0};
  std::vector<StopFit> stops;
  bool inside = true;
};

}  // namespace quorb_parallax::render

namespace quorb_parallax::scene {

/// A depth plane's per-pixel RGB transmission (1 = clear) over its box of the image.
struct Transmission {
  std::uint64_t x0 = 0;
  std::uint64_t y0 = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<Rgb> values;  ///< width x height, row by row

  /// Bilinear transmission at image point (x, y); (1, 1, 1) outside (-1, width) x (-1, height)
  /// of the box, neighbours outside the grid counting as clear.
  [[nodiscard]] Rgb at(double x, double y) const noexcept;
};

/// A coarse grid of dust transmissions over the image.
struct Dust {
  double cell = 1.0;         ///< image pixels per cell
  std::uint64_t width = 0;   ///< image width the grid covers, pixels
  std::uint64_t height = 0;  ///< image height the grid covers, pixels
  std::uint64_t columns = 0;
  std::uint64_t rows = 0;
  std::vector<float> values;  ///< columns x rows, row by row
  bool hides_stars = false;   ///< stars behind the far field under thick dust are moved forward
                              ///< (the grid came from a given dust map)
  float opacity = 1.0F;       ///< power that turned star densities into transmission
  float reference_density = 0.0F;  ///< stars per pixel taken as dust-free (0 for a map)

  /// Bilinear transmission at image point (x, y), clamped to the grid.
  [[nodiscard]] float at(double x, double y) const noexcept;
};

/// A mask over a rectangle of the image; a pixel belongs where the value is at least 0.5.
struct PlaneMask {
  std::uint64_t left = 0;
  std::uint64_t top = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::vector<float> values;

  /// Whether image pixel (x, y) belongs to the mask.
  [[nodiscard]] bool covers(std::uint64_t x, std::uint64_t y) const noexcept;
};

/// A depth plane of the scene.
struct Plane {
  std::string name;
  double depth = 0.0;  ///< parsecs
  Pyramid light;
  std::uint64_t box_x = 0;  ///< image column of level 0's top-left pixel
  std::uint64_t box_y = 0;
  bool carries_light = true;
  std::optional<Transmission> transmission;
  PlaneMask mask;
};

/// A star drawn as a sprite: a cut-out of the stars image placed at the star's distance.
class Sprite {
 public:
  LightImage light;
  std::uint64_t left = 0;  ///< image column of the cut-out's top-left pixel
  std::uint64_t top = 0;
  double x = 0.0;  ///< the star's image position
  double y = 0.0;
  double distance = 0.0;       ///< parsecs
  bool keep_distance = false;  ///< drawn at its own distance, without the dust and cloud rules

  Sprite() = default;
  Sprite(const Sprite& other);
  Sprite& operator=(const Sprite& other);

  /// The reduced copies (each half the one before, rounded up), made once on first call.
  [[nodiscard]] const std::vector<LightImage>& level() const;

 private:
  mutable std::once_flag once_;
  mutable std::vector<LightImage> levels_;
};

/// The camera-independent scene.
struct Scene {
  Pyramid far_field;      ///< level 0 is the full image, W x H
  double far_depth = 0;   ///< background distance D, parsecs
  Pyramid second_layer;   ///< second full-frame layer
  double star_depth = 0;  ///< fallback star distance, parsecs
  double far_star_depth = 0;
  double obscured_depth = 0;
  double focal = 0;  ///< focal length c in pixels per radian
  std::shared_ptr<const std::vector<Sprite>> sprites;
  std::shared_ptr<const std::vector<Plane>> planes;
  std::optional<Dust> dust;

  [[nodiscard]] std::uint64_t width() const noexcept { return far_field.levels.at(0).width; }
  [[nodiscard]] std::uint64_t height() const noexcept { return far_field.levels.at(0).height; }
  [[nodiscard]] const std::vector<Plane>& plane_list() const noexcept;
  [[nodiscard]] const std::vector<Sprite>& sprite_list() const noexcept;
  /// Depth of the first plane whose mask covers the place rounded to the nearest pixel (when
  /// both rounded coordinates are at least -0.5), else none.
  [[nodiscard]] std::optional<double> plane_depth_at(double x, double y) const noexcept;
};

/// A galaxy lifted off the far field onto a sprite of its own.
struct Lifted {
  std::string name;                       ///< the catalogue identifier
  double x = 0.0, y = 0.0;                ///< centre, image pixels
  double a = 0.0, b = 0.0;                ///< semi-axes, image pixels
  double angle = 0.0;                     ///< radians
  double anchor_x = 0.0, anchor_y = 0.0;  ///< where the lifted sprite's centre lies
  double distance = 0.0;                  ///< parsecs
};

/// What preparation found, completed by filming (fit record and labelled objects).
struct Summary {
  std::uint64_t detected_stars = 0;
  std::uint64_t gaia_stars = 0;
  std::uint64_t hipparcos_stars = 0;
  std::uint64_t gaia_matches = 0;
  std::uint64_t with_distance = 0;
  double background_distance_pc = 0.0;
  std::string background_basis;
  std::array<double, 2> background_focus{0.0, 0.0};
  double unmatched_distance_pc = 0.0;
  std::uint64_t flying_stars = 0;
  std::vector<std::string> galaxies_lifted;
  std::optional<std::pair<float, float>> dust_transmission;  ///< (median, thickest)
  std::uint64_t labelled_objects = 0;
  render::FitRecord fit;
};

/// The shared list of label marks of the catalogued objects.
using MarkList = std::shared_ptr<const std::vector<overlay::Mark>>;

/// The camera-independent prepared scene, shared by every video filmed from it; read-only
/// apart from the label-mark cache and the sprites' reduced copies.
class Prepared {
 public:
  Scene scene;
  quorb::wcs::Wcs wcs;
  std::uint32_t width = 0;  ///< the scene image's size in pixels
  std::uint32_t height = 0;
  std::optional<std::filesystem::path> objects;  ///< the scene options' object-catalog path
  std::vector<Lifted> lifted;
  Summary summary;

  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  /// The label marks of the catalogued objects in the image, made once and kept; the same
  /// shared list on every later call. Failures carry their text and are not kept.
  [[nodiscard]] std::expected<MarkList, std::string> catalog_marks() const;

 private:
  mutable std::mutex marks_mutex_;
  mutable MarkList marks_;
};

}  // namespace quorb_parallax::scene
