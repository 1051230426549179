// Picks the resampler's interpolation kernel for this processor once per process.
#include "quorb_stacking/internal/resample.hpp"

namespace quorb_stacking::internal {

using quorb_base::SimdLevel;

const ResampleRowTable& resample_row_kernels() noexcept {
  static constexpr ResampleRowTable levels = quorb_base::kernel_table<ResampleRowKernel>({
      {SimdLevel::kPortable, &resample_row_portable},
      {SimdLevel::kAvx2, &resample_row_avx2},
  });
  return levels;
}

ResampleRowKernel resample_row_kernel() noexcept {
  static const ResampleRowKernel chosen = resample_row_kernels().best();
  return chosen;
}

}  // namespace quorb_stacking::internal
