// The peak star finder of the parallax scene: local maxima of a lightly smoothed luminance
// above a robust threshold, measured brightest first, and the folding of core fragments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorb_base/image_view.hpp"

namespace quorb_stars::peak_star_detection {

/// One found star.
struct PeakStar {
  double x = 0.0;
  double y = 0.0;
  double flux = 0.0;
  std::uint32_t area = 1;
};

/// Luminance (R + G) + B of every pixel of an RGB image in linear light: three interleaved
/// channels R, G, B, rows from the top.
[[nodiscard]] std::vector<float> luminance(quorb_base::ImageView<const float> light);

/// The luminance of such an image through the finder, largest flux first.
[[nodiscard]] std::vector<PeakStar> find_stars(quorb_base::ImageView<const float> light);

/// The finder over a luminance plane of width x height values; largest flux first.
[[nodiscard]] std::vector<PeakStar> find_peak_stars(std::span<const float> luminance,
                                                    std::size_t width, std::size_t height);

/// Drops stars that lie within the fold radius of a brighter kept star; keeps input order.
[[nodiscard]] std::vector<PeakStar> fold_core_fragments(std::vector<PeakStar> stars);

}  // namespace quorb_stars::peak_star_detection
