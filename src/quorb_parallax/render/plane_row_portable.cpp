// The plane row kernel at the portable level: one pixel after another.
#include "quorb_parallax/render/internal/plane_pixel.hpp"

namespace quorb_parallax::render::internal {

void plane_row_portable(Rgb* row, std::uint64_t y, std::uint64_t x_min, std::uint64_t x_max,
                        const PlaneRowInput& in) {
  for (std::uint64_t x = x_min; x < x_max; ++x) plane_pixel(row[x], x, y, in);
}

}  // namespace quorb_parallax::render::internal
