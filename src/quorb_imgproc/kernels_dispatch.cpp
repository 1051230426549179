// Picks the level of the image kernels for this processor once per process.
#include "quorb_imgproc/internal/kernels.hpp"

namespace quorb_imgproc::internal {

using quorb_base::SimdLevel;

const KernelsTable& kernel_levels() noexcept {
  static constexpr KernelsTable levels = quorb_base::kernel_table<KernelsFn>({
      {SimdLevel::kPortable, &kernels_portable},
      {SimdLevel::kAvx2, &kernels_avx2},
  });
  return levels;
}

const Kernels& kernels_at(SimdLevel level) noexcept {
  return kernel_levels().at(level)();
}

const Kernels& kernels() noexcept {
  static const Kernels& best = kernel_levels().best()();
  return best;
}

}  // namespace quorb_imgproc::internal
