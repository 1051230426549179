// What the element-set drivers do with a decoded catalog: every record's identity, and the
// model of the first few records started and run at its epoch and a day either side.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "fuzz_input.hpp"
#include "quorb_satellites/catalog.hpp"
#include "quorb_satellites/time.hpp"

namespace quorb_fuzz {

inline void propagate_first(const quorb_satellites::SatelliteCatalog& catalog) {
  require(!catalog.records.empty(), "a catalog without records");
  for (const auto& record : catalog.records) (void)record.identity();
  const std::size_t n = std::min<std::size_t>(catalog.records.size(), 4);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& record = catalog.records[i];
    if (!record.sgp4_inputs()) continue;
    constexpr std::int64_t kDay = quorb_satellites::kMicrosPerDay;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const quorb_satellites::Instant epoch = record.epoch_instant();
    std::array<quorb_satellites::Instant, 3> at{epoch, epoch, epoch};
    if (epoch > kMin + kDay) at[0] = epoch - kDay;
    if (epoch < kMax - kDay) at[2] = epoch + kDay;
    quorb_satellites::Sgp4Cache cache;
    (void)record.propagate(at, cache);
  }
}

}  // namespace quorb_fuzz
