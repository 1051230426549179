// Portable version of the threshold row kernel; it defines the result of every other version.
#include <algorithm>

#include "quorb/detect_threshold.hpp"

namespace quorb::detect {

void threshold_row_portable(const float* row, float* excess, std::uint32_t width,
                            std::uint32_t tile_size, const float* background, const float* noise,
                            float sigma) noexcept {
  std::uint64_t x = 0;
  for (std::size_t i = 0; x < width; ++i) {
    const std::uint64_t end = std::min<std::uint64_t>(width, x + tile_size);
    const float b = background[i];
    const float t = sigma * noise[i];
    for (; x < end; ++x) {
      const float d = row[x] - b;
      excess[x] = d > t ? d : 0.0f;
    }
  }
}

}  // namespace quorb::detect
