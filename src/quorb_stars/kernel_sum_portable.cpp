// Portable level of the k x k row sum.
#include "quorb_stars/internal/kernel_sum.inl"

namespace quorb_stars::internal {

void kernel_sum_portable(const double* const* rows, std::size_t k, const double* w,
                         std::size_t count, double* out) {
  kernel_sum_body(rows, k, w, count, out);
}

}  // namespace quorb_stars::internal
