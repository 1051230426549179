// The versions of the plane row kernel; draw_plane picks the best one once per process.
#include "quorb_parallax/render/internal/plane_row.hpp"

namespace quorb_parallax::render::internal {

using quorb_base::SimdLevel;

const PlaneRowTable& plane_row_levels() noexcept {
  static constexpr PlaneRowTable levels = quorb_base::kernel_table<PlaneRowFn>({
      {SimdLevel::kPortable, &plane_row_portable},
      {SimdLevel::kAvx2, &plane_row_avx2},
  });
  return levels;
}

}  // namespace quorb_parallax::render::internal
