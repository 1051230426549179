/*
 * Checks the time layer through its public functions. UtcTimestamp refuses non-finite seconds and
 * names the value in the error. It writes RFC 3339 text at microsecond resolution and reads it
 * back, and each parse error keeps the refused input. Further cases pin TAI - UTC on both sides of
 * an inserted leap second, check the saturating arithmetic at the int64 limits and the NaN path of
 * instant_from_unix_seconds, and check that now_timestamp gives a recent reading with sub-second
 * precision.
 */
#include "quorb_satellites/time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_satellites {
namespace {

using quorb_base::test_support::is_error;

TEST(UtcTimestamp, NonFiniteSecondsAreRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_PRED_FORMAT2(is_error, UtcTimestamp::from_unix_seconds(inf),
                      "invalid UTC timestamp \"inf\": Unix seconds must be finite");
  EXPECT_PRED_FORMAT2(is_error, UtcTimestamp::from_unix_seconds(-inf),
                      "invalid UTC timestamp \"-inf\": Unix seconds must be finite");
  EXPECT_PRED_FORMAT2(is_error, UtcTimestamp::from_unix_seconds(std::nan("")),
                      "invalid UTC timestamp \"NaN\": Unix seconds must be finite");
  // A finite negative value is accepted unchanged; only NaN and the infinities are refused.
  EXPECT_EQ(UtcTimestamp::from_unix_seconds(-1.0)->unix_seconds(), -1.0);
}

TEST(UtcTimestamp, WritesMicroseconds) {
  struct Case {
    double seconds;
    const char* text;
  };
  // 0.0000004 s is 0.4 µs and rounds to zero microseconds. -0.5 s lies before the epoch, so it
  // must borrow into the previous day, giving 23:59:59.500000.
  const Case cases[] = {
      {1.5, "1970-01-01T00:00:01.500000Z"},           {0.0000004, "1970-01-01T00:00:00.000000Z"},
      {1709331307.25, "2024-03-01T22:15:07.250000Z"}, {-0.5, "1969-12-31T23:59:59.500000Z"},
      {951782400.0, "2000-02-29T00:00:00.000000Z"},   {1483228800.0, "2017-01-01T00:00:00.000000Z"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UtcTimestamp::from_unix_seconds(c.seconds)->to_rfc3339(), c.text) << c.seconds;
  // Far outside the calendar the text is still written; the process must not abort.
  EXPECT_FALSE(UtcTimestamp::from_unix_seconds(1e300)->to_rfc3339().empty());
}

TEST(UtcTimestamp, ReadsRfc3339) {
  struct Case {
    const char* text;
    double seconds;
  };
  // The fourth case has seven fraction digits: the digit past the microsecond is cut, not rounded,
  // so .2500009 reads as .25. The offset case subtracts +01:00 from 23:15 to reach the same UTC
  // second as the first case.
  const Case cases[] = {
      {"2024-03-01T22:15:07.250000Z", 1709331307.25},
      {"  2024-03-01t22:15:07.25z ", 1709331307.25},
      {"2024-03-01 23:15:07.25+01:00", 1709331307.25},
      {"2024-03-01T22:15:07.2500009Z", 1709331307.25},
      {"1970-01-01T00:00:00Z", 0.0},
      // The inserted second of 2016-12-31 reads as the first second of the next day.
      {"2016-12-31T23:59:60.5Z", 1483228800.5},
      {"2016-12-31T23:59:59.5Z", 1483228799.5},
  };
  for (const Case& c : cases) {
    auto t = UtcTimestamp::parse(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_DOUBLE_EQ(t->unix_seconds(), c.seconds) << c.text;
    // The round trip is compared at whole microseconds, because the written text has six fraction
    // digits and a double near 1.7e9 s cannot hold every microsecond exactly.
    auto again = UtcTimestamp::parse(t->to_rfc3339());
    ASSERT_TRUE(again);
    EXPECT_EQ(std::round(again->unix_seconds() * 1e6), std::round(t->unix_seconds() * 1e6))
        << c.text;
  }
}

TEST(UtcTimestamp, RefusedTextKeepsTheInput) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Byte positions count from 0: in "1700000000" bytes 0 to 3 are the year, and byte 4, a digit,
  // stands where the '-' is required. Text ending after the seconds is refused as a premature end.
  const Case cases[] = {
      {"2024-03-01", "invalid UTC timestamp \"2024-03-01\": premature end of input"},
      {"2024-13-01T00:00:00Z",
       "invalid UTC timestamp \"2024-13-01T00:00:00Z\": input is out of range"},
      {"2023-02-29T00:00:00Z",
       "invalid UTC timestamp \"2023-02-29T00:00:00Z\": input is out of range"},
      {"2024-03-01T00:00:00",
       "invalid UTC timestamp \"2024-03-01T00:00:00\": premature end of input"},
      {"2024-03-01T00:00:00Zx", "invalid UTC timestamp \"2024-03-01T00:00:00Zx\": trailing input"},
      {"1700000000", "invalid UTC timestamp \"1700000000\": invalid character at byte 4"},
  };
  for (const Case& c : cases) EXPECT_PRED_FORMAT2(is_error, UtcTimestamp::parse(c.text), c.message);
}

TEST(LeapOffsets, TaiMinusUtcAroundALeapSecond) {
  const std::int64_t midnight = 1483228800LL * 1'000'000;  // 2017-01-01T00:00:00Z
  EXPECT_EQ(leap_offset_of_unix(midnight - 1), 36'000'000);
  EXPECT_EQ(leap_offset_of_unix(midnight), 37'000'000);
  EXPECT_EQ(leap_offset_of_unix(0), 8'000'082);  // 1970: the drifting offsets before 1972
  // Instants inside the inserted second keep the old offset.
  EXPECT_EQ(leap_offset_of_instant(midnight + 36'500'000), 36'000'000);
  EXPECT_EQ(leap_offset_of_instant(midnight + 37'000'000), 37'000'000);
  EXPECT_EQ(leap_offset_of_instant(midnight + 35'999'999), 36'000'000);
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Both operations clamp at the int64 limits instead of wrapping.
  EXPECT_EQ(saturating_add(max, 5), max);
  EXPECT_EQ(saturating_sub(std::numeric_limits<std::int64_t>::min(), 5),
            std::numeric_limits<std::int64_t>::min());
  // A NaN second count becomes the instant of Unix time 0, which is 0 plus the 1970 offset.
  EXPECT_EQ(instant_from_unix_seconds(std::nan("")), leap_offset_of_unix(0));
}

TEST(NowTimestamp, IsRecent) {
  auto now = now_timestamp();
  ASSERT_TRUE(now);
  EXPECT_GT(now->unix_seconds(), 1.7e9);
  // The clock's nanoseconds are kept: of two readings at least one has a fraction.
  auto later = now_timestamp();
  ASSERT_TRUE(later);
  // One reading can land on a whole second by chance; both landing there would mean the fraction
  // was dropped.
  EXPECT_TRUE(std::floor(now->unix_seconds()) != now->unix_seconds() ||
              std::floor(later->unix_seconds()) != later->unix_seconds());
}

}  // namespace
}  // namespace quorb_satellites
