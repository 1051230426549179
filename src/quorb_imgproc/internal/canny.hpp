// Canny with an explicit kernel level (for the all-levels tests).
#pragma once

#include "quorb_imgproc/canny.hpp"
#include "quorb_imgproc/internal/kernels.hpp"

namespace quorb_imgproc::internal {

[[nodiscard]] std::vector<std::uint8_t> canny_with(const Kernels& k,
                                                   std::span<const std::uint8_t> image,
                                                   std::size_t width, std::size_t height,
                                                   std::int32_t low, std::int32_t high);

}  // namespace quorb_imgproc::internal
