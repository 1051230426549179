// The compiled-in daily Earth-orientation table (generated source: eop_table.cpp).
#pragma once

#include <cstdint>

namespace quorb_satellites::internal {

struct EopRow {
  std::int32_t dut1;  ///< UT1 - UTC, units of 0.1 microseconds
  std::int32_t xp;    ///< pole x, microarcseconds
  std::int32_t yp;    ///< pole y, microarcseconds
};

extern const int kEopFirstMjd;
extern const int kEopDays;
extern const EopRow kEopRows[];

}  // namespace quorb_satellites::internal
