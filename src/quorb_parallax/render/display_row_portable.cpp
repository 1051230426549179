// The display row kernel at the portable level: one pixel after another.
#include "quorb_parallax/render/internal/display_pixel.hpp"
#include "quorb_parallax/render/internal/display_row.hpp"

namespace quorb_parallax::render::internal {

void display_row_portable(const Rgb* pixels, std::size_t count, std::uint8_t* bytes) {
  for (std::size_t i = 0; i < count; ++i) display_pixel(pixels[i], bytes + 3 * i);
}

}  // namespace quorb_parallax::render::internal
