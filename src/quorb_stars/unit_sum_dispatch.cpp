// Choice of the chunk kernel level of the index-order sums, once per process.
#include "quorb_stars/internal/unit_sum.hpp"

namespace quorb_stars::internal {

// Lists the portable and AVX2 builds of the double kernel; the static constexpr table lets every
// call return the same object.
const UnitSumTable& unit_sum_levels() noexcept {
  static constexpr UnitSumTable levels = quorb_base::kernel_table<UnitSumFn>({
      {quorb_base::SimdLevel::kPortable, &unit_sum_portable},
      {quorb_base::SimdLevel::kAvx2, &unit_sum_avx2},
  });
  return levels;
}

const UnitSumU16Table& unit_sum_u16_levels() noexcept {
  static constexpr UnitSumU16Table levels = quorb_base::kernel_table<UnitSumU16Fn>({
      {quorb_base::SimdLevel::kPortable, &unit_sum_u16_portable},
      {quorb_base::SimdLevel::kAvx2, &unit_sum_u16_avx2},
  });
  return levels;
}

UnitSumFn unit_sum() noexcept {
  // The best level is picked from the table on the first call only; later calls return this cached
  // pointer.
  static const UnitSumFn best = unit_sum_levels().best();
  return best;
}

UnitSumU16Fn unit_sum_u16() noexcept {
  // The same one-time choice, made independently from the uint16 table.
  static const UnitSumU16Fn best = unit_sum_u16_levels().best();
  return best;
}

}  // namespace quorb_stars::internal
