// The consistency and match rules between two frame signatures.
#include <cmath>
#include <string>

#include "quorb_base/text.hpp"
#include "quorb_calibration/matching.hpp"

namespace quorb_calibration::matching {
namespace {

// A reading counts only when present and finite, so every rule below treats a NaN or infinite
// value exactly like an absent one.
bool usable(const std::optional<double>& v) noexcept {
  return v && std::isfinite(*v);
}

// Reference-side rule for one integer field: absent on the reference passes.
bool int_if_known(const std::optional<std::int64_t>& reference,
                  const std::optional<std::int64_t>& candidate) noexcept {
  return !reference || (candidate && *reference == *candidate);
}

// The symmetric form: either side absent passes, so only two known, different values fail.
bool int_if_both_known(const std::optional<std::int64_t>& a,
                       const std::optional<std::int64_t>& b) noexcept {
  return !a || !b || *a == *b;
}

// Applies one rule to the eight integer fields in a fixed order and stops at the first failure;
// `a` is always passed first, which makes it the reference for int_if_known.
template <typename Rule>
bool integer_fields(const FrameSignature& a, const FrameSignature& b, Rule rule) noexcept {
  return rule(a.width, b.width) && rule(a.height, b.height) && rule(a.channels, b.channels) &&
         rule(a.binning_x, b.binning_x) && rule(a.binning_y, b.binning_y) && rule(a.gain, b.gain) &&
         rule(a.offset, b.offset) && rule(a.readout_mode, b.readout_mode);
}

}  // namespace

// Trimming comes before the comparison, so " Main Cam" equals "main CAM".
bool text_equal(std::string_view a, std::string_view b) noexcept {
  return quorb_base::iequals_ascii(quorb_base::trim_unicode_white_space(a),
                                   quorb_base::trim_unicode_white_space(b));
}

bool text_equal_if_known(const std::optional<std::string>& reference,
                         const std::optional<std::string>& candidate) noexcept {
  if (!reference) return true;
  if (!candidate) return false;
  return text_equal(*reference, *candidate);
}

bool text_equal_if_both_known(const std::optional<std::string>& a,
                              const std::optional<std::string>& b) noexcept {
  return !a || !b || text_equal(*a, *b);
}

double rotation_gap(double a, double b) noexcept {
  // fmod keeps the sign of a − b, so a negative remainder is lifted into [0, 360): a = 1, b = 359
  // gives −358, then 2.
  double d = std::fmod(a - b, 360.0);
  if (d < 0) d += 360.0;
  // Taking the shorter way round keeps the gap within [0, 180]: 1 against 359 gives min(2, 358) =
  // 2, and 370 against 10 gives 0.
  return std::fmin(d, 360.0 - d);
}

bool sensor_identity_matches(const FrameSignature& a, const FrameSignature& b) noexcept {
  // A name match settles identity even without dimensions; different names do not fail here when
  // width and height agree, and the camera-name checks in both callers reject them.
  if (a.camera && b.camera && text_equal(*a.camera, *b.camera)) return true;
  return a.width && a.height && b.width && b.height && *a.width == *b.width &&
         *a.height == *b.height;
}

// Two signatures with neither a shared camera name nor both dimensions fail at the identity step,
// so empty signatures are never consistent.
bool sensor_consistent(const FrameSignature& a, const FrameSignature& b) noexcept {
  return sensor_identity_matches(a, b) && text_equal_if_both_known(a.camera, b.camera) &&
         integer_fields(a, b, int_if_both_known) &&
         text_equal_if_both_known(a.bayer_pattern, b.bayer_pattern);
}

bool sensor_matches(const FrameSignature& reference, const FrameSignature& candidate) noexcept {
  return sensor_identity_matches(reference, candidate) &&
         text_equal_if_known(reference.camera, candidate.camera) &&
         integer_fields(reference, candidate, int_if_known) &&
         text_equal_if_known(reference.bayer_pattern, candidate.bayer_pattern);
}

bool optics_consistent(const FrameSignature& a, const FrameSignature& b,
                       double rotation_tolerance_deg, double focal_tolerance_mm) noexcept {
  if (!text_equal_if_both_known(a.filter, b.filter)) return false;
  if (!text_equal_if_both_known(a.telescope, b.telescope)) return false;
  // The negated <= makes a NaN tolerance fail; an unusable reading on either side skips the check.
  if (usable(a.focal_length_mm) && usable(b.focal_length_mm) &&
      !(std::fabs(*a.focal_length_mm - *b.focal_length_mm) <= focal_tolerance_mm))
    return false;
  if (usable(a.rotation_deg) && usable(b.rotation_deg) &&
      !(rotation_gap(*a.rotation_deg, *b.rotation_deg) <= rotation_tolerance_deg))
    return false;
  return true;
}

bool optics_match(const FrameSignature& reference, const FrameSignature& candidate,
                  const MatchTolerances& tolerances) noexcept {
  if (!text_equal_if_known(reference.filter, candidate.filter)) return false;
  if (!text_equal_if_known(reference.telescope, candidate.telescope)) return false;
  // Unlike optics_consistent, a usable reference focal length demands a usable candidate one, so
  // an absent or infinite candidate value fails.
  if (usable(reference.focal_length_mm)) {
    if (!usable(candidate.focal_length_mm)) return false;
    if (!(std::fabs(*reference.focal_length_mm - *candidate.focal_length_mm) <=
          tolerances.focal_length_mm))
      return false;
  }
  // Rotation stays lenient in both directions: rotation_matches passes whenever either side is
  // unknown or not finite.
  return rotation_matches(reference.rotation_deg, candidate.rotation_deg, tolerances.rotation_deg);
}

bool rotation_matches(std::optional<double> reference, std::optional<double> candidate,
                      double tolerance_deg) noexcept {
  if (!usable(reference) || !usable(candidate)) return true;
  return rotation_gap(*reference, *candidate) <= tolerance_deg;
}

bool exposure_matches(std::optional<double> reference, std::optional<double> candidate,
                      double absolute_seconds, double fraction) noexcept {
  // An unusable reference accepts any candidate; a usable reference rejects a candidate without
  // one, including an infinite exposure.
  if (!usable(reference)) return true;
  if (!usable(candidate)) return false;
  // With 0.05 s and 0.001: 1.0 against 1.06 gets max(0.05, 0.00106) = 0.05 and fails by 0.06; 1000
  // against 1001.001 gets 1.001001 from the longer exposure and passes.
  const double r = *reference;
  const double c = *candidate;
  // fmax ignores a NaN operand, so a NaN relative part leaves the absolute part alone.
  const double tolerance =
      std::fmax(absolute_seconds, fraction * std::fmax(std::fabs(r), std::fabs(c)));
  return std::fabs(r - c) <= tolerance;
}

bool temperature_matches(const FrameSignature& reference, const FrameSignature& candidate,
                         const MatchTolerances& tolerances) noexcept {
  // Same asymmetry as exposure: at the default 3 °C, −10 against −7 passes and −10 against −6.9
  // fails.
  if (!usable(reference.camera_temp_c)) return true;
  if (!usable(candidate.camera_temp_c)) return false;
  return std::fabs(*reference.camera_temp_c - *candidate.camera_temp_c) <=
         tolerances.dark_temperature_c;
}

}  // namespace quorb_calibration::matching
