// Picks the threshold row kernel for this processor once per process.
#include "quorb/detect_threshold.hpp"

namespace quorb::detect {

using quorb_base::SimdLevel;

const ThresholdRowTable& threshold_row_levels() noexcept {
  static constexpr ThresholdRowTable levels = quorb_base::kernel_table<ThresholdRowFn>({
      {SimdLevel::kPortable, &threshold_row_portable},
      {SimdLevel::kAvx2, &threshold_row_avx2},
  });
  return levels;
}

ThresholdRowFn threshold_row_kernel() noexcept {
  static const ThresholdRowFn chosen = threshold_row_levels().best();
  return chosen;
}

}  // namespace quorb::detect
