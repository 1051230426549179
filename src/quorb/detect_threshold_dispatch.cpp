// Picks the threshold row kernel for this processor once per process.
#include "quorb/detect_threshold.hpp"

namespace quorb::detect {

const quorb_base::KernelLevels<ThresholdRowFn>& threshold_row_levels() noexcept {
  static const quorb_base::KernelLevels<ThresholdRowFn> levels{
      .portable = &threshold_row_portable, .sse41 = nullptr, .avx2 = &threshold_row_avx2};
  return levels;
}

ThresholdRowFn threshold_row_kernel() noexcept {
  static const ThresholdRowFn chosen = threshold_row_levels().best();
  return chosen;
}

}  // namespace quorb::detect
