// The versions of the display row kernel; the display conversion picks the best one once per
// process.
#include "quorb_parallax/render/internal/display_row.hpp"

namespace quorb_parallax::render::internal {

using quorb_base::SimdLevel;

const DisplayRowTable& display_row_levels() noexcept {
  static constexpr DisplayRowTable levels = quorb_base::kernel_table<DisplayRowFn>({
      {SimdLevel::kPortable, &display_row_portable},
      {SimdLevel::kAvx2, &display_row_avx2},
  });
  return levels;
}

}  // namespace quorb_parallax::render::internal
