// Single-channel coverage masks over frame rectangles: strokes, halos and blending into RGB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorb_base/image_view.hpp"

namespace quorb_draw {

/// Three bytes red, green, blue.
struct Colour {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};

/// Coverage values in [0, 1] over an axis-aligned rectangle of the frame; sample (c, r) stands
/// for frame pixel (x0 + c, y0 + r), whose centre is (x0 + c + 0.5, y0 + r + 0.5).
struct Mask {
  std::vector<float> data;
  std::int64_t x0 = 0;
  std::int64_t y0 = 0;
  std::size_t width = 0;
  std::size_t height = 0;

  /// A mask of zeros over the given (already clipped) rectangle.
  [[nodiscard]] static Mask zeros(std::int64_t x0, std::int64_t y0, std::size_t width,
                                  std::size_t height);

  /// Raises the sample of frame pixel (x, y) to `coverage` when it lies inside the mask.
  void raise(std::int64_t x, std::int64_t y, float coverage) noexcept;

  /// Adds a segment from (ax, ay) to (bx, by) of `width` pixels with round ends, anti-aliased
  /// over one pixel.
  void stroke(double ax, double ay, double bx, double by, double width);

  /// A soft halo of the mask: each sample spread to the offsets within `radius` (+0.5 soft
  /// edge), over the same rectangle.
  [[nodiscard]] Mask dilated(double radius) const;

  /// Blends the mask in `colour` at `opacity` into an 8-bit RGB frame (channels red, green,
  /// blue) as it is.
  void composite(quorb_base::ImageView<std::uint8_t> frame, Colour colour, float opacity) const;
};

}  // namespace quorb_draw
