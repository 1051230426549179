// Soft-edged pixel regions of the picture that depth planes are lifted over: from projected
// outlines, from the light profile around an ellipse, from a caller's mask; and the box blur
// that softens outline edges.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorb_parallax/lift/extent.hpp"
#include "quorb_parallax/light.hpp"
#include "quorb_parallax/scene_options.hpp"

namespace quorb_parallax::plane {

/// A weight from 0 to 1 per pixel of a box of the picture; pixels outside the box weigh 0.
struct Region {
  std::vector<float> mask;  ///< width x height, row-major: entry r * width + c is (x0 + c, y0 + r)
  std::uint64_t x0 = 0;
  std::uint64_t y0 = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  /// The weight at picture pixel (x, y); 0 outside the box.
  [[nodiscard]] float at(std::uint64_t x, std::uint64_t y) const noexcept;
  /// The sum of the weights in row-major order, in 64-bit floats starting from -0.
  [[nodiscard]] double weight_sum() const noexcept;

  /// Shrinks the box to the weights above 0 plus two pixels on every side, cut at the picture.
  [[nodiscard]] static std::optional<Region> trimmed(Region region, std::uint64_t width,
                                                     std::uint64_t height);
  /// Even-odd fill of the outline rings (each closed implicitly), softened by a box blur.
  [[nodiscard]] static std::optional<Region> from_outlines(
      std::span<const std::vector<std::pair<double, double>>> rings, std::uint64_t width,
      std::uint64_t height);
  /// The ellipse scaled out to where the ring medians (times `sign`) come down to the outer level,
  /// with a smooth edge from 1 to 1.3 times that size.
  [[nodiscard]] static std::optional<Region> from_profile(const LightImage& image,
                                                          const lift::Extent& extent, float sign);
  /// The extent re-centred on its light, then its profile with sign +1.
  [[nodiscard]] static std::optional<Region> from_extent(const LightImage& image,
                                                         const lift::Extent& extent);
  /// The caller's mask resampled bilinearly onto the picture; an error text for an empty picture
  /// or a mask of another shape, nothing when the mask marks no pixel.
  [[nodiscard]] static std::expected<std::optional<Region>, std::string> from_mask(
      const PlaneMask& mask, std::uint64_t width, std::uint64_t height);
};

/// Three repetitions of a running-mean blur of radius `radius` over the rows, then the columns,
/// of a row-major plane; means over the values inside the plane only.
void box_blur(std::vector<float>& mask, std::uint64_t width, std::uint64_t height,
              std::uint64_t radius);

}  // namespace quorb_parallax::plane
