// Canny edges of 8-bit images (Sobel aperture 3, L1 magnitude), as OpenCV computes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorb_imgproc::canny {

/// Edge map with 255 at edges. The thresholds are used as given (never swapped).
[[nodiscard]] std::vector<std::uint8_t> canny_u8(std::span<const std::uint8_t> image,
                                                 std::size_t width, std::size_t height,
                                                 std::int32_t low, std::int32_t high);

}  // namespace quorb_imgproc::canny
