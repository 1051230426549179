// Photo metadata from EXIF: field rules, capture time, GPS position, scale hint and JSON form.
#include "quorb_image_io/photo_metadata.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "quorb_base/angles.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/text.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb_image_io {
namespace {

namespace exif = quorb_picture::exif;

using exif::Exif;
using exif::Field;
using exif::FieldType;
using exif::Ifd;

namespace tag {
// The GPS tag numbers are counted within the GPS directory, which is why they are looked up
// together with Ifd::kGps.
constexpr std::uint16_t kMake = 0x010F, kModel = 0x0110, kOrientation = 0x0112;
constexpr std::uint16_t kExposureTime = 0x829A, kDateTimeOriginal = 0x9003;
constexpr std::uint16_t kOffsetTimeOriginal = 0x9011, kFocalLength = 0x920A;
constexpr std::uint16_t kSubSecTimeOriginal = 0x9291, kFocalLength35mm = 0xA405;
constexpr std::uint16_t kGpsLatitudeRef = 1, kGpsLatitude = 2, kGpsLongitudeRef = 3;
constexpr std::uint16_t kGpsLongitude = 4, kGpsAltitudeRef = 5, kGpsAltitude = 6;
constexpr std::uint16_t kGpsTimeStamp = 7, kGpsImgDirectionRef = 16, kGpsImgDirection = 17;
constexpr std::uint16_t kGpsDateStamp = 29;
}  // namespace tag

// The value is kept only when it is present and passes the rule; otherwise the result is none.
std::optional<double> keep_if(std::optional<double> v, bool (*rule)(double)) {
  if (v && rule(*v)) return v;
  return std::nullopt;
}

// The value is the field's first unsigned value, or none when the field is absent or has no
// unsigned value.
std::optional<std::uint32_t> first_unsigned(const Field* f) {
  if (!f) return std::nullopt;
  return f->unsigned_at(0);
}

// ---- Calendar arithmetic -------------------------------------------------------------------

struct Date {
  int year, month, day;
};

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool is_leap_year(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool is_real_date(const Date& d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d.month < 1 || d.month > 12 || d.day < 1) return false;
  // February gains a 29th day only in leap years, so day 29 of month 2 passes only then.
  const int days = kDays[d.month - 1] + (d.month == 2 && is_leap_year(d.year) ? 1 : 0);
  return d.day <= days;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(Date d) {
  // The year is counted from March, so a leap day falls at its end. For the epoch day, y is 1969,
  // era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  const std::int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  // Taking 399 off a negative year makes the division round down, so years before 0 fall in the
  // era below.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (d.month + (d.month > 2 ? -3 : 9)) + 2) / 5 + d.day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// This inverts days_from_civil: z = 0 gives back month 1, day 1 of 1970, and negative z counts
// back from there.
Date civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Date{static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0)), month, day};
}

/// A UTC instant: seconds since the epoch (a leap second is kept as second 59 plus the flag)
/// and nanoseconds.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool leap = false;
};

// "YYYY-MM-DDTHH:MM:SS" with a four-digit year and two-digit fields.
std::string date_time_text(const Date& d, int hour, int minute, int second) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", d.year, d.month, d.day, hour,
                minute, second);
  return buf;
}

// The seconds are divided rounding down, so -1 gives day -1 with 86399 seconds left, which prints
// as 23:59:59 of the day before the epoch.
std::string rfc3339_utc(const Instant& t) {
  const std::int64_t days = t.seconds >= 0 ? t.seconds / 86400 : (t.seconds - 86399) / 86400;
  const std::int64_t rem = t.seconds - days * 86400;
  const Date d = civil_from_days(days);
  // A leap second is stored as second 59 with the flag, and printing adds the flag back to show
  // 60.
  const int second = static_cast<int>(rem % 60) + (t.leap ? 1 : 0);
  std::string out =
      date_time_text(d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), second);
  if (t.nanos != 0) {
    char frac[16];
    // The fraction uses the shortest of 3, 6 or 9 digits that loses nothing: 250000 ns prints as
    // .000250, and 1500 ns as .000001500.
    if (t.nanos % 1'000'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03u", t.nanos / 1'000'000);
    } else if (t.nanos % 1000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06u", t.nanos / 1000);
    } else {
      std::snprintf(frac, sizeof frac, ".%09u", t.nanos);
    }
    out += frac;
  }
  return out + "Z";
}

