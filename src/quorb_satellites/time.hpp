// UTC time stamps, the leap-second-continuous instants of the propagation code, RFC 3339 text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "quorb_satellites/error.hpp"

namespace quorb_satellites {

/// Signed microseconds since 1970-01-01T00:00:00 on a scale that counts leap seconds: the
/// instant of a UTC time is its Unix microseconds plus TAI - UTC, so an instant plus 32.184 s is
/// Terrestrial Time.
using Instant = std::int64_t;

inline constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

/// Microseconds to subtract from an instant to get Unix microseconds (TAI - UTC there; during
/// an inserted leap second the offset before it).
[[nodiscard]] std::int64_t leap_offset_of_instant(Instant instant) noexcept;
/// Microseconds to add to a Unix microsecond count to get an instant (TAI - UTC there).
[[nodiscard]] std::int64_t leap_offset_of_unix(std::int64_t unix_us) noexcept;

/// Saturating signed 64-bit addition and subtraction.
[[nodiscard]] std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept;
[[nodiscard]] std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept;

/// Unix seconds (round to the microsecond, saturating) to an instant.
[[nodiscard]] Instant instant_from_unix_seconds(double unix_seconds) noexcept;
/// An instant to Unix seconds.
[[nodiscard]] double unix_seconds_of(Instant instant) noexcept;
/// The UTC modified Julian date of an instant.
[[nodiscard]] double utc_mjd_of(Instant instant) noexcept;

/// RFC 3339 date-time (surrounding white space ignored; "T", "t" or a blank between date and
/// time; "Z", "z" or a numeric offset; any number of fraction digits, cut at the microsecond;
/// second 60 for a leap second) to an instant, or the reason it was refused. With
/// `utc_without_offset` a text that ends after the seconds is read as UTC (OMM epochs).
[[nodiscard]] std::expected<Instant, std::string> parse_rfc3339_instant(
    std::string_view text, bool utc_without_offset = false);
/// Unix microseconds as "%Y-%m-%dT%H:%M:%S.%fZ" with six fraction digits.
[[nodiscard]] std::string format_unix_micros(std::int64_t unix_us);

/// A UTC instant as Unix seconds (leap seconds not counted), always finite.
class UtcTimestamp {
 public:
  /// Any finite value; NaN or an infinity gives InvalidTimestamp "Unix seconds must be finite".
  [[nodiscard]] static std::expected<UtcTimestamp, Error> from_unix_seconds(double seconds);
  /// An RFC 3339 date-time; refused text gives InvalidTimestamp with the reader's reason.
  [[nodiscard]] static std::expected<UtcTimestamp, Error> parse(std::string_view text);

  [[nodiscard]] double unix_seconds() const noexcept { return unix_seconds_; }
  /// RFC 3339 at microsecond resolution, e.g. 2024-03-01T22:15:07.250000Z.
  [[nodiscard]] std::string to_rfc3339() const;

  friend bool operator==(const UtcTimestamp&, const UtcTimestamp&) = default;

 private:
  explicit UtcTimestamp(double s) : unix_seconds_(s) {}
  double unix_seconds_;
};

/// The system clock as a time stamp (0 before the Unix epoch).
[[nodiscard]] std::expected<UtcTimestamp, Error> now_timestamp();

/// Where a source reads the current time: `now_timestamp`, or a fixed time in tests.
using Clock = std::function<std::expected<UtcTimestamp, Error>()>;

}  // namespace quorb_satellites
