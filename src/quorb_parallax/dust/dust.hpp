// The dust grid over the picture: from a given opacity map, from the density of the stars seen
// through the dust, refined with the picture's dark places, and cleared behind nearer planes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorb_parallax/light.hpp"
#include "quorb_parallax/scene_options.hpp"
#include "quorb_parallax/scene_types.hpp"

namespace quorb_parallax::dust {

using scene::Dust;

/// Separable Gaussian of `sigma` cells over a row-major grid, renormalised at the edges.
void smooth(std::vector<float>& values, std::uint64_t columns, std::uint64_t rows, double sigma);

/// The cell box of cell (column, row) of a grid with `cell` pixels a side; the last column and
/// row reach the picture's edges.
struct CellBox {
  std::uint64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
[[nodiscard]] CellBox cell_box(double cell, std::uint64_t columns, std::uint64_t rows,
                               std::uint64_t width, std::uint64_t height, std::uint64_t column,
                               std::uint64_t row) noexcept;

/// The given map resampled onto the picture; an error text for an empty picture or another shape.
[[nodiscard]] std::expected<Dust, std::string> from_map(const DustMap& map, std::uint64_t width,
                                                        std::uint64_t height);
/// The coarse grid where the stars seen through the dust are sparse; none for fewer than 500
/// positions, an empty picture or no density at the 90th percentile.
[[nodiscard]] std::optional<Dust> from_star_counts(std::span<const std::pair<double, double>> stars,
                                                   std::uint64_t width, std::uint64_t height,
                                                   float opacity);
/// The 16-pixel grid refined with the far field's dark places and the local star deficit.
[[nodiscard]] Dust with_darkness(Dust coarse, const LightImage& light,
                                 std::span<const std::pair<double, double>> stars);
/// Cleared where the given nearer transmissions already absorb the light.
[[nodiscard]] Dust cleared(Dust dust, std::span<const scene::Transmission* const> planes);

}  // namespace quorb_parallax::dust
