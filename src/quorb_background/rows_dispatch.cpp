// Picks the row kernels for this processor once per process.
#include <algorithm>

#include "quorb_background/internal/rows.hpp"

namespace quorb_background::internal {

namespace {

// This checks whether AVX2 appears among the levels that quorb_base reports for this processor.
bool runs_avx2() {
  const auto& levels = quorb_base::supported_simd_levels();
  return std::find(levels.begin(), levels.end(), quorb_base::SimdLevel::kAvx2) != levels.end();
}

}  // namespace

// Portable comes first and the AVX2 version is appended when supported, so back() is the most
// capable version.
std::vector<RowKernel<PolynomialRowFn>> polynomial_row_kernels() {
  std::vector<RowKernel<PolynomialRowFn>> out{{"portable", &polynomial_row_portable}};
  if (runs_avx2()) out.push_back({"avx2", &polynomial_row_avx2});
  return out;
}

std::vector<RowKernel<RadialRowFn>> radial_basis_row_kernels() {
  std::vector<RowKernel<RadialRowFn>> out{{"portable", &radial_basis_row_portable}};
  // The radial version also needs FMA, because its squared distances use a fused multiply-add
  // intrinsic.
  if (runs_avx2() && quorb_base::has_fma()) out.push_back({"avx2", &radial_basis_row_avx2});
  return out;
}

PolynomialRowFn polynomial_row() noexcept {
  // The function-local static is initialised once, even under concurrent first calls, so detection
  // runs once per process.
  static const PolynomialRowFn chosen = polynomial_row_kernels().back().fn;
  return chosen;
}

RadialRowFn radial_basis_row() noexcept {
  static const RadialRowFn chosen = radial_basis_row_kernels().back().fn;
  return chosen;
}

}  // namespace quorb_background::internal
