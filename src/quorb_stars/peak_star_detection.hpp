// The peak star finder of the parallax scene: local maxima of a lightly smoothed luminance
// above a robust threshold, measured brightest first, and the folding of core fragments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorb_stars::peak_star_detection {

/// An RGB image in linear light as the finder reads it: width x height pixels row by row,
/// three floats R, G, B each. The owner guarantees rgb.size() == 3 * width * height.
struct LightImageView {
  std::span<const float> rgb;
  std::size_t width = 0;
  std::size_t height = 0;
};

/// One found star.
struct PeakStar {
  double x = 0.0;
  double y = 0.0;
  double flux = 0.0;
  std::uint32_t area = 1;
};

/// Luminance (R + G) + B of every pixel.
[[nodiscard]] std::vector<float> luminance(const LightImageView& light);

/// The luminance of the image through the finder, largest flux first.
[[nodiscard]] std::vector<PeakStar> find_stars(const LightImageView& light);

/// The finder over a luminance plane of width x height values; largest flux first.
[[nodiscard]] std::vector<PeakStar> find_peak_stars(std::span<const float> luminance,
                                                    std::size_t width, std::size_t height);

/// Drops stars that lie within the fold radius of a brighter kept star; keeps input order.
[[nodiscard]] std::vector<PeakStar> fold_core_fragments(std::vector<PeakStar> stars);

}  // namespace quorb_stars::peak_star_detection
