// Versions of the plane row kernel (one canvas row of one layer), for dispatch and tests.
#pragma once

#include <cstdint>
#include <span>

#include "quorb_base/simd.hpp"
#include "quorb_parallax/render/draw.hpp"

namespace quorb_parallax::render::internal {

/// What every pixel of a layer's rows reads: the layer's map and box, its levels, its opacity,
/// the dust (applied when both `dust` and `dust_map` are set) and the shades.
struct PlaneRowInput {
  const PlaneMap* map = nullptr;
  std::uint64_t box_x = 0, box_y = 0;
  float opacity = 1.0F;
  const LevelBlend* blend = nullptr;
  const PlaneMap* dust_map = nullptr;
  const scene::Dust* dust = nullptr;
  std::span<const Shade> shades;
  /// Set when every dust value is finite and at least +0 (dust_values_unsigned): every dust
  /// factor of a layer of finite opacity at least +0 is then such a number too.
  bool dust_unsigned = false;
};

/// Whether every value of the dust grid is finite and at least +0 (none is -0).
[[nodiscard]] bool dust_values_unsigned(const scene::Dust& dust) noexcept;

/// Whether x / `cell` and x * (1 / `cell`) are the same for every double x: so where `cell` is a
/// positive power of two whose reciprocal is a normal double (both are then the one rounding
/// of the same exact number).
[[nodiscard]] bool dust_cell_inverse_exact(double cell) noexcept;

/// Adds the layer's light to columns [x_min, x_max) of canvas row `y` (`row` is its first pixel).
using PlaneRowFn = void (*)(Rgb* row, std::uint64_t y, std::uint64_t x_min, std::uint64_t x_max,
                            const PlaneRowInput& in);

void plane_row_portable(Rgb* row, std::uint64_t y, std::uint64_t x_min, std::uint64_t x_max,
                        const PlaneRowInput& in);
void plane_row_avx2(Rgb* row, std::uint64_t y, std::uint64_t x_min, std::uint64_t x_max,
                    const PlaneRowInput& in);

using PlaneRowTable = quorb_base::KernelTable<PlaneRowFn, 2>;

/// Every version of the kernel, portable first.
[[nodiscard]] const PlaneRowTable& plane_row_levels() noexcept;

}  // namespace quorb_parallax::render::internal
