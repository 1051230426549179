// One-line explanations of a failed sensor or optics comparison.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "quorb_base/float_format.hpp"
#include "quorb_base/text.hpp"
#include "quorb_calibration/matching.hpp"

namespace quorb_calibration::matching {
namespace {

// A value counts only when present and finite; NaN or infinity is treated like an absent value by
// the optics description below.
bool usable(const std::optional<double>& v) noexcept {
  return v && std::isfinite(*v);
}

// Items are joined by a semicolon and a space, and the fallback is returned when no item was
// collected, so the caller always gets some text.
std::string join(const std::vector<std::string>& items, std::string_view fallback) {
  if (items.empty()) return std::string(fallback);
  std::string out = items.front();
  for (std::size_t i = 1; i < items.size(); ++i) out += "; " + items[i];
  return out;
}

// An item is added only when the light frame recorded the value and the master lacks it or its
// text_equal comparison fails; a value the light frame lacks is never reported.
void text_item(std::vector<std::string>& out, std::string_view label,
               const std::optional<std::string>& light, const std::optional<std::string>& master) {
  if (!light) return;
  if (!master || !text_equal(*light, *master)) out.push_back(describe_text(label, *light, master));
}

void int_item(std::vector<std::string>& out, std::string_view label,
              const std::optional<std::int64_t>& light, const std::optional<std::int64_t>& master) {
  if (!light) return;
  if (!master || *master != *light) out.push_back(describe_value(label, *light, master, ""));
}

// The buffer is large enough for %.2f of any finite double, whose integer part can reach 309
// digits before the two decimals and the terminator.
std::string two_decimals(double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

// The result is the label, then light= with the light text through debug_quoted, then either
// master= with the master text or a note that the master has none.
std::string describe_text(std::string_view label, std::string_view light,
                          const std::optional<std::string>& master) {
  std::string out = std::string(label) + " light=" + debug_quoted(light);
  if (master) return out + " master=" + debug_quoted(*master);
  return out + ", master did not record one";
}

std::string describe_value(std::string_view label, double light, std::optional<double> master,
                           std::string_view unit) {
  std::string out =
      std::string(label) + " light=" + quorb_base::format_float(light) + std::string(unit);
  if (master) return out + " master=" + quorb_base::format_float(*master) + std::string(unit);
  return out + ", master did not record one";
}

std::string describe_value(std::string_view label, std::int64_t light,
                           std::optional<std::int64_t> master, std::string_view unit) {
  std::string out = std::string(label) + " light=" + std::to_string(light) + std::string(unit);
  if (master) return out + " master=" + std::to_string(*master) + std::string(unit);
  return out + ", master did not record one";
}

// Fields are checked in a fixed order, so differences are always listed in the same order; each
// check is skipped when the light frame lacks that field.
std::string describe_sensor_mismatch(const FrameSignature& light, const FrameSignature& master) {
  std::vector<std::string> items;
  text_item(items, "camera", light.camera, master.camera);
  int_item(items, "width", light.width, master.width);
  int_item(items, "height", light.height, master.height);
  int_item(items, "channels", light.channels, master.channels);
  int_item(items, "binning x", light.binning_x, master.binning_x);
  int_item(items, "binning y", light.binning_y, master.binning_y);
  int_item(items, "gain", light.gain, master.gain);
  int_item(items, "offset", light.offset, master.offset);
  int_item(items, "readout mode", light.readout_mode, master.readout_mode);
  text_item(items, "Bayer pattern", light.bayer_pattern, master.bayer_pattern);
  return join(items, "the sensor signatures disagree");
}

std::string describe_optics_mismatch(const FrameSignature& light, const FrameSignature& master,
                                     const MatchTolerances& tolerances) {
  std::vector<std::string> items;
  text_item(items, "filter", light.filter, master.filter);
  text_item(items, "telescope", light.telescope, master.telescope);
  // The focal length is reported when the master has no usable value or the gap exceeds the
  // tolerance; the negated <= also reports it when the tolerance is NaN.
  if (usable(light.focal_length_mm)) {
    const double l = *light.focal_length_mm;
    if (!usable(master.focal_length_mm) ||
        !(std::fabs(l - *master.focal_length_mm) <= tolerances.focal_length_mm))
      items.push_back(describe_value("focal length", l, master.focal_length_mm, "mm"));
  }
  // Rotation is compared only when both frames recorded a finite angle, so a missing angle on
  // either side is never reported.
  if (usable(light.rotation_deg) && usable(master.rotation_deg)) {
    const double l = *light.rotation_deg;
    const double m = *master.rotation_deg;
    if (!(rotation_gap(l, m) <= tolerances.rotation_deg)) {
      // The shown gap folds the raw difference onto 0 to 180 degrees: 350 and 10 give fmod(340,
      // 360) = 340, then 360 - 340 = 20.
      double g = std::fmod(std::fabs(l - m), 360.0);
      if (g > 180.0) g = 360.0 - g;
      items.push_back(describe_value("rotation", l, m, "deg") + " (" + two_decimals(g) +
                      " deg apart, tolerance " + two_decimals(tolerances.rotation_deg) + ")");
    }
  }
  return join(items, "the optical signatures disagree");
}

}  // namespace quorb_calibration::matching
