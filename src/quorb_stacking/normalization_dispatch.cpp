// Picks the normalization kernels for this processor once per process.
#include "quorb_stacking/internal/normalization.hpp"

namespace quorb_stacking::internal {

using quorb_base::SimdLevel;

// Picks the AVX2 kernels only when the asked level is AVX2 and the processor also has FMA; every
// other level gets the portable pair.
NormalizationKernels normalization_kernels_at(SimdLevel level) noexcept {
  if (level == SimdLevel::kAvx2 && quorb_base::has_fma()) {
    return {&apply_affine_avx2, &apply_interpolated_avx2};
  }
  return {&apply_affine_portable, &apply_interpolated_portable};
}

const NormalizationKernels& normalization_kernels() noexcept {
  // This function-local static is chosen on the first call, and later calls return the same
  // reference.
  static const NormalizationKernels chosen =
      normalization_kernels_at(quorb_base::best_simd_level());
  return chosen;
}

}  // namespace quorb_stacking::internal
