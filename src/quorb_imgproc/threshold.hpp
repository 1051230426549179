// Otsu's threshold of 8-bit images (as OpenCV's THRESH_OTSU) and the binary image it gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorb_imgproc::threshold {

/// The last grey value of the dark class; 0 for an empty or uniform image.
[[nodiscard]] std::uint8_t otsu_threshold_u8(std::span<const std::uint8_t> samples) noexcept;
/// 255 where the value is above the Otsu threshold, 0 elsewhere.
[[nodiscard]] std::vector<std::uint8_t> otsu_binary_u8(std::span<const std::uint8_t> image,
                                                       std::size_t width, std::size_t height);

}  // namespace quorb_imgproc::threshold
