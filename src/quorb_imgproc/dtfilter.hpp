// Edge-aware smoothing by the domain transform with normalized convolution (OpenCV dtFilter,
// DTF_NC).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorb_base/large_buffer.hpp"

namespace quorb_imgproc::dtfilter {

/// Filters `source` guided by `guide` (both width x height). num_iters <= 0 returns a copy.
/// Needs sigma_spatial >= 0 (a negative radius has no window).
[[nodiscard]] std::vector<float> dt_filter_nc(std::span<const float> guide,
                                              std::span<const float> source, std::size_t width,
                                              std::size_t height, double sigma_spatial,
                                              double sigma_color, std::int32_t num_iters);
/// The same into `destination` (width x height, not overlapping `guide`).
void dt_filter_nc_into(std::span<const float> guide, std::span<const float> source,
                       std::span<float> destination, std::size_t width, std::size_t height,
                       double sigma_spatial, double sigma_color, std::int32_t num_iters);
/// The same into a large buffer (huge pages for large images); the form the Python function uses.
[[nodiscard]] quorb_base::LargeBuffer<float> dt_filter_nc_buffer(
    std::span<const float> guide, std::span<const float> source, std::size_t width,
    std::size_t height, double sigma_spatial, double sigma_color, std::int32_t num_iters);

}  // namespace quorb_imgproc::dtfilter
