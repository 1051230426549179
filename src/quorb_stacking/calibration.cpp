// Checking lights against the active masters and calibrating them.
#include "quorb_stacking/calibration.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quorb_base/pool.hpp"
#include "quorb_calibration/matching.hpp"

namespace quorb_stacking::calibration {
namespace {

namespace matching = quorb_calibration::matching;

// Samples per parallel_for grain when calibrating a light.
constexpr std::size_t kGrain = 1 << 16;
// A flat value at or below this floor, or a non-finite one, gives NaN instead of a huge or
// infinite quotient.
constexpr float kFlatFloor = 0.000001f;

Error calibration_error(std::string message) {
  return Error::with_message(Error::Kind::kCalibration, std::move(message));
}

// Formats the shape as width x height x channels, for example "160x120x1".
std::string shape_text(const quorb_raster::LinearImage& i) {
  return std::to_string(i.width()) + "x" + std::to_string(i.height()) + "x" +
         std::to_string(i.channels());
}

// Returns false for an absent, NaN, infinite, zero or negative value.
bool positive_finite(const std::optional<double>& v) {
  return v && std::isfinite(*v) && *v > 0;
}

// One sample through the masters present: bias, then the scaled dark, then the flat.
template <bool kBias, bool kDark, bool kFlat>
float calibrated(float v, const float* bias, const float* dark, const float* flat, float k,
                 std::size_t i) noexcept {
  if constexpr (kBias) v = v - bias[i];
  if constexpr (kDark) v = v - dark[i] * k;
  // Example: v 100, bias 10, dark 5, k 2, flat 0.5 give (100 − 10 − 10) / 0.5 = 160.
  if constexpr (kFlat) {
    const float f = flat[i];
    v = std::isfinite(f) && f > kFlatFloor ? v / f : std::numeric_limits<float>::quiet_NaN();
  }
  return v;
}

// Every master in one pass over the light (each sample's steps in the order above).
template <bool kBias, bool kDark, bool kFlat>
void calibrate_samples(std::span<float> light, const float* bias, const float* dark,
                       const float* flat, float k) {
  float* s = light.data();
  quorb_base::pool::parallel_for(0, light.size(), kGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i)
      s[i] = calibrated<kBias, kDark, kFlat>(s[i], bias, dark, flat, k, i);
  });
}

void calibrate_samples(std::span<float> light, const float* bias, const float* dark,
                       const float* flat, float k) {
  using Fn = void (*)(std::span<float>, const float*, const float*, const float*, float);
  // Index bits: 1 for bias, 2 for dark, 4 for flat; for example, dark and flat give 6, which
  // selects <false, true, true>.
  static constexpr Fn kTable[8] = {
      calibrate_samples<false, false, false>, calibrate_samples<true, false, false>,
      calibrate_samples<false, true, false>,  calibrate_samples<true, true, false>,
      calibrate_samples<false, false, true>,  calibrate_samples<true, false, true>,
      calibrate_samples<false, true, true>,   calibrate_samples<true, true, true>};
  const unsigned which =
      (bias != nullptr ? 1u : 0u) | (dark != nullptr ? 2u : 0u) | (flat != nullptr ? 4u : 0u);
  // With no master present, the light is left untouched and no pool work is started.
  if (which != 0) kTable[which](light, bias, dark, flat, k);
}

}  // namespace

