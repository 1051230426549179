// Frame metadata from header cards: role, signature, master flag and calibration state.
#include "quorb_stacking/fits_metadata.hpp"

#include <cmath>
#include <string>

#include "quorb/minor_bodies.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/text.hpp"
#include "quorb_stacking/fits.hpp"

namespace quorb_stacking::fits {
namespace {

using quorb_fits::HeaderValue;
namespace bayer = quorb_fits::bayer;

// 2^63 as a double, the magnitude bound for the int64 conversions below.
constexpr double kTwo63 = 9223372036854775808.0;

std::optional<std::int64_t> as_integer(std::optional<double> v) {
  // NaN fails the <= test. Magnitudes up to exactly 2^63 are truncated and clamped, so 139.7 gives
  // 139 and 2^63 gives INT64_MAX, while the next double above gives none.
  if (!v || !(std::fabs(*v) <= kTwo63)) return std::nullopt;
  return quorb_base::saturating_cast<std::int64_t>(*v);
}

std::optional<std::int64_t> as_positive_integer(std::optional<double> v) {
  std::optional<std::int64_t> i = as_integer(v);
  // Zero is rejected too, so NAXIS1 0 keeps the shape's width.
  if (!i || *i < 1) return std::nullopt;
  return i;
}

// Decimal digits with an optional leading '+' (and '-' when `allow_minus`), within [lo, hi].
std::optional<std::int64_t> parse_decimal(std::string_view s, bool allow_minus, std::int64_t lo,
                                          std::int64_t hi) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Stops once v passes hi + 1, which keeps v * 10 far from int64 overflow. Allowing hi + 1
    // itself lets a negative value reach lo = -(hi + 1), as INT32_MIN does.
    if (v > hi + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<double> parse_number(std::string_view s) {
  // Uses the header value's numeric-string rules, so a time piece such as "15.6" is accepted.
  return HeaderValue::string(std::string(s)).as_f64();
}

// Returns the index-th field of `s` split at `sep`, with `present` false when there are fewer than
// index separators. For "a-b", index 1 is "b" and index 2 is absent.
std::string_view piece(std::string_view s, char sep, std::size_t index, bool& present) {
  for (std::size_t i = 0; i < index; ++i) {
    const std::size_t p = s.find(sep);
    if (p == std::string_view::npos) {
      present = false;
      return {};
    }
    s.remove_prefix(p + 1);
  }
  present = true;
  return s.substr(0, s.find(sep));
}

}  // namespace

std::string_view role_name(FrameSourceRole role) noexcept {
  switch (role) {
    case FrameSourceRole::kBias:
      return "bias";
    case FrameSourceRole::kDark:
      return "dark";
    case FrameSourceRole::kDarkFlat:
      return "dark-flat";
    case FrameSourceRole::kFlat:
      return "flat";
    case FrameSourceRole::kLight:
      return "light";
    case FrameSourceRole::kUnknown:
      return "unknown";
  }
  return "unknown";
}

std::optional<std::int64_t> capture_time_unix(std::string_view text) {
  // After trimming, any number of trailing Z's is dropped, so a doubled Z reads like a single one.
  std::string_view s = quorb_base::trim_unicode_white_space(text);
  while (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  std::string_view date = s;
  // Without a T the time is midnight. A space in place of the T leaves the whole text as the date,
  // and its day piece then fails to parse.
  std::string_view time = "0:0:0";
  if (const std::size_t t = s.find('T'); t != std::string_view::npos) {
    date = s.substr(0, t);
    time = s.substr(t + 1);
  }
  bool present = false;
  const auto year = parse_decimal(piece(date, '-', 0, present), true, INT32_MIN, INT32_MAX);
  if (!year) return std::nullopt;
  // Month and day are only range-limited, not checked against a calendar; a text with no day field
  // gives none.
  const auto month = parse_decimal(piece(date, '-', 1, present), false, 0, UINT32_MAX);
  if (!present || !month) return std::nullopt;
  const auto day = parse_decimal(piece(date, '-', 2, present), false, 0, UINT32_MAX);
  if (!present || !day) return std::nullopt;
  double hms[3] = {0, 0, 0};
  // Missing minutes or seconds stay 0; a piece that is present but not numeric fails the whole
  // text.
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string_view p = piece(time, ':', i, present);
    if (!present) break;
    const std::optional<double> v = parse_number(p);
    if (!v) return std::nullopt;
    hms[i] = *v;
  }
  // For 21:30:15 the fraction is (21 + 0.5 + 0.0041667) / 24 ≈ 0.89601 of a day.
  const double fraction = (hms[0] + hms[1] / 60.0 + hms[2] / 3600.0) / 24.0;
  const double jd = quorb::minor_bodies::julian_date(static_cast<std::int32_t>(*year),
                                                     static_cast<std::uint32_t>(*month),
                                                     static_cast<double>(*day) + fraction);
  const double unix = (jd - 2440587.5) * 86400.0;
  // The value is bounded before the cast and then rounded, so 15.6 seconds lands on the next whole
  // second.
  if (!std::isfinite(unix) || std::fabs(unix) > kTwo63) return std::nullopt;
  return quorb_base::saturating_cast<std::int64_t>(std::round(unix));
}

FrameMetadata metadata_from_headers(std::span<const quorb_fits::HeaderCard> cards,
                                    std::optional<FrameShape> shape, std::optional<double> exposure,
                                    std::optional<quorb_fits::BayerPattern> pattern) {
  FrameMetadata m;
  auto& sig = m.signature;
  if (shape) {
    sig.width = static_cast<std::int64_t>(shape->width);
    sig.height = static_cast<std::int64_t>(shape->height);
    sig.channels = static_cast<std::int64_t>(shape->channels);
  }
  // Only positive NAXIS values override the shape: 4096.7 gives width 4096, while 0 keeps the
  // shape's width.
  if (auto w = as_positive_integer(header_f64(cards, {"NAXIS1"}))) sig.width = w;
  if (auto h = as_positive_integer(header_f64(cards, {"NAXIS2"}))) sig.height = h;

  if (std::optional<std::string> text = header_text(cards, {"BAYERPAT"})) {
    const auto parsed = bayer::parse_bayer_pattern(*text);
    std::optional<quorb_fits::RowOrder> order;
    if (auto row_text = header_text(cards, {"ROWORDER"})) order = bayer::parse_row_order(*row_text);
    // The pattern is normalized only when it and ROWORDER both parse and a height is known.
    // Otherwise the text is kept upper-cased, so "rgbg" gives "RGBG" and "rggb" without ROWORDER
    // gives "RGGB".
    if (parsed && order && sig.height) {
      auto p = *parsed;
      // As in frame_of, only an even, non-zero height swaps: 3000 rows turn RGGB into GBRG.
      if (*order == quorb_fits::RowOrder::kBottomUp && *sig.height != 0 && *sig.height % 2 == 0)
        p = bayer::rows_swapped(p);
      sig.bayer_pattern = std::string(bayer::name(p));
    } else {
      sig.bayer_pattern = quorb_base::to_ascii_upper(*text);
    }
  } else if (pattern) {
    sig.bayer_pattern = std::string(bayer::name(*pattern));
  }

  // Channels are settled only when both dimensions are known. NAXIS3 wins, then a pattern forces 1
  // even over a shape of 3, then the shape's count, then 1.
  if (sig.width && sig.height) {
    if (auto planes = as_positive_integer(header_f64(cards, {"NAXIS3"}))) {
      sig.channels = planes;
    } else if (sig.bayer_pattern) {
      sig.channels = 1;
    } else if (!sig.channels) {
      sig.channels = 1;
    }
  }

  // A positive header value wins, otherwise the argument: XPOSURE 0 with 30 passed in gives 30.
  if (auto e = header_f64(cards, {"XPOSURE", "EXPTIME", "EXPOSURE"}); e && *e > 0)
    sig.exposure_seconds = e;
  else
    sig.exposure_seconds = exposure;

  const std::optional<std::string> master_kind = header_text(cards, {"ZOVURAZI"});
  // A non-blank ZOVURAZI replaces the role candidates; a blank IMAGETYP still ends their search
  // and yields no role.
  const std::string role_text =
      master_kind ? *master_kind
                  : header_text(cards, {"IMAGETYP", "OBSTYPE", "FRAME"}).value_or("");
  std::string key;
  // Keeps lowercase letters and digits only: "FLAT-DARK" becomes "flatdark", and "Dark 2 Flat"
  // becomes "dark2flat", which matches only "dark".
  for (const char c : quorb_base::to_ascii_lower(role_text))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key += c;

  sig.camera = header_text(cards, {"INSTRUME", "CAMERA"});
  sig.telescope = header_text(cards, {"TELESCOP", "TELESCOPE"});
  // These are truncated integers with zero allowed; a text such as "High Gain" gives none.
  sig.binning_x = as_integer(header_f64(cards, {"XBINNING", "CCDXBIN"}));
  sig.binning_y = as_integer(header_f64(cards, {"YBINNING", "CCDYBIN"}));
  sig.gain = as_integer(header_f64(cards, {"GAIN"}));
  sig.offset = as_integer(header_f64(cards, {"OFFSET"}));
  sig.readout_mode = as_integer(header_f64(cards, {"READOUTM", "READMODE", "READOUT"}));
  sig.filter = header_text(cards, {"FILTER"});
  if (auto f = header_f64(cards, {"FOCALLEN", "FOCALLENGTH", "FOCAL"}); f && *f > 0)
    sig.focal_length_mm = f;
  sig.rotation_deg = header_f64(cards, {"ROTATANG", "ROTATOR", "ROTPOS"});
  sig.camera_temp_c = header_f64(cards, {"CCD-TEMP", "SET-TEMP"});
  if (auto date = header_text(cards, {"DATE-OBS", "DATE-BEG", "DATE-AVG"}))
    sig.captured_at_unix = capture_time_unix(*date);

  const auto has = [&](std::string_view k) { return key.find(k) != std::string::npos; };
  // Order matters: the combined dark-flat words are tested before "dark" and "flat", and
  // "bias"/"offset" before "dark".
  if (has("darkflat") || has("flatdark"))
    m.role = FrameSourceRole::kDarkFlat;
  else if (has("bias") || has("offset"))
    m.role = FrameSourceRole::kBias;
  else if (has("dark"))
    m.role = FrameSourceRole::kDark;
  else if (has("flat"))
    m.role = FrameSourceRole::kFlat;
  else if (has("light") || has("object"))
    m.role = FrameSourceRole::kLight;
  else
    m.role = FrameSourceRole::kUnknown;
  // A blank ZOVURAZI gives no text, so it does not make a frame a master.
  m.is_master = master_kind.has_value() || has("master");
  m.calibration_state.bias_subtracted = header_bool(cards, "BIASSUB").value_or(false);
  m.calibration_state.dark_subtracted = header_bool(cards, "DARKSUB").value_or(false);
  m.calibration_state.flat_normalized = header_bool(cards, "FLATNORM").value_or(false);
  return m;
}

}  // namespace quorb_stacking::fits
