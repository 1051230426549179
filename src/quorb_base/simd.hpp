// Processor levels of the hot kernels, detected once per process.
#pragma once

#include <vector>

namespace quorb_base {

/// Kernel levels; every level of a kernel gives the same bits as the portable one.
enum class SimdLevel { kPortable, kSse41, kAvx2 };

[[nodiscard]] const char* simd_level_name(SimdLevel level) noexcept;
/// Levels this processor can run, portable first (for tests that compare every level).
[[nodiscard]] const std::vector<SimdLevel>& supported_simd_levels();
/// Best level this processor supports; computed on first call and kept.
[[nodiscard]] SimdLevel best_simd_level() noexcept;

/// One kernel's entry points per level. A level without its own version uses the next lower one.
template <typename Fn>
struct KernelLevels {
  Fn portable = nullptr;
  Fn sse41 = nullptr;
  Fn avx2 = nullptr;

  [[nodiscard]] Fn at(SimdLevel level) const noexcept {
    if (level == SimdLevel::kAvx2 && avx2) return avx2;
    if (level != SimdLevel::kPortable && sse41) return sse41;
    return portable;
  }
  [[nodiscard]] Fn best() const noexcept { return at(best_simd_level()); }
};

}  // namespace quorb_base
