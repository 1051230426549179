// Picks the VNG interior kernel for this processor once per process.
#include "quorb_stacking/internal/vng.hpp"

namespace quorb_stacking::internal {

using quorb_base::SimdLevel;

const VngTable& vng_kernels() noexcept {
  static constexpr VngTable levels = quorb_base::kernel_table<VngKernel>({
      {SimdLevel::kPortable, &vng_kernel_portable},
      {SimdLevel::kAvx2, &vng_kernel_avx2},
  });
  return levels;
}

VngKernel vng_kernel() noexcept {
  static const VngKernel chosen = vng_kernels().best();
  return chosen;
}

}  // namespace quorb_stacking::internal
