// Portable level of the image kernels, and the choice of level.
#include "quorb_imgproc/internal/kernels.inl"

namespace quorb_imgproc::internal {

const Kernels& kernels_portable() noexcept {
  return kTable;
}

const Kernels& kernels_at(quorb_base::SimdLevel level) noexcept {
  return level == quorb_base::SimdLevel::kAvx2 ? kernels_avx2() : kernels_portable();
}

const Kernels& kernels() noexcept {
  static const Kernels& best = kernels_at(quorb_base::best_simd_level());
  return best;
}

bool has_fma() noexcept {
  static const bool fma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx");
  }();
  return fma;
}

}  // namespace quorb_imgproc::internal
