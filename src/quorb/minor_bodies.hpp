// Calendar dates to Julian Dates.
#pragma once

#include <cstdint>

namespace quorb::minor_bodies {

/// Julian Date of a Gregorian calendar date; `day` is the day of the month plus the fraction of
/// the day (1.5 is noon of the first). The Gregorian correction applies to every date.
[[nodiscard]] double julian_date(std::int32_t year, std::uint32_t month, double day) noexcept;

}  // namespace quorb::minor_bodies