/// A cursor over a date/time text, reading fixed-width fields.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  // Exactly n digits must follow, or the result is none and the cursor does not move. pos_ never
  // passes the text's size, so the subtraction cannot wrap.
  std::optional<int> digits(std::size_t n) {
    if (s_.size() - pos_ < n) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }
  // The cursor moves past c only when c is the next character.
  bool literal(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool done() const { return pos_ == s_.size(); }
  std::optional<char> peek() const {
    if (pos_ >= s_.size()) return std::nullopt;
    return s_[pos_];
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// The date is YYYY, separator, MM, separator, DD. Fields of the right width that name no real day,
// such as month 13, are refused.
std::optional<Date> scan_date(Scanner& s, char separator) {
  const auto y = s.digits(4);
  if (!y || !s.literal(separator)) return std::nullopt;
  const auto m = s.digits(2);
  if (!m || !s.literal(separator)) return std::nullopt;
  const auto d = s.digits(2);
  if (!d) return std::nullopt;
  const Date date{*y, *m, *d};
  if (!is_real_date(date)) return std::nullopt;
  return date;
}

struct LocalTime {
  Date date;
  int hour, minute, second;  // second 60 is a leap second
};

// Seconds up to 60 are allowed for a leap second. Text after the seconds is left to the caller.
std::optional<LocalTime> scan_date_time(Scanner& s, char date_sep, char between) {
  const auto date = scan_date(s, date_sep);
  if (!date || !s.literal(between)) return std::nullopt;
  const auto h = s.digits(2);
  if (!h || !s.literal(':')) return std::nullopt;
  const auto m = s.digits(2);
  if (!m || !s.literal(':')) return std::nullopt;
  const auto sec = s.digits(2);
  if (!sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return LocalTime{*date, *h, *m, *sec};
}

std::int64_t epoch_seconds(const Date& d, int hour, int minute, int second) {
  return days_from_civil(d) * 86400 + hour * 3600 + minute * 60 + second;
}

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" into a UTC instant.
std::optional<Instant> parse_rfc3339(std::string_view text) {
  Scanner s(text);
  const auto t = scan_date_time(s, '-', 'T');
  if (!t) return std::nullopt;
  std::uint32_t nanos = 0;
  if (s.literal('.')) {
    int n = 0;
    bool any = false;
    while (s.peek() && *s.peek() >= '0' && *s.peek() <= '9') {
      const int digit = *s.digits(1);
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(digit);
      ++n;
      any = true;
    }
    // A point must be followed by at least one digit.
    if (!any) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (!s.literal('Z') && !s.literal('z')) {
    int sign = 0;
    if (s.literal('+')) {
      sign = 1;
    } else if (s.literal('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    const auto oh = s.digits(2);
    if (!oh || !s.literal(':')) return std::nullopt;
    const auto om = s.digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  }
  // Any text left after the offset makes the whole string invalid.
  if (!s.done()) return std::nullopt;
  const bool leap = t->second == 60;
  Instant out;
  out.seconds = epoch_seconds(t->date, t->hour, t->minute, leap ? 59 : t->second) - offset;
  out.nanos = nanos;
  out.leap = leap;
  return out;
}

// ---- Capture time ---------------------------------------------------------------------------

struct TimeOutcome {
  std::optional<Instant> time;
  std::optional<std::string> warning;
};

// The EXIF local time is accepted only with its offset. It is rebuilt as RFC 3339 text with dashes
// and a T, the sub-second digits as the fraction and the offset at the end, then parsed by
// parse_rfc3339, which also checks the offset. SubSecTimeOriginal 5 becomes .5.
TimeOutcome time_from_original(const PhotoMetadata& m) {
  Scanner s(*m.date_time_original);
  const auto local = scan_date_time(s, ':', ' ');
  if (!local || !s.done()) return {std::nullopt, "invalid EXIF DateTimeOriginal"};
  if (!m.offset_time_original)
    return {std::nullopt,
            "EXIF DateTimeOriginal has no OffsetTimeOriginal and there is no GPS time; UTC time "
            "is unknown"};
  std::string fraction;
  if (m.sub_sec_time_original) {
    const std::string& sub = *m.sub_sec_time_original;
    if (!std::all_of(sub.begin(), sub.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return {std::nullopt, "invalid EXIF SubSecTimeOriginal"};
    fraction = "." + sub.substr(0, 9);
  }
  const LocalTime& t = *local;
  const std::string text =
      date_time_text(t.date, t.hour, t.minute, t.second) + fraction + *m.offset_time_original;
  const auto instant = parse_rfc3339(text);
  if (!instant) return {std::nullopt, "invalid EXIF OffsetTimeOriginal"};
  return {instant, std::nullopt};
}

// The GPS date is YYYY:MM:DD and the time three rationals. A zero denominator gives an infinite or
// NaN part, which the range test refuses. Hour and minute must be whole. A seconds fraction that
// rounds up to 1e9 ns is held at 999999999, and second 60 is kept as 59 without the leap flag.
std::optional<Instant> time_from_gps(const Exif& exif) {
  const auto date_text = text(exif.find(tag::kGpsDateStamp, Ifd::kGps));
  if (!date_text) return std::nullopt;
  Scanner s(*date_text);
  const auto date = scan_date(s, ':');
  if (!date || !s.done()) return std::nullopt;
  const Field* stamp = exif.find(tag::kGpsTimeStamp, Ifd::kGps);
  if (!stamp || !stamp->is(FieldType::kRational) || stamp->count != 3) return std::nullopt;
  double hms[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const auto r = stamp->rational_at(i);
    hms[i] = static_cast<double>(r->first) / static_cast<double>(r->second);
  }
  const double h = hms[0], m = hms[1], sec = hms[2];
  if (!(h >= 0 && h < 24 && m >= 0 && m < 60 && sec >= 0 && sec < 61)) return std::nullopt;
  if (h != std::floor(h) || m != std::floor(m)) return std::nullopt;
  const double whole = std::floor(sec);
  const double nanos = std::min(std::round((sec - whole) * 1e9), 999'999'999.0);
  Instant out;
  out.seconds = epoch_seconds(*date, static_cast<int>(h), static_cast<int>(m),
                              static_cast<int>(std::min(whole, 59.0)));
  out.nanos = static_cast<std::uint32_t>(nanos);
  return out;
}

// ---- JSON ------------------------------------------------------------------------------------

void json_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
          out += esc;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void json_number(std::string& out, double v) {
  // Whole numbers keep ".0" so that they read back as floats.
  out += quorb_base::format_float_debug(v);
}

// key writes an opening brace before the first name and a comma before every later one. raw lets a
// caller append a nested value right after key, and finish closes the object, giving {} when no
// key was written.
class JsonObject {
 public:
  void key(std::string_view name) {
    out_ += first_ ? "{" : ",";
    first_ = false;
    json_string(out_, name);
    out_ += ':';
  }
  void text(std::string_view name, const std::optional<std::string>& v) {
    key(name);
    if (v) {
      json_string(out_, *v);
    } else {
      out_ += "null";
    }
  }
  void real(std::string_view name, const std::optional<double>& v) {
    key(name);
    if (v) {
      json_number(out_, *v);
    } else {
      out_ += "null";
    }
  }
  void integer(std::string_view name, const std::optional<std::uint32_t>& v) {
    key(name);
    out_ += v ? std::to_string(*v) : "null";
  }
  std::string& raw() { return out_; }
  std::string finish() { return std::move(out_) + (first_ ? "{}" : "}"); }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace

std::string_view capture_time_source_text(CaptureTimeSource source) noexcept {
  return source == CaptureTimeSource::kGps ? "gps" : "date_time_original";
}

// The first ASCII value must be valid UTF-8. NUL padding at either end is stripped before white
// space is trimmed, and a value left empty counts as absent.
std::optional<std::string> text(const Field* field) {
  if (!field) return std::nullopt;
  const auto first = field->first_ascii();
  if (!first || !quorb_base::is_valid_utf8(*first)) return std::nullopt;
  std::string_view s = *first;
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  s = quorb_base::trim_unicode_white_space(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// The first value is read as unsigned, rational or signed rational, whichever the field holds. A
// zero denominator gives a non-finite value, which is refused.
std::optional<double> number(const Field* field) {
  if (!field) return std::nullopt;
  double v;
  if (const auto u = field->unsigned_at(0)) {
    v = static_cast<double>(*u);
  } else if (const auto r = field->rational_at(0)) {
    v = static_cast<double>(r->first) / static_cast<double>(r->second);
  } else if (const auto sr = field->srational_at(0)) {
    v = static_cast<double>(sr->first) / static_cast<double>(sr->second);
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Degrees, minutes and seconds are three rationals, with minutes and seconds in [0, 60) and the
// sum within maximum. The reference must be one character: 12, 30 and 36 with S give -12.51.
std::optional<double> coordinate(const Field* value, const Field* reference, char positive,
                                 char negative, double maximum) {
  if (!value || !value->is(FieldType::kRational) || value->count != 3) return std::nullopt;
  double parts[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const auto r = value->rational_at(i);
    parts[i] = static_cast<double>(r->first) / static_cast<double>(r->second);
    if (!std::isfinite(parts[i])) return std::nullopt;
  }
  for (std::size_t i = 1; i < 3; ++i)
    if (!(parts[i] >= 0 && parts[i] < 60)) return std::nullopt;
  const double v = (parts[0] + parts[1] / 60) + parts[2] / 3600;
  if (!(v >= 0 && v <= maximum)) return std::nullopt;
  const auto ref = text(reference);
  if (!ref || ref->size() != 1) return std::nullopt;
  if ((*ref)[0] == positive) return v;
  if ((*ref)[0] == negative) return -v;
  return std::nullopt;
}

PhotoMetadata from_exif(const Exif& exif) {
  PhotoMetadata m;
  m.make = text(exif.find(tag::kMake, Ifd::kPrimary));
  m.model = text(exif.find(tag::kModel, Ifd::kPrimary));
  m.date_time_original = text(exif.find(tag::kDateTimeOriginal, Ifd::kExif));
  m.sub_sec_time_original = text(exif.find(tag::kSubSecTimeOriginal, Ifd::kExif));
  m.offset_time_original = text(exif.find(tag::kOffsetTimeOriginal, Ifd::kExif));
  const auto positive = [](double v) { return v > 0; };
  // Exposure and focal lengths must be above zero, so a zero placeholder reads as absent.
  m.exposure_seconds = keep_if(number(exif.find(tag::kExposureTime, Ifd::kExif)), positive);
  m.focal_length_mm = keep_if(number(exif.find(tag::kFocalLength, Ifd::kExif)), positive);
  m.focal_length_35mm = keep_if(number(exif.find(tag::kFocalLength35mm, Ifd::kExif)), positive);
  if (const auto o = first_unsigned(exif.find(tag::kOrientation, Ifd::kPrimary));
      o && *o >= 1 && *o <= 8)
    m.exif_orientation = o;

  // A DateTimeOriginal warning is held back until the GPS time has been tried. A GPS time clears
  // it because a capture time was found after all.
  std::optional<std::string> pending;
  if (m.date_time_original) {
    TimeOutcome t = time_from_original(m);
    if (t.time) {
      m.capture_time_utc = rfc3339_utc(*t.time);
      m.capture_time_source = CaptureTimeSource::kDateTimeOriginal;
    }
    pending = std::move(t.warning);
  }
  if (!m.capture_time_utc) {
    if (const auto gps = time_from_gps(exif)) {
      m.capture_time_utc = rfc3339_utc(*gps);
      m.capture_time_source = CaptureTimeSource::kGps;
      pending.reset();
    }
  }
  if (pending) m.warnings.push_back(std::move(*pending));

  const Field* lat_field = exif.find(tag::kGpsLatitude, Ifd::kGps);
  const Field* lon_field = exif.find(tag::kGpsLongitude, Ifd::kGps);
  const auto lat = coordinate(lat_field, exif.find(tag::kGpsLatitudeRef, Ifd::kGps), 'N', 'S', 90);
  const auto lon =
      coordinate(lon_field, exif.find(tag::kGpsLongitudeRef, Ifd::kGps), 'E', 'W', 180);
  if (lat && lon) {
    // A position of exactly 0, 0 is taken as a missing fix and dropped with a warning.
    if (*lat == 0 && *lon == 0) {
      m.warnings.emplace_back("GPS position 0°, 0° looks like a missing fix; ignored");
    } else {
      m.gps_latitude_deg = lat;
      m.gps_longitude_deg = lon;
    }
  } else if (lat_field || lon_field) {
    m.warnings.emplace_back(
        "GPS position is incomplete or invalid; latitude/longitude and hemisphere references "
        "are required");
  }

  // The altitude reference is kept as stored, the altitude only when it is not negative, and the
  // direction only within [0, 360) with an M or T reference.
  m.gps_altitude_ref = first_unsigned(exif.find(tag::kGpsAltitudeRef, Ifd::kGps));
  m.gps_altitude_m =
      keep_if(number(exif.find(tag::kGpsAltitude, Ifd::kGps)), [](double v) { return v >= 0; });
  m.gps_image_direction_deg = keep_if(number(exif.find(tag::kGpsImgDirection, Ifd::kGps)),
                                      [](double v) { return v >= 0 && v < 360; });
  if (auto ref = text(exif.find(tag::kGpsImgDirectionRef, Ifd::kGps)); ref == "M" || ref == "T")
    m.gps_image_direction_ref = std::move(ref);
  return m;
}

std::optional<ScaleHint> PhotoMetadata::scale_hint(std::uint32_t width,
                                                   std::uint32_t height) const {
  // The !(x > 0) form also refuses NaN.
  if (!focal_length_35mm || !(*focal_length_35mm > 0) || !std::isfinite(*focal_length_35mm) ||
      width == 0 || height == 0)
    return std::nullopt;
  const double d = std::hypot(static_cast<double>(width), static_cast<double>(height));
  const double t = *focal_length_35mm * d;
  const double c = std::hypot(36.0, 24.0);
  // The 36 by 24 mm frame diagonal spans the image diagonal, so one pixel subtends atan(c / (f *
  // d)). With 50 mm on 6000 by 4000 pixels that ratio is 1.2e-4 rad, about 24.75 arcsec, giving a
  // range of 12.38 to 49.5.
  const double scale = std::atan(1 / (t / c)) * quorb_base::kRadToDeg * 3600;
  return ScaleHint{scale, scale * 0.5, scale * 2};
}

bool ScaleRange::valid() const noexcept {
  return std::isfinite(low) && low > 0 && std::isfinite(high) && high >= low;
}

std::expected<ScaleSearch, quorb::Error> ScaleSearch::create(const PhotoMetadata& metadata,
                                                             std::uint32_t width,
                                                             std::uint32_t height) {
  const auto hint = metadata.scale_hint(width, height);
  // Without a hint, the single fixed range of 0.1 to 20 is searched.
  if (!hint) return ScaleSearch{{ScaleRange{0.1, 20}}, false};
  const double scale = hint->nominal_arcsec_per_pixel;
  // The wide range always reaches at least 20: for a scale of 5 it is 0.1 to 20, and for 24.75 it
  // is 0.1 to 49.5.
  const ScaleRange wide{0.1, std::max(scale * 2, 20.0)};
  if (!wide.valid())
    return std::unexpected(
        quorb::Error::solve("pixel-scale bounds must be positive, finite and ordered; got " +
                            quorb_base::format_float(wide.low) + "\u2013" +
                            quorb_base::format_float(wide.high) + "\"/px"));
  const ScaleRange narrow{scale * 0.5, scale * 2};
  // When the narrow range is valid it is tried first, then the wide one. If it fails valid(), for
  // instance at a scale of 0 whose low end is not positive, only the wide range is kept.
  if (narrow.valid()) return ScaleSearch{{narrow, wide}, true};
  return ScaleSearch{{wide}, false};
}

PhotoMetadata read_photo_metadata(const std::filesystem::path& path) {
  PhotoMetadata m;
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                             &std::fclose);
  // A file that cannot be opened gives no fields, only a warning carrying the errno text.
  if (!file) {
    m.warnings.push_back("EXIF metadata unavailable: " +
                         std::error_code(errno, std::system_category()).message());
    return m;
  }
  // The buffer is set before any other use of the stream, as setvbuf requires.
  std::setvbuf(file.get(), nullptr, _IOFBF, 8192);
  exif::ReadResult r = exif::read_from_file(file.get());
  // A partial read keeps its fields and adds each error, prefixed EXIF:. No EXIF data or an
  // unknown format gives empty metadata with no warning. A failed read warns with its first error,
  // or read error when there is none.
  switch (r.status) {
    case exif::Status::kOk:
      return from_exif(r.exif);
    case exif::Status::kPartial:
      m = from_exif(r.exif);
      for (const std::string& e : r.errors) m.warnings.push_back("EXIF: " + e);
      return m;
    case exif::Status::kNotFound:
    case exif::Status::kUnknownFormat:
      return m;
    case exif::Status::kFailed:
      break;
  }
  m.warnings.push_back("EXIF metadata unavailable: " +
                       (r.errors.empty() ? std::string("read error") : r.errors.front()));
  return m;
}

// Keys are written in alphabetical order and absent values as null. The scale entries appear only
// when both width and height are given, and a ScaleSearch error is returned before any JSON is
// built.
std::expected<std::string, quorb::Error> photo_metadata_json(const PhotoMetadata& m,
                                                             std::optional<std::uint32_t> width,
                                                             std::optional<std::uint32_t> height) {
  std::optional<ScaleSearch> search;
  std::optional<ScaleHint> hint;
  const bool sized = width && height;
  if (sized) {
    QUORB_ASSIGN_OR_RETURN(search, ScaleSearch::create(m, *width, *height));
    hint = m.scale_hint(*width, *height);
  }
  JsonObject o;
  std::optional<std::string> source;
  if (m.capture_time_source) source = std::string(capture_time_source_text(*m.capture_time_source));
  o.text("capture_time_source", source);
  o.text("capture_time_utc", m.capture_time_utc);
  o.text("date_time_original", m.date_time_original);
  o.integer("exif_orientation", m.exif_orientation);
  o.real("exposure_seconds", m.exposure_seconds);
  o.real("focal_length_35mm", m.focal_length_35mm);
  o.real("focal_length_mm", m.focal_length_mm);
  o.real("gps_altitude_m", m.gps_altitude_m);
  o.integer("gps_altitude_ref", m.gps_altitude_ref);
  o.real("gps_image_direction_deg", m.gps_image_direction_deg);
  o.text("gps_image_direction_ref", m.gps_image_direction_ref);
  o.real("gps_latitude_deg", m.gps_latitude_deg);
  o.real("gps_longitude_deg", m.gps_longitude_deg);
  o.text("make", m.make);
  o.text("model", m.model);
  o.text("offset_time_original", m.offset_time_original);
  if (sized) {
    // key writes the separator and name, then raw appends the value itself, so each key call must
    // come right before the value it labels.
    o.key("scale_hint");
    std::string& out = o.raw();
    if (hint) {
      out += "{\"max_arcsec_per_pixel\":";
      json_number(out, hint->max_arcsec_per_pixel);
      out += ",\"min_arcsec_per_pixel\":";
      json_number(out, hint->min_arcsec_per_pixel);
      out += ",\"nominal_arcsec_per_pixel\":";
      json_number(out, hint->nominal_arcsec_per_pixel);
      out += '}';
    } else {
      out += "null";
    }
    o.key("scale_ranges");
    out += '[';
    for (std::size_t i = 0; i < search->ranges.size(); ++i) {
      if (i) out += ',';
      out += '[';
      json_number(out, search->ranges[i].low);
      out += ',';
      json_number(out, search->ranges[i].high);
      out += ']';
    }
    out += ']';
  }
  o.text("sub_sec_time_original", m.sub_sec_time_original);
  o.key("warnings");
  std::string& out = o.raw();
  out += '[';
  for (std::size_t i = 0; i < m.warnings.size(); ++i) {
    if (i) out += ',';
    json_string(out, m.warnings[i]);
  }
  out += ']';
  // The warnings are the last key, so finish only has to close the object.
  return o.finish();
}

}  // namespace quorb_image_io
