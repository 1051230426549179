// 8-connected components of the non-zero bytes of a mask, with pixel lists and shape statistics.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorb_imgproc::components {

struct BinaryComponent {
  /// Linear indices y * width + x, seed first, then in popping order.
  std::vector<std::size_t> pixels;
  std::size_t min_x = 0;
  std::size_t max_x = 0;
  std::size_t min_y = 0;
  std::size_t max_y = 0;
  /// Mean column, mean row.
  std::array<float, 2> centroid{};
  /// Ratio of the principal spreads; 1 for round or single-pixel blobs.
  float elongation = 1.0f;
};

/// Components in increasing order of their seed (smallest linear index).
[[nodiscard]] std::vector<BinaryComponent> connected_components(std::span<const std::uint8_t> mask,
                                                                std::size_t width,
                                                                std::size_t height);

}  // namespace quorb_imgproc::components
