// Processor feature detection for kernel dispatch.
#include "quorb_base/simd.hpp"

namespace quorb_base {

const SimdSupport& simd_support() {
  // Detected once in a static initializer; portable goes in first and each further level in
  // ascending order, so levels.back() is the best.
  static const SimdSupport support = [] {
    SimdSupport s;
    s.levels.push_back(SimdLevel::kPortable);
    // Initializes the data behind __builtin_cpu_supports before the queries below.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse4.1")) s.levels.push_back(SimdLevel::kSse41);
    if (__builtin_cpu_supports("avx2")) s.levels.push_back(SimdLevel::kAvx2);
    // FMA is reported only when AVX is present as well.
    s.fma = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx");
    return s;
  }();
  return support;
}

const char* simd_level_name(SimdLevel level) noexcept {
  switch (level) {
    case SimdLevel::kPortable:
      return "portable";
    case SimdLevel::kSse41:
      return "sse4.1";
    case SimdLevel::kAvx2:
      return "avx2";
  }
  // Reached only for a value outside the named levels.
  return "portable";
}

const std::vector<SimdLevel>& supported_simd_levels() {
  return simd_support().levels;
}

SimdLevel best_simd_level() noexcept {
  static const SimdLevel best = simd_support().levels.back();
  return best;
}

bool has_fma() noexcept {
  static const bool fma = simd_support().fma;
  return fma;
}

}  // namespace quorb_base
