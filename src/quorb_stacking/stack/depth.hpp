// How deep a running stack is: the sky noise left in its mean, the background and how far the
// brightest percent stands above it, read from the accumulator in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorb_stacking::stack {

class LiveStacker;

/// One reading, in the stack's own units.
struct DepthSample {
  std::vector<double> channel_noise;  ///< one per channel
  double noise = 0;                   ///< mean of channel_noise
  double background = 0;              ///< mean over channels of the median sample
  double signal = 0;                  ///< mean over channels of (top percent mean - background)
  std::uint32_t frames = 0;
};

/// Measures the planes of a width × height × channels stack (interleaved, row 0 first). Rows
/// 1, 1 + s, ... (s = max(1, ⌈(h − 2) / 512⌉)) and columns 1 … w − 2 are the centres; each
/// channel's noise is the larger of the horizontal and vertical second differences' robust
/// sigma over √6, taken only between neighbours of equal coverage. None when the frame is
/// narrower or lower than 3 pixels, a plane has the wrong size, any channel has fewer than 1024
/// values in a list, or a noise is not finite or not positive.
[[nodiscard]] std::optional<DepthSample> measure_depth(std::size_t width, std::size_t height,
                                                       std::size_t channels,
                                                       std::span<const float> mean,
                                                       std::span<const std::uint32_t> coverage,
                                                       std::uint32_t frames);

/// The same over a live stack's accumulator, without copying it.
[[nodiscard]] std::optional<DepthSample> measure_depth(const LiveStacker& stacker);

/// The frame counts at which a build of `total` frames measures: 1, 2, 4, … below total, then
/// total; empty for 0.
[[nodiscard]] std::vector<std::uint64_t> checkpoint_depths(std::uint64_t total);

}  // namespace quorb_stacking::stack