std::expected<void, Error> CalibrationMasters::validate_light_frame(
    const fits::FitsFrame& frame) const {
  // With no master loaded there is nothing to check, and any frame is accepted.
  if (!bias && !dark_signal && !flat_response) return {};
  const fits::FrameMetadata light = frame.metadata();
  if (light.is_master)
    return std::unexpected(calibration_error(
        "a calibration master cannot be used as a light while masters are active"));
  // A frame whose role is unknown is still accepted as a light.
  if (light.role != fits::FrameSourceRole::kLight && light.role != fits::FrameSourceRole::kUnknown)
    return std::unexpected(calibration_error("a " + std::string(fits::role_name(light.role)) +
                                             " frame cannot be used as a light while masters are "
                                             "active"));
  const auto& state = light.calibration_state;
  if (state.bias_subtracted || state.dark_subtracted || state.flat_normalized) {
    std::vector<std::string> done;
    if (state.bias_subtracted) done.push_back("bias subtraction");
    if (state.dark_subtracted) done.push_back("dark subtraction");
    if (state.flat_normalized) done.push_back("flat normalization");
    // Joins the declared steps for the message, for example "bias subtraction, dark subtraction".
    std::string list = done.front();
    for (std::size_t i = 1; i < done.size(); ++i) list += ", " + done[i];
    return std::unexpected(calibration_error("light frame already declares " + list +
                                             "; applying masters again would double-calibrate it"));
  }
  // Each loaded master must carry a signature and be sensor-consistent with the light; masters not
  // loaded are skipped.
  const struct {
    bool active;
    const std::optional<FrameSignature>* signature;
    const char* name;
  } masters[] = {{bias.has_value(), &bias_signature, "bias"},
                 {dark_signal.has_value(), &dark_signature, "dark"},
                 {flat_response.has_value(), &flat_signature, "flat"}};
  for (const auto& m : masters) {
    if (!m.active) continue;
    if (!*m.signature)
      return std::unexpected(calibration_error(
          std::string("master ") + m.name +
          " has no compatibility metadata; reload calibration masters before pushing more lights"));
    if (!matching::sensor_consistent(light.signature, **m.signature))
      return std::unexpected(
          calibration_error(std::string("master ") + m.name +
                            " does not match the light frame's sensor or readout "
                            "mode: " +
                            matching::describe_sensor_mismatch(light.signature, **m.signature)));
  }
  if (dark_signature) {
    const auto& ds = *dark_signature;
    const auto& ls = light.signature;
    // A temperature difference over 3 °C is refused only when both temperatures are known and
    // finite; a missing reading passes.
    if (ls.camera_temp_c && ds.camera_temp_c && std::isfinite(*ls.camera_temp_c) &&
        std::isfinite(*ds.camera_temp_c) && std::fabs(*ls.camera_temp_c - *ds.camera_temp_c) > 3.0)
      return std::unexpected(calibration_error(
          "master dark temperature does not match the light frame: " +
          matching::describe_value("temperature", *ls.camera_temp_c, ds.camera_temp_c, "C")));
    // An unscaled dark needs both exposures known and positive, and matching within the tolerances
    // passed to exposure_matches.
    if (!dark_scaling_safe) {
      if (!positive_finite(ls.exposure_seconds) || !positive_finite(ds.exposure_seconds))
        return std::unexpected(
            calibration_error("unscaled master dark requires known positive light and master "
                              "exposures"));
      if (!matching::exposure_matches(ls.exposure_seconds, ds.exposure_seconds, 0.05, 0.001))
        return std::unexpected(calibration_error(
            "unscaled master dark exposure does not match the light frame: " +
            matching::describe_value("exposure", *ls.exposure_seconds, ds.exposure_seconds, "s")));
    }
  }
  if (flat_signature) {
    const matching::MatchTolerances defaults;
    // Flat optics are compared using the default rotation and focal-length tolerances.
    if (!matching::optics_consistent(light.signature, *flat_signature, defaults.rotation_deg,
                                     defaults.focal_length_mm))
      return std::unexpected(calibration_error(
          "master flat does not match the light frame's optical configuration: " +
          matching::describe_optics_mismatch(light.signature, *flat_signature, defaults)));
  }
  return {};
}

std::expected<void, Error> CalibrationMasters::apply(
    quorb_raster::LinearImage& image, std::optional<double> exposure,
    const std::optional<image::BayerLayout>& layout) const {
  // A given exposure must be positive and finite even when no dark is scaled.
  if (exposure && !(std::isfinite(*exposure) && *exposure > 0))
    return std::unexpected(calibration_error("light exposure must be a positive finite number"));
  for (const auto* master : {&bias, &dark_signal, &flat_response}) {
    if (!*master) continue;
    const quorb_raster::LinearImage& m = **master;
    // Every loaded master must match the light's width, height and channels exactly.
    if (m.width() != image.width() || m.height() != image.height() ||
        m.channels() != image.channels())
      return std::unexpected(calibration_error("light frame is " + shape_text(image) +
                                               " but calibration master is " + shape_text(m)));
  }
  // A Bayer layout recorded for a master requires the light's layout to be known and equal; a
  // master without one imposes no layout check.
  if (dark_signal && dark_bayer && (!layout || *layout != *dark_bayer))
    return std::unexpected(
        calibration_error("master dark Bayer layout does not match the light frame"));
  if (flat_response && flat_bayer && (!layout || *layout != *flat_bayer))
    return std::unexpected(
        calibration_error("master flat Bayer layout does not match the light frame"));
  // Settled before any sample changes, so a refused light is never left half-calibrated.
  float k = 1.0f;
  if (dark_signal && dark_scaling_safe) {
    if (!exposure)
      return std::unexpected(
          calibration_error("light exposure is required when scaling a master dark"));
    if (!positive_finite(dark_exposure_seconds))
      return std::unexpected(
          calibration_error("master dark exposure must be a positive finite number to scale it"));
    // k is the light exposure over the dark exposure; for example, a 120 s light with a 60 s dark
    // gives k = 2. An unscaled dark keeps k = 1.
    k = static_cast<float>(*exposure / *dark_exposure_seconds);
  }

  // A null pointer for each absent master selects the variant that skips that step.
  calibrate_samples(image.samples(), bias ? bias->samples().data() : nullptr,
                    dark_signal ? dark_signal->samples().data() : nullptr,
                    flat_response ? flat_response->samples().data() : nullptr, k);
  return {};
}

}  // namespace quorb_stacking::calibration
