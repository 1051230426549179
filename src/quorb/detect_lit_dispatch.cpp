// Picks the lit mask row kernel for this processor once per process.
#include "quorb/detect_lit.hpp"

namespace quorb::detect {

using quorb_base::SimdLevel;

const LitRowTable& lit_row_levels() noexcept {
  static constexpr LitRowTable levels = quorb_base::kernel_table<LitRowFn>({
      {SimdLevel::kPortable, &lit_row_portable},
      {SimdLevel::kAvx2, &lit_row_avx2},
  });
  return levels;
}

LitRowFn lit_row_kernel() noexcept {
  static const LitRowFn chosen = lit_row_levels().best();
  return chosen;
}

}  // namespace quorb::detect
