// The versions of the plane row kernel; draw_plane picks the best one once per process.
#include "quorb_parallax/render/internal/plane_row.hpp"

#include <algorithm>
#include <cmath>

namespace quorb_parallax::render::internal {

using quorb_base::SimdLevel;

const PlaneRowTable& plane_row_levels() noexcept {
  static constexpr PlaneRowTable levels = quorb_base::kernel_table<PlaneRowFn>({
      {SimdLevel::kPortable, &plane_row_portable},
      {SimdLevel::kAvx2, &plane_row_avx2},
  });
  return levels;
}

bool dust_values_unsigned(const scene::Dust& dust) noexcept {
  return std::all_of(dust.values.begin(), dust.values.end(),
                     [](float v) { return std::isfinite(v) && v >= 0.0F && !std::signbit(v); });
}

bool dust_cell_inverse_exact(double cell) noexcept {
  return std::isnormal(cell) && cell > 0.0 && std::isnormal(1.0 / cell) &&
         std::ldexp(1.0, std::ilogb(cell)) == cell;
}

}  // namespace quorb_parallax::render::internal
