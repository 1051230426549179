// Choice of the hot-pixel median level, once per process.
#include "quorb_stars/internal/median9.hpp"

namespace quorb_stars::internal {

const Median9Table& median9_levels() noexcept {
  static constexpr Median9Table levels = quorb_base::kernel_table<Median9Fn>({
      {quorb_base::SimdLevel::kPortable, &median9_portable},
      {quorb_base::SimdLevel::kAvx2, &median9_avx2},
  });
  return levels;
}

Median9Fn median9() noexcept {
  static const Median9Fn best = median9_levels().best();
  return best;
}

}  // namespace quorb_stars::internal
