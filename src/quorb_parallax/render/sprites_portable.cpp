// The sprite band kernel at the portable level.
#include "quorb_parallax/render/internal/sprite_band.hpp"

namespace quorb_parallax::render::internal {

void draw_band_portable(std::span<Rgb> band, std::uint64_t width, std::uint64_t first_row,
                        std::span<const SpritePlacement> placements,
                        std::span<const std::uint32_t> list) {
  draw_band_body(band, width, first_row, placements, list);
}

}  // namespace quorb_parallax::render::internal
