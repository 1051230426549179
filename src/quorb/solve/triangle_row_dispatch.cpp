// Picks the triangle row kernels for this processor once per process.
#include "quorb/solve/triangle_row.hpp"

namespace quorb::solve {

using quorb_base::SimdLevel;

const TriangleRowTable& triangle_row_levels() noexcept {
  // Built at compile time, one entry per SIMD level; the returned reference stays valid for the
  // whole program because the table is static.
  static constexpr TriangleRowTable levels = quorb_base::kernel_table<TriangleRowFn>({
      {SimdLevel::kPortable, &triangle_row_portable},
      {SimdLevel::kAvx2, &triangle_row_avx2},
  });
  return levels;
}

TriangleRowFn triangle_row_kernel() noexcept {
  // This is a function-local static, so best() runs only on the first call (C++ runs that
  // initialisation once, even across threads), and every later call returns the same pointer.
  static const TriangleRowFn chosen = triangle_row_levels().best();
  return chosen;
}

const CatalogRowTable& catalog_row_levels() noexcept {
  static constexpr CatalogRowTable levels = quorb_base::kernel_table<CatalogRowFn>({
      {SimdLevel::kPortable, &catalog_row_portable},
      {SimdLevel::kAvx2, &catalog_row_avx2},
  });
  return levels;
}

CatalogRowFn catalog_row_kernel() noexcept {
  // This is the same one-time choice as triangle_row_kernel, made separately from the catalog
  // table.
  static const CatalogRowFn chosen = catalog_row_levels().best();
  return chosen;
}

}  // namespace quorb::solve
