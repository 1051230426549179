// Leap offsets from ERFA's TAI - UTC table, RFC 3339 reading and writing, the payload digest.
#include "quorb_satellites/time.hpp"

#include <erfa.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/text.hpp"

namespace quorb_satellites {
namespace {

constexpr std::int64_t kMicros = 1'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil calendar algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Counting the year from March puts the leap day at the end of the year, so January and February
  // belong to the previous year; 1970-01-15 is handled as month 11 of 1969.
  y -= m <= 2;
  // An era is a 400-year Gregorian cycle of 146097 days; subtracting 399 makes the division floor
  // for negative years instead of truncating toward zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The day of the year is counted from March 1, and (153 * mp + 2) / 5 gives the days before
  // month mp. For January, mp = 10: (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. Tracing 1970-01-01: y = 1969, era = 4,
  // yoe = 369, doy = 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// This is the inverse of days_from_civil. Adding 719468 rebases the count to 0000-03-01, so each
// era again starts on March 1.
constexpr Civil civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The subtractions remove the leap days at the 4-, 100- and 400-year boundaries before dividing
  // by 365, so the last day of a cycle does not roll into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months counted from March that fall in January or February belong to the following civil year,
  // hence the added one.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  // Division truncates toward zero, so one is subtracted when the remainder is nonzero and the
  // signs differ. For example, floor_div(-1, kMicrosPerDay) is -1, not 0, so an instant just
  // before 1970 falls on 1969-12-31.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

constexpr bool is_leap_year(std::int64_t y) noexcept {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12. The range check in parse_rfc3339_instant tests month before day, so its
  // short-circuit keeps the index in bounds.
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

}  // namespace

// On overflow the result clamps to the int64 extreme that the sign of b points to, instead of
// wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r))
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}

namespace {

// TAI - UTC straight from ERFA (the drifting offsets of 1960 to 1971 need the day fraction).
std::int64_t erfa_offset(std::int64_t unix_us) noexcept {
  const std::int64_t day = floor_div(unix_us, kMicrosPerDay);
  // ERFA's table starts in 1960 and its calendar stops far inside the instant range.
  if (day < days_from_civil(1960, 1, 1) || day > days_from_civil(100000, 1, 1)) return 0;
  const Civil c = civil_from_days(day);
  // This is the part of the day elapsed, in [0, 1), because day is a floored quotient.
  const double fraction = static_cast<double>(unix_us - day * kMicrosPerDay) / kMicrosPerDay;
  double delta = 0.0;
  // A negative status from eraDat is an error and yields zero; positive statuses are warnings, and
  // their delta is kept.
  if (eraDat(static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day), fraction,
             &delta) < 0)
    return 0;
  return quorb_base::saturating_cast<std::int64_t>(std::round(delta * 1e6));
}

// From 1972 on the offset is a whole number of seconds that changes only at the start of a
// month: the changes, read from ERFA once, answer every later lookup by a binary search.
struct LeapStep {
  std::int64_t from_us;
  std::int64_t offset_us;
};

// The table is built once on first use. It samples the first of every month from 1972 to 2300 and
// keeps a step only when the offset changes, so from_us ascends and the front is 1972-01-01.
const std::vector<LeapStep>& leap_steps() {
  static const std::vector<LeapStep> steps = [] {
    std::vector<LeapStep> out;
    for (int year = 1972; year <= 2300; ++year)
      for (unsigned month = 1; month <= 12; ++month) {
        const std::int64_t from = days_from_civil(year, month, 1) * kMicrosPerDay;
        const std::int64_t offset = erfa_offset(from);
        if (out.empty() || out.back().offset_us != offset) out.push_back({from, offset});
      }
    return out;
  }();
  return steps;
}

}  // namespace

std::int64_t leap_offset_of_unix(std::int64_t unix_us) noexcept {
  const auto& steps = leap_steps();
  // Before 1972 the offset can change within a day, so ERFA is asked directly with the day
  // fraction.
  if (unix_us < steps.front().from_us) return erfa_offset(unix_us);
  // upper_bound finds the first step starting after unix_us, so the step before it is the one in
  // force. It cannot be begin, because unix_us is at least the front's from_us here.
  const auto it = std::upper_bound(steps.begin(), steps.end(), unix_us,
                                   [](std::int64_t u, const LeapStep& s) { return u < s.from_us; });
  return std::prev(it)->offset_us;
}

