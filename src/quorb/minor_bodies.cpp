// Julian Date of a calendar date.
#include "quorb/minor_bodies.hpp"

#include <cmath>

namespace quorb::minor_bodies {

double julian_date(std::int32_t year, std::uint32_t month, double day) noexcept {
  double y = year;
  double m = month;
  // January and February count as months 13 and 14 of the previous year, so a leap day falls at
  // the year's end. b applies the Gregorian century correction.
  if (month < 3) {
    y -= 1.0;
    m += 12.0;
  }
  const double a = std::floor(y / 100.0);
  const double b = 2.0 - a + std::floor(a * 0.25);
  return std::floor(30.6001 * (m + 1.0)) + std::floor(365.25 * (y + 4716.0)) + day + b - 1524.5;
}

}  // namespace quorb::minor_bodies
