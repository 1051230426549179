// Ellipses in image pixels and the light measures around them: the median brightness on a ring
// and the re-centring on the light an ellipse holds.
#pragma once

#include <optional>

#include "quorb_parallax/light.hpp"

namespace quorb_parallax::lift {

/// An ellipse in image pixels (y downwards).
struct Extent {
  double x = 0.0;           ///< centre, pixels
  double y = 0.0;           ///< centre, pixels
  double semi_major = 0.0;  ///< half-axis along (cos angle, sin angle), pixels
  double semi_minor = 0.0;  ///< half-axis across it, pixels
  double angle = 0.0;       ///< direction of the first half-axis, radians

  /// The elliptical radius of (px, py): 1 on the ellipse itself, axes taken as at least 1 pixel.
  [[nodiscard]] double radius_of(double px, double py) const noexcept;
};

/// Median of R + G + B over the ring of `factor` times the ellipse (16 to 2048 points, upper
/// median); none when fewer than a third of the points lie inside the image.
[[nodiscard]] std::optional<float> ring_median(const LightImage& image, const Extent& extent,
                                               double factor);

/// The ellipse moved onto the background-subtracted centroid of its light (up to four passes);
/// none when the centroid runs more than 1.5 times the larger half-axis from the given centre.
[[nodiscard]] std::optional<Extent> recentred(const LightImage& image, const Extent& extent);

}  // namespace quorb_parallax::lift