std::int64_t leap_offset_of_instant(Instant instant) noexcept {
  // One step back to UTC lands before an inserted second for instants inside it, so their
  // offset is the one before the leap; leaps are months apart, so one step suffices.
  const std::int64_t first = saturating_sub(instant, leap_offset_of_unix(instant));
  return leap_offset_of_unix(first);
}

// An Instant is Unix microseconds plus the TAI - UTC offset, so it keeps counting through inserted
// seconds.
Instant instant_from_unix_seconds(double unix_seconds) noexcept {
  const auto u = quorb_base::saturating_cast<std::int64_t>(std::round(unix_seconds * 1e6));
  return saturating_add(u, leap_offset_of_unix(u));
}

double unix_seconds_of(Instant instant) noexcept {
  return static_cast<double>(saturating_sub(instant, leap_offset_of_instant(instant))) * 1e-6;
}

double utc_mjd_of(Instant instant) noexcept {
  const std::int64_t u = saturating_sub(instant, leap_offset_of_instant(instant));
  // 40587 is the Modified Julian Date of 1970-01-01.
  return static_cast<double>(u) / static_cast<double>(kMicrosPerDay) + 40587.0;
}

namespace {

// Reader is a cursor over the text; peek reads without a bounds check, so callers test at_end
// first.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  [[nodiscard]] bool at_end() const noexcept { return pos_ >= s_.size(); }
  [[nodiscard]] char peek() const noexcept { return s_[pos_]; }
  [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
  void skip() noexcept { ++pos_; }

  // Exactly `n` decimal digits.
  [[nodiscard]] std::expected<int, std::string> digits(int n) {
    // n is at most 4 in this file, so v cannot overflow an int.
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (at_end()) return std::unexpected(std::string("premature end of input"));
      const char c = s_[pos_];
      if (c < '0' || c > '9') return std::unexpected(invalid());
      v = v * 10 + (c - '0');
      ++pos_;
    }
    return v;
  }
  [[nodiscard]] std::expected<void, std::string> expect(std::string_view choices) {
    if (at_end()) return std::unexpected(std::string("premature end of input"));
    if (choices.find(s_[pos_]) == std::string_view::npos) return std::unexpected(invalid());
    ++pos_;
    return {};
  }
  [[nodiscard]] std::string invalid() const {
    return "invalid character at byte " + std::to_string(pos_);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<Instant, std::string> parse_rfc3339_instant(std::string_view text,
                                                          bool utc_without_offset) {
  // White space around the timestamp is trimmed before parsing, so positions in error messages
  // count from the trimmed text.
  Reader r(quorb_base::trim_unicode_white_space(text));
  QUORB_ASSIGN_OR_RETURN(const int year, r.digits(4));
  QUORB_TRY(r.expect("-"));
  QUORB_ASSIGN_OR_RETURN(const int month, r.digits(2));
  QUORB_TRY(r.expect("-"));
  QUORB_ASSIGN_OR_RETURN(const int day, r.digits(2));
  // The date and time may be separated by T, t or a space.
  QUORB_TRY(r.expect("Tt "));
  QUORB_ASSIGN_OR_RETURN(const int hour, r.digits(2));
  QUORB_TRY(r.expect(":"));
  QUORB_ASSIGN_OR_RETURN(const int minute, r.digits(2));
  QUORB_TRY(r.expect(":"));
  QUORB_ASSIGN_OR_RETURN(const int second, r.digits(2));
  std::int64_t fraction_us = 0;
  if (!r.at_end() && r.peek() == '.') {
    r.skip();
    int count = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      // Digits after the sixth are consumed but dropped, which truncates rather than rounds:
      // ".1234567" gives 123456 microseconds.
      if (count < 6) fraction_us = fraction_us * 10 + (r.peek() - '0');
      ++count;
      r.skip();
    }
    // A dot with no digit after it is rejected.
    if (count == 0)
      return std::unexpected(r.at_end() ? std::string("premature end of input") : r.invalid());
    // Short fractions are scaled up to microseconds: ".5" becomes 500000.
    for (int i = count; i < 6; ++i) fraction_us *= 10;
  }
  std::int64_t offset_s = 0;
  if (r.at_end()) {
    // Without an offset, the text is read as UTC only if utc_without_offset allows it.
    if (!utc_without_offset) return std::unexpected(std::string("premature end of input"));
  } else if (r.peek() == 'Z' || r.peek() == 'z') {
    r.skip();
  } else if (r.peek() == '+' || r.peek() == '-') {
    const int sign = r.peek() == '-' ? -1 : 1;
    r.skip();
    QUORB_ASSIGN_OR_RETURN(const int oh, r.digits(2));
    QUORB_TRY(r.expect(":"));
    QUORB_ASSIGN_OR_RETURN(const int om, r.digits(2));
    if (oh > 23 || om > 59) return std::unexpected(std::string("input is out of range"));
    // The offset is subtracted later, so "+02:00" moves the instant two hours earlier toward UTC.
    offset_s = sign * (oh * 3600 + om * 60);
  } else {
    return std::unexpected(r.invalid());
  }
  if (!r.at_end()) return std::unexpected(std::string("trailing input"));
  // Second 60 is accepted only at minute 59. The hour is not required to be 23, because a UTC
  // offset can place a leap second at another local hour.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 60 || (second == 60 && minute != 59))
    return std::unexpected(std::string("input is out of range"));
  const std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // A leap second is computed as :59 and then given one extra second after the leap offset is
  // added, so it lands inside the inserted second rather than on the next minute.
  const int whole = second == 60 ? 59 : second;
  const std::int64_t unix_us =
      ((days * 86400 + hour * 3600 + minute * 60 + whole) - offset_s) * kMicros + fraction_us;
  Instant instant = saturating_add(unix_us, leap_offset_of_unix(unix_us));
  if (second == 60) instant = saturating_add(instant, kMicros);
  return instant;
}

std::string format_unix_micros(std::int64_t unix_us) {
  // Flooring keeps in_day nonnegative for instants before 1970, so the time-of-day fields never
  // print negative.
  const std::int64_t day = floor_div(unix_us, kMicrosPerDay);
  const std::int64_t in_day = unix_us - day * kMicrosPerDay;
  const Civil c = civil_from_days(day);
  const std::int64_t secs = in_day / kMicros;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ",
                static_cast<long long>(c.year), c.month, c.day, static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60),
                static_cast<long long>(in_day % kMicros));
  return buf;
}

