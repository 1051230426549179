// Processor feature detection for kernel dispatch.
#include "quorb_base/simd.hpp"

namespace quorb_base {

const char* simd_level_name(SimdLevel level) noexcept {
  switch (level) {
    case SimdLevel::kPortable:
      return "portable";
    case SimdLevel::kSse41:
      return "sse4.1";
    case SimdLevel::kAvx2:
      return "avx2";
  }
  return "portable";
}

const std::vector<SimdLevel>& supported_simd_levels() {
  static const std::vector<SimdLevel> levels = [] {
    std::vector<SimdLevel> v{SimdLevel::kPortable};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.1")) v.push_back(SimdLevel::kSse41);
    if (__builtin_cpu_supports("avx2")) v.push_back(SimdLevel::kAvx2);
    return v;
  }();
  return levels;
}

SimdLevel best_simd_level() noexcept {
  static const SimdLevel best = supported_simd_levels().back();
  return best;
}

}  // namespace quorb_base
