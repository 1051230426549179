// One chunk of the noise estimate's index-order sums, in units of the running sum's last place:
// the inner loop of the kappa-sigma estimate, one portable and one AVX2 level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorb_base/simd.hpp"

namespace quorb_stars::internal {

/// Which samples a pass keeps and what it adds: every sample, or those with
/// lower < v < upper; the sample v itself, or (v - mean) * (v - mean).
struct UnitPass {
  bool keep_all = true;
  double lower = 0.0;
  double upper = 0.0;
  bool squares = false;
  double mean = 0.0;
  /// 1 / u, u the last place of the running sum.
  double inv_u = 1.0;
};

/// A run of terms x (x = 0 for a sample left out) added to a running sum in units u of its last
/// place: each term adds q = x * inv_u rounded to the nearest integer, a tie (q an odd multiple
/// of 1/2) to the one that leaves the running sum even. `units[p]` is the run's units when the
/// running sum before it is p modulo 2 (exact below 2^53, whatever the order of the additions;
/// at or above 2^53 it stays there); `kept` counts the kept samples. `exact` tells whether every
/// q lies in [0, 2^52); when it does not, the other fields are left unspecified.
struct UnitSum {
  double units[2] = {0.0, 0.0};
  std::size_t kept = 0;
  bool exact = false;
};

using UnitSumFn = UnitSum (*)(const double* values, std::size_t n, const UnitPass& pass);
using UnitSumU16Fn = UnitSum (*)(const std::uint16_t* values, std::size_t n, const UnitPass& pass);

UnitSum unit_sum_portable(const double* values, std::size_t n, const UnitPass& pass);
UnitSum unit_sum_avx2(const double* values, std::size_t n, const UnitPass& pass);
UnitSum unit_sum_u16_portable(const std::uint16_t* values, std::size_t n, const UnitPass& pass);
UnitSum unit_sum_u16_avx2(const std::uint16_t* values, std::size_t n, const UnitPass& pass);

/// Every level of the kernel, for 64-bit float and for 16-bit samples.
using UnitSumTable = quorb_base::KernelTable<UnitSumFn, 2>;
using UnitSumU16Table = quorb_base::KernelTable<UnitSumU16Fn, 2>;
[[nodiscard]] const UnitSumTable& unit_sum_levels() noexcept;
[[nodiscard]] const UnitSumU16Table& unit_sum_u16_levels() noexcept;

/// The best level this processor runs, chosen on first use and kept.
[[nodiscard]] UnitSumFn unit_sum() noexcept;
[[nodiscard]] UnitSumU16Fn unit_sum_u16() noexcept;

}  // namespace quorb_stars::internal
