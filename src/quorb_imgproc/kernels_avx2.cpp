// AVX2 level of the image kernels (the same bodies compiled with -mavx2).
#include "quorb_imgproc/internal/kernels.inl"

namespace quorb_imgproc::internal {

const Kernels& kernels_avx2() noexcept {
  return kTable;
}

}  // namespace quorb_imgproc::internal
