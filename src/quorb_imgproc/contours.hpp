// External contours of 8-bit images by Suzuki-Abe border following (OpenCV findContours with
// RETR_EXTERNAL and CHAIN_APPROX_SIMPLE), and the polygon area of a contour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorb_imgproc::contours {

enum class BorderType : std::uint8_t { kOuter = 0, kHole = 1 };

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

using Contour = std::vector<Point>;

/// Outer borders not inside any other object, in raster order of their start pixels, simplified.
[[nodiscard]] std::vector<Contour> find_external_contours(std::span<const std::uint8_t> image,
                                                          std::size_t width, std::size_t height);

/// |shoelace sum| / 2 over the points in order (0 for fewer than three points).
[[nodiscard]] double contour_area(std::span<const Point> points) noexcept;

}  // namespace quorb_imgproc::contours
