/*
 * Compares julian_date exactly with known Julian Dates, covering a .5 day fraction, a leap day and
 * the March day after it, year 1600 and year −4712.
 */
#include "quorb/minor_bodies.hpp"

#include <gtest/gtest.h>

namespace quorb {
namespace {

TEST(JulianDate, KnownDates) {
  struct Case {
    int year;
    unsigned month;
    double day;
    double jd;
  } cases[] = {
      {2000, 1, 1.5, 2451545.0}, {1970, 1, 1.0, 2440587.5},   {2024, 2, 29.0, 2460369.5},
      {2024, 3, 1.0, 2460370.5}, {1999, 12, 31.0, 2451543.5}, {1600, 3, 1.0, 2305507.5},
      {-4712, 3, 1.0, 97.5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(minor_bodies::julian_date(c.year, c.month, c.day), c.jd) << c.year << "-" << c.month;
}

}  // namespace
}  // namespace quorb