// NaN and infinities are rejected; every finite value is accepted.
std::expected<UtcTimestamp, Error> UtcTimestamp::from_unix_seconds(double seconds) {
  if (!std::isfinite(seconds))
    return std::unexpected(
        Error::invalid_timestamp(quorb_base::format_float(seconds), "Unix seconds must be finite"));
  return UtcTimestamp(seconds);
}

std::expected<UtcTimestamp, Error> UtcTimestamp::parse(std::string_view text) {
  auto instant = parse_rfc3339_instant(text);
  if (!instant)
    return std::unexpected(Error::invalid_timestamp(std::string(text), std::move(instant).error()));
  // The parsed Instant is turned back into Unix seconds through the leap offset in force at that
  // instant.
  return from_unix_seconds(unix_seconds_of(*instant));
}

std::string UtcTimestamp::to_rfc3339() const {
  // The value goes through the same Instant conversion that parsing uses, so formatting applies
  // the same leap-offset lookups.
  const auto u = quorb_base::saturating_cast<std::int64_t>(std::round(unix_seconds_ * 1e6));
  const Instant instant = saturating_add(u, leap_offset_of_unix(u));
  return format_unix_micros(saturating_sub(instant, leap_offset_of_instant(instant)));
}

std::expected<UtcTimestamp, Error> now_timestamp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  double seconds = 0.0;
  // A clock at or before the epoch yields zero seconds. Whole seconds and nanoseconds are
  // converted separately before being added as doubles.
  if (since.count() > 0) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
    seconds = static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
  }
  return UtcTimestamp::from_unix_seconds(seconds);
}

}  // namespace quorb_satellites
