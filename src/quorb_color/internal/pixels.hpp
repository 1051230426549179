// Pixel plumbing of the composers: the parallel loop over output pixels with their grid indices.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "quorb_base/pool.hpp"
#include "quorb_color/composition.hpp"

namespace quorb_color::internal {

/// Output pixels per task of the pixel loops.
inline constexpr std::size_t kPixelGrain = 8192;

/// The quiet NaN written to every channel of an uncovered pixel (bits 7FC00000).
inline constexpr float kUncovered = std::numeric_limits<float>::quiet_NaN();

/// A zero-filled interleaved RGB buffer for the region, filled on the pool by
/// body(grid_index, out) for each output pixel, where out points at the pixel's three floats.
template <typename Body>
std::vector<float> fill_pixels(const CompositionRegion& region, Body&& body) {
  std::vector<float> buffer(region.pixels() * 3);
  float* const data = buffer.data();
  quorb_base::pool::parallel_for(0, region.pixels(), kPixelGrain,
                                 [&](std::size_t lo, std::size_t hi) {
                                   for (std::size_t i = lo; i < hi; ++i)
                                     body(region.grid_index(i), data + i * 3);
                                 });
  return buffer;
}

inline void write_uncovered(float* out) noexcept {
  out[0] = out[1] = out[2] = kUncovered;
}

}  // namespace quorb_color::internal
