// Two-line element decoding, record identity and SGP4 propagation of one record.
#include "quorb_satellites/elements.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>

#include "quorb_base/angles.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/text.hpp"

namespace quorb_satellites {
namespace {

using quorb_base::kDegToRad;
// Minutes per day over 2π. Dividing a mean motion in revolutions per day by it gives radians per
// minute, so 15.5 rev/day becomes about 0.0676 rad/min.
constexpr double kXpdotp = 1440.0 / (2.0 * std::numbers::pi);

// Columns [first, last] (1-based, inclusive) of a line; empty past its end.
std::string_view columns(std::string_view line, std::size_t first, std::size_t last) {
  // For example, columns(line, 3, 7) of "1 25544U ..." is "25544". A range running past the end is
  // cut at the end, and one starting past it is empty.
  if (line.size() < first) return {};
  return line.substr(first - 1, std::min(last, line.size()) - (first - 1));
}

// Only spaces are stripped; a tab stays and makes the field fail to parse.
std::string_view strip_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A decimal number of the element columns ("-.00000084", "34.2682", "+.1"), correctly rounded.
std::optional<double> decimal(std::string_view field) {
  // The sign is handled here because from_chars takes no leading '+'. A second sign is rejected,
  // and the rest must parse entirely in fixed notation, so "+.1" gives 0.1 and "1e5" fails.
  field = strip_blanks(field);
  if (field.empty()) return std::nullopt;
  bool negative = false;
  if (field.front() == '+' || field.front() == '-') {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  if (field.empty() || field.front() == '+' || field.front() == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] =
      std::from_chars(field.data(), field.data() + field.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return negative ? -v : v;
}

// Whole numbers: a sign is stripped first and the remainder must parse completely, so "12 3" or
// "1.0" fail.
std::optional<long> integer(std::string_view field) {
  field = strip_blanks(field);
  if (field.empty()) return std::nullopt;
  bool negative = false;
  if (field.front() == '+' || field.front() == '-') {
    negative = field.front() == '-';
    field.remove_prefix(1);
  }
  long v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return negative ? -v : v;
}

// "±ddddd±e" with an implied leading decimal point: mantissa times ten to the exponent.
std::optional<double> implied_exponent(std::string_view field) {
  // Reads the sign column, the mantissa columns up to the last two, and a signed exponent in those
  // two. The 8-column field " 12345-3" becomes "0.12345" times 10^-3, which is 1.2345e-4. Blanks
  // in the mantissa read as zeros, and a field under 7 characters fails.
  if (field.size() < 7) return std::nullopt;
  std::string mantissa = "0.";
  const char sign = field[0];
  if (sign != ' ' && sign != '+' && sign != '-') return std::nullopt;
  for (char c : field.substr(1, field.size() - 3)) mantissa.push_back(c == ' ' ? '0' : c);
  auto m = decimal(mantissa);
  auto e = integer(field.substr(field.size() - 2));
  if (!m || !e) return std::nullopt;
  const double value = *m * std::pow(10.0, static_cast<double>(*e));
  return sign == '-' ? -value : value;
}

// Catalogue number of columns 3-7: digits, or Alpha-5 (a letter other than I and O, then four
// digits).
std::optional<std::int64_t> satellite_number(std::string_view field) {
  field = strip_blanks(field);
  if (field.empty()) return std::nullopt;
  const char c = field.front();
  if (c >= 'A' && c <= 'Z') {
    if (c == 'I' || c == 'O' || field.size() != 5) return std::nullopt;
    int value = c - 'A' + 10;
    if (c > 'I') --value;
    if (c > 'O') --value;
    auto rest = integer(field.substr(1));
    if (!rest || *rest < 0 || field[1] == '+' || field[1] == '-') return std::nullopt;
    return static_cast<std::int64_t>(value) * 10000 + *rest;
  }
  // Without a letter every character must be a digit, so a signed number or one with a blank
  // inside is refused.
  for (char d : field)
    if (d < '0' || d > '9') return std::nullopt;
  return integer(field);
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c > 127) return false;
  return true;
}

// Julian date of a year and day of the year, split into whole day (x.5) and fraction, by way
// of month, day, hour, minute and second as the reference model's element reader does.
std::pair<double, double> julian_epoch(int year, double days) {
  // Example: year 2024, day 1.5 is January 1 at 12:00, which gives a jd of 2460310.5 and a
  // fraction of 0.5.
  int lmonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int dayofyr = quorb_base::saturating_cast<int>(std::floor(days));
  if (year % 4 == 0) lmonth[1] = 29;
  int i = 1, inttemp = 0;
  while (dayofyr > inttemp + lmonth[i - 1] && i < 12) {
    inttemp += lmonth[i - 1];
    ++i;
  }
  const int mon = i;
  const int day = dayofyr - inttemp;
  double temp = (days - dayofyr) * 24.0;
  const int hr = quorb_base::saturating_cast<int>(std::floor(temp));
  temp = (temp - hr) * 60.0;
  const int minute = quorb_base::saturating_cast<int>(std::floor(temp));
  const double sec = (temp - minute) * 60.0;
  double jd = 367.0 * year - std::floor((7 * (year + std::floor((mon + 9) / 12.0))) * 0.25) +
              std::floor(275 * mon / 9.0) + day + 1721013.5;
  // The fraction is kept to the eight decimals the element text carries.
  double frac = std::round((sec + minute * 60.0 + hr * 3600.0) / 86400.0 * 1e8) / 1e8;
  // Folds any whole day the fraction carries into jd.
  if (std::fabs(frac) > 1.0) {
    const double dtt = std::floor(frac);
    jd += dtt;
    frac -= dtt;
  }
  return {jd, frac};
}

std::int64_t days_from_year_start(int year) {
  // Days from 1970-01-01 to January 1 of `year` (proleptic Gregorian).
  const std::int64_t y = year - 1;
  // Counts 365 days a year plus the leap days between, using the 4/100/400 rule. For 2000 that is
  // 365 × 30 + 7 = 10957, and for 2024 it is 19723.
  return 365 * (y - 1969) + (y / 4 - 1969 / 4) - (y / 100 - 1969 / 100) + (y / 400 - 1969 / 400);
}

// Checks for ASCII, for minimum lengths that reach the last column each line uses, and for the
// leading line numbers, then requires both lines to carry the same satellite number. Fields are
// read from fixed columns, and a group of fields that fails returns a short message naming it.
std::expected<TleElements, std::string> decode(std::string_view line1, std::string_view line2) {
  if (!is_ascii(line1) || !is_ascii(line2)) return std::unexpected(std::string("not ASCII"));
  if (line1.size() < 69) return std::unexpected(std::string("line 1 is too short"));
  if (line2.size() < 63) return std::unexpected(std::string("line 2 is too short"));
  if (line1.substr(0, 2) != "1 " || line2.substr(0, 2) != "2 ")
    return std::unexpected(std::string("bad line numbers"));
  TleElements e;
  const auto n1 = satellite_number(columns(line1, 3, 7));
  const auto n2 = satellite_number(columns(line2, 3, 7));
  if (!n1 || !n2) return std::unexpected(std::string("bad satellite number"));
  if (*n1 != *n2) return std::unexpected(std::string("satellite numbers differ"));
  e.satnum = *n1;
  std::string designator;
  for (char c : columns(line1, 10, 17))
    if (c != ' ') designator.push_back(c);
  e.intl_designator = designator;
  const auto year2 = integer(columns(line1, 19, 20));
  const auto days = decimal(columns(line1, 21, 32));
  // The day test is negated so that a NaN fails it too; days must lie in [1, 367).
  if (!year2 || *year2 < 0 || !days || !(*days >= 1.0 && *days < 367.0))
    return std::unexpected(std::string("bad epoch"));
  // Two-digit years below 57 fall in the 2000s: 56 is 2056 and 57 is 1957.
  e.epoch_year = static_cast<int>(*year2 < 57 ? *year2 + 2000 : *year2 + 1900);
  e.epoch_days = *days;
  std::tie(e.jd_epoch, e.jd_epoch_fraction) = julian_epoch(e.epoch_year, e.epoch_days);
  // The epoch in Unix units: for day 1.5 of 2024, 19723 days plus half a day, each scaled by
  // kMicrosPerDay. The offset from leap_offset_of_unix is then added with saturating_add.
  const std::int64_t start = days_from_year_start(e.epoch_year) * kMicrosPerDay;
  const auto offset = quorb_base::saturating_cast<std::int64_t>(
      std::round((e.epoch_days - 1.0) * static_cast<double>(kMicrosPerDay)));
  const std::int64_t unix_us = start + offset;
  e.epoch_instant = saturating_add(unix_us, leap_offset_of_unix(unix_us));
  const auto ndot = decimal(columns(line1, 34, 43));
  const auto nddot = implied_exponent(columns(line1, 45, 52));
  const auto bstar = implied_exponent(columns(line1, 54, 61));
  if (!ndot || !nddot || !bstar) return std::unexpected(std::string("bad drag terms"));
  e.ndot = *ndot;
  e.nddot = *nddot;
  e.bstar = *bstar;
  const auto incl = decimal(columns(line2, 9, 16));
  const auto raan = decimal(columns(line2, 18, 25));
  // Eccentricity has an implied leading decimal point: "0006703" reads as 0.0006703, with blanks
  // read as zeros.
  std::string ecc_text = "0.";
  for (char c : columns(line2, 27, 33)) ecc_text.push_back(c == ' ' ? '0' : c);
  const auto ecc = decimal(ecc_text);
  const auto argp = decimal(columns(line2, 35, 42));
  const auto ma = decimal(columns(line2, 44, 51));
  const auto mm = decimal(columns(line2, 53, 63));
  if (!incl || !raan || !ecc || !argp || !ma || !mm)
    return std::unexpected(std::string("bad mean elements"));
  e.inclination_deg = *incl;
  e.raan_deg = *raan;
  e.eccentricity = *ecc;
  e.arg_perigee_deg = *argp;
  e.mean_anomaly_deg = *ma;
  e.mean_motion = *mm;
  return e;
}

// Dereferences value, so callers must first check that the optional holds one. The comparison
// ignores ASCII case and surrounding white space.
bool equal_ignoring_case(const std::optional<std::string>& value, std::string_view expected) {
  return quorb_base::iequals_ascii(quorb_base::trim_unicode_white_space(*value), expected);
}

}  // namespace

// The two-line form has no name line, so the name is set to "none".
std::expected<TleElements, std::string> decode_two_line(std::string_view line1,
                                                        std::string_view line2) {
  auto e = decode(line1, line2);
  if (e) e->name = "none";
  return e;
}

std::expected<TleElements, std::string> decode_three_line(std::string_view name,
                                                          std::string_view line1,
                                                          std::string_view line2) {
  auto e = decode(line1, line2);
  if (e) {
    // Only one "0 " prefix is removed here; identity() strips any repeats.
    if (name.starts_with("0 ")) name.remove_prefix(2);
    e->name = std::string(name);
  }
  return e;
}

// The initialised model of a record, built on first use by exactly one thread.
struct ElementRecord::SharedModel {
  std::once_flag once;
  std::expected<std::pair<sgp4::Inputs, sgp4::State>, std::string> value =
      std::unexpected(std::string());
};

ElementRecord::ElementRecord(std::unique_ptr<OmmElements> omm)
    : value_(std::move(omm)), model_(std::make_shared<SharedModel>()) {}
ElementRecord::ElementRecord(std::unique_ptr<TleElements> tle)
    : value_(std::move(tle)), model_(std::make_shared<SharedModel>()) {}

const OmmElements* ElementRecord::omm() const noexcept {
  const auto* p = std::get_if<0>(&value_);
  return p ? p->get() : nullptr;
}

const TleElements* ElementRecord::tle() const noexcept {
  const auto* p = std::get_if<1>(&value_);
  return p ? p->get() : nullptr;
}

// For OMM records the name and object id are trimmed, and an id that trims to nothing is left out.
// For TLE records every leading "0 " is stripped, and the designator "98067A" becomes "1998-067A":
// a four-digit year, the three-digit launch number, then any remaining piece.
SatelliteIdentity ElementRecord::identity() const {
  SatelliteIdentity id;
  if (const OmmElements* o = omm()) {
    if (o->object_name)
      id.name = std::string(quorb_base::trim_unicode_white_space(*o->object_name));
    if (o->object_id) {
      const auto trimmed = quorb_base::trim_unicode_white_space(*o->object_id);
      if (!trimmed.empty()) id.cospar_id = std::string(trimmed);
    }
    id.norad_id = o->norad_cat_id;
    return id;
  }
  const TleElements* t = tle();
  std::string_view name = quorb_base::trim_unicode_white_space(t->name);
  while (name.starts_with("0 ")) name.remove_prefix(2);
  id.name = std::string(name);
  if (t->intl_designator.size() >= 5) {
    const auto year = integer(std::string_view(t->intl_designator).substr(0, 2));
    const auto launch = integer(std::string_view(t->intl_designator).substr(2, 3));
    if (year && launch && *year >= 0 && *launch >= 0) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%04ld-%03ld", *year < 57 ? *year + 2000 : *year + 1900,
                    *launch);
      id.cospar_id = std::string(buf) + t->intl_designator.substr(5);
    }
  }
  // The catalogue number becomes the NORAD id only when it fits in an unsigned 32-bit value.
  if (t->satnum >= 0 && t->satnum <= 0xFFFFFFFF)
    id.norad_id = static_cast<std::uint32_t>(t->satnum);
  return id;
}

