// Border index rules.
#include "quorb_imgproc/border.hpp"

namespace quorb_imgproc::border {
namespace {

// Non-negative remainder.
std::int64_t wrap(std::int64_t p, std::int64_t period) noexcept {
  // C++ % keeps the sign of p, so -1 % 10 is -1; adding the period gives 9.
  std::int64_t q = p % period;
  return q < 0 ? q + period : q;
}

}  // namespace

std::int64_t map_index(std::int64_t p, std::int64_t n, BorderMode mode) noexcept {
  if (p >= 0 && p < n) return p;
  switch (mode) {
    case BorderMode::kReplicate:
      return p < 0 ? 0 : n - 1;
    case BorderMode::kReflect: {
      // Period 2n: -1 -> 0, n -> n - 1.
      const std::int64_t q = wrap(p, 2 * n);
      // With n = 5 and p = -2, the remainder is 8, and 9 - 8 = 1.
      return q < n ? q : 2 * n - 1 - q;
    }
    case BorderMode::kReflect101: {
      // With n = 1 the period 2n - 2 would be zero.
      if (n == 1) return 0;
      // Period 2n - 2: -1 -> 1, n -> n - 2.
      const std::int64_t q = wrap(p, 2 * n - 2);
      return q < n ? q : 2 * n - 2 - q;
    }
  }
  // Reached only for a mode value outside the three enumerators.
  return p < 0 ? 0 : n - 1;
}

}  // namespace quorb_imgproc::border
