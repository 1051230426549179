// Portable level of the image kernels; it defines the result every other level must give.
#include "quorb_imgproc/internal/kernels.inl"

namespace quorb_imgproc::internal {

const Kernels& kernels_portable() noexcept {
  return kTable;
}

}  // namespace quorb_imgproc::internal