Instant ElementRecord::epoch_instant() const noexcept {
  if (const OmmElements* o = omm()) return o->epoch_instant;
  return tle()->epoch_instant;
}

std::expected<sgp4::Inputs, std::string> ElementRecord::sgp4_inputs() const {
  sgp4::Inputs in;
  in.epoch = utc_mjd_of(epoch_instant()) - 33281.0;
  if (const OmmElements* o = omm()) {
    // Metadata absent from the record is accepted; a present value must match case-insensitively
    // after trimming. Missing drag terms default to 0.
    if (o->mean_element_theory && !equal_ignoring_case(o->mean_element_theory, "sgp4"))
      return std::unexpected("MEAN_ELEMENT_THEORY is " + *o->mean_element_theory +
                             "; only SGP4 elements can be propagated");
    if (o->time_system && !equal_ignoring_case(o->time_system, "utc"))
      return std::unexpected("TIME_SYSTEM is " + *o->time_system + "; expected UTC");
    if (o->ref_frame && !equal_ignoring_case(o->ref_frame, "teme"))
      return std::unexpected("REF_FRAME is " + *o->ref_frame + "; expected TEME");
    if (o->center_name && !equal_ignoring_case(o->center_name, "earth"))
      return std::unexpected("CENTER_NAME is " + *o->center_name + "; expected EARTH");
    in.bstar = o->bstar.value_or(0.0);
    // The first and second derivatives take one and two extra factors of 1440, as days become
    // minutes.
    in.ndot = o->mean_motion_dot.value_or(0.0) / (kXpdotp * 1440.0);
    in.nddot = o->mean_motion_ddot.value_or(0.0) / (kXpdotp * 1440.0 * 1440.0);
    in.ecco = o->eccentricity;
    in.argpo = o->arg_pericenter_deg * kDegToRad;
    in.inclo = o->inclination_deg * kDegToRad;
    in.mo = o->mean_anomaly_deg * kDegToRad;
    in.no_kozai = o->mean_motion / kXpdotp;
    in.nodeo = o->raan_deg * kDegToRad;
    return in;
  }
  const TleElements* t = tle();
  in.bstar = t->bstar;
  in.ndot = t->ndot / (kXpdotp * 1440.0);
  in.nddot = t->nddot / (kXpdotp * 1440.0 * 1440.0);
  in.ecco = t->eccentricity;
  in.argpo = t->arg_perigee_deg * kDegToRad;
  in.inclo = t->inclination_deg * kDegToRad;
  in.mo = t->mean_anomaly_deg * kDegToRad;
  in.no_kozai = t->mean_motion / kXpdotp;
  in.nodeo = t->raan_deg * kDegToRad;
  return in;
}

