// Picks the counting pass of float selection for this processor once per process.
#include "quorb_stats/internal/keep_between.hpp"

namespace quorb_stats::internal {

using quorb_base::SimdLevel;

const KeepBetweenTable& keep_between_levels() noexcept {
  static constexpr KeepBetweenTable levels = quorb_base::kernel_table<KeepBetweenFn>({
      {SimdLevel::kPortable, &keep_between_portable},
      {SimdLevel::kAvx2, &keep_between_avx2},
  });
  return levels;
}

KeepBetweenFn keep_between_kernel() noexcept {
  static const KeepBetweenFn chosen = keep_between_levels().best();
  return chosen;
}

}  // namespace quorb_stats::internal
