// Choice of the k x k row-sum level, once per process.
#include "quorb_stars/internal/kernel_sum.hpp"

namespace quorb_stars::internal {

const quorb_base::KernelLevels<KernelSumFn>& kernel_sum_levels() noexcept {
  static const quorb_base::KernelLevels<KernelSumFn> levels{kernel_sum_portable, nullptr,
                                                            kernel_sum_avx2};
  return levels;
}

KernelSumFn kernel_sum() noexcept {
  static const KernelSumFn best = kernel_sum_levels().best();
  return best;
}

}  // namespace quorb_stars::internal
