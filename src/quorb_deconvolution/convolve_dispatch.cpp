// Picks the row and column pass kernels for this processor once per process.
#include "quorb_deconvolution/internal/convolve.hpp"

namespace quorb_deconvolution::internal {

using quorb_base::SimdLevel;

const RowTable& row_kernels() noexcept {
  // Both levels are listed in a constant table, one row kernel per SIMD level.
  static constexpr RowTable levels = quorb_base::kernel_table<RowFn>({
      {SimdLevel::kPortable, &convolve_row_portable},
      {SimdLevel::kAvx2, &convolve_row_avx2},
  });
  return levels;
}

const ColumnTable& column_kernels() noexcept {
  static constexpr ColumnTable levels = quorb_base::kernel_table<ColumnFn>({
      {SimdLevel::kPortable, &convolve_columns_portable},
      {SimdLevel::kAvx2, &convolve_columns_avx2},
  });
  return levels;
}

// The pair for an explicitly requested level, used when a convolver is built for a level other
// than the best one.
PassKernels pass_kernels(SimdLevel level) noexcept {
  return {row_kernels().at(level), column_kernels().at(level)};
}

PassKernels best_pass_kernels() noexcept {
  // Function-local statics are initialised once, thread-safely, on the first call, so the
  // processor is queried once per process.
  static const RowFn row = row_kernels().best();
  static const ColumnFn columns = column_kernels().best();
  return {row, columns};
}

}  // namespace quorb_deconvolution::internal
