// The thin-plate kernel for the row kernels, with internal linkage so that each kernel's
// translation unit (compiled for its own instruction set) keeps its own copy.
#pragma once

#include <cmath>

namespace quorb_background::internal {
namespace {

[[gnu::always_inline]] inline double row_thin_plate(double r2) {
  if (r2 <= 1e-24) return 0.0;
  return (0.5 * r2) * std::log(r2);
}

}  // namespace
}  // namespace quorb_background::internal
