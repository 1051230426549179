// Picks the drizzle band kernel for this processor once per process.
#include "quorb_stacking/internal/drizzle.hpp"

namespace quorb_stacking::internal {

using quorb_base::SimdLevel;

// Falls back one level at a time: the AVX2 kernel only when FMA is also present, because that
// kernel is built with FMA; any other level at or above SSE4.1, AVX2 without FMA included, gets
// the SSE4.1 kernel.
DrizzleBandKernel drizzle_band_at(SimdLevel level) noexcept {
  if (level == SimdLevel::kAvx2 && quorb_base::has_fma()) return &drizzle_band_avx2;
  if (level >= SimdLevel::kSse41) return &drizzle_band_sse41;
  return &drizzle_band_portable;
}

DrizzleBandKernel drizzle_band_kernel() noexcept {
  // A function-local static is initialized once, on the first call, so every later call returns
  // the same kernel.
  static const DrizzleBandKernel chosen = drizzle_band_at(quorb_base::best_simd_level());
  return chosen;
}

std::vector<SimdLevel> drizzle_band_levels() {
  std::vector<SimdLevel> out;
  for (SimdLevel level : quorb_base::supported_simd_levels()) {
    // Skipped because drizzle_band_at would hand back the SSE4.1 kernel for it, which would only
    // repeat that level.
    if (level == SimdLevel::kAvx2 && !quorb_base::has_fma()) continue;
    out.push_back(level);
  }
  return out;
}

}  // namespace quorb_stacking::internal
