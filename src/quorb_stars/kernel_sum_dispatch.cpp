// Choice of the k x k row-sum level, once per process.
#include "quorb_stars/internal/kernel_sum.hpp"

namespace quorb_stars::internal {

const KernelSumTable& kernel_sum_levels() noexcept {
  static constexpr KernelSumTable levels = quorb_base::kernel_table<KernelSumFn>({
      {quorb_base::SimdLevel::kPortable, &kernel_sum_portable},
      {quorb_base::SimdLevel::kAvx2, &kernel_sum_avx2},
  });
  return levels;
}

KernelSumFn kernel_sum() noexcept {
  static const KernelSumFn best = kernel_sum_levels().best();
  return best;
}

}  // namespace quorb_stars::internal