// Builds the inputs and the SGP4 state once per record. A failure is stored too, so later calls
// return the same error without retrying. When cache last served another record, it is pointed at
// this record's state and its integrator is reset, so integrator state does not carry across
// records.
std::expected<void, std::string> ElementRecord::prepare(Sgp4Cache& cache) const {
  std::call_once(model_->once, [&] {
    auto inputs = sgp4_inputs();
    if (!inputs) {
      model_->value = std::unexpected(std::move(inputs).error());
      return;
    }
    auto state = sgp4::init(*inputs);
    if (!state) {
      model_->value = std::unexpected("SGP4 init error: " + sgp4::sgp4_error_text(state.error()));
      return;
    }
    model_->value = std::pair{*inputs, std::move(*state)};
  });
  if (!model_->value) return std::unexpected(model_->value.error());
  if (cache.state != &model_->value->second) {
    cache.state = &model_->value->second;
    cache.integrator = {};
  }
  return {};
}

std::expected<PropagatedStates, std::string> ElementRecord::propagate(
    std::span<const Instant> instants, Sgp4Cache& cache) const {
  QUORB_TRY(prepare(cache));
  const Instant epoch = epoch_instant();
  PropagatedStates out;
  // One output entry per instant, so an empty span gives empty vectors.
  out.positions.resize(instants.size());
  out.velocities.resize(instants.size());
  out.codes.resize(instants.size());
  for (std::size_t i = 0; i < instants.size(); ++i) {
    // The difference from the epoch is scaled by kMicrosPerDay to days and then by 1440 to
    // minutes. An instant before the epoch gives negative minutes.
    const double minutes = static_cast<double>(saturating_sub(instants[i], epoch)) /
                           static_cast<double>(kMicrosPerDay) * 1440.0;
    sgp4::PosVel pv;
    const int code = sgp4::evaluate(*cache.state, cache.integrator, minutes, pv);
    for (int k = 0; k < 3; ++k) {
      out.positions[i][k] = pv.r[k] * 1000.0;
      out.velocities[i][k] = pv.v[k] * 1000.0;
    }
    // Codes 0 through 6 are kept, and any other value from evaluate is stored as 5.
    out.codes[i] = static_cast<std::uint8_t>(code >= 0 && code <= 6 ? code : 5);
  }
  return out;
}

}  // namespace quorb_satellites
