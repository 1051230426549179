// The one record that fixes how a stack registers, normalizes, rejects, accepts, weights and
// samples its frames, its ordered checks and its JSON form (kept in the saved context).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quorb_json/reader.hpp"
#include "quorb_json/writer.hpp"
#include "quorb_stacking/cosmetic.hpp"
#include "quorb_stacking/demosaic.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/normalization_mode.hpp"
#include "quorb_stacking/registration/registration_options.hpp"
#include "quorb_stacking/stack/rejection.hpp"

namespace quorb_stacking::stack {

/// Limits a prepared frame must meet to be integrated (fields in JSON order).
struct FrameAcceptanceCriteria {
  double maximum_registration_rms_pixels = 2.0;  ///< largest registration residual RMS, pixels
  double maximum_scale_deviation = 0.04;         ///< largest |scale - 1|
  double maximum_rotation_degrees = 10.0;        ///< from the nearest normal or flipped orientation
  float minimum_overlap_fraction = 0.6f;  ///< smallest covered fraction of the reference grid
  float minimum_normalization_gain = 0.25f;
  float maximum_normalization_gain = 4.0f;
  /// Smallest fraction of a frame's samples that must survive rejection (applied at integration).
  float minimum_integrated_fraction = 0.5f;
  friend bool operator==(const FrameAcceptanceCriteria&, const FrameAcceptanceCriteria&) = default;
};

/// Per-frame, per-channel integration weights: all 1, or (reference noise / frame noise)^2
/// clamped to [minimum_weight, maximum_weight].
struct FrameWeighting {
  enum class Kind : std::uint8_t { kEqual, kInverseNoiseVariance };
  Kind kind = Kind::kEqual;
  float minimum_weight = 0.05f;  // inverse-noise-variance only
  float maximum_weight = 20.0f;  // inverse-noise-variance only

  [[nodiscard]] static FrameWeighting inverse_noise_variance(float minimum, float maximum) {
    return {Kind::kInverseNoiseVariance, minimum, maximum};
  }
  [[nodiscard]] bool weighted() const noexcept { return kind == Kind::kInverseNoiseVariance; }
  friend bool operator==(const FrameWeighting& a, const FrameWeighting& b) {
    return a.kind == b.kind && (a.kind == Kind::kEqual || (a.minimum_weight == b.minimum_weight &&
                                                           a.maximum_weight == b.maximum_weight));
  }
};

/// How one-channel Bayer frames enter the stack: demosaiced into three channels, or each pixel
/// contributing only the colour its photosite measured ("demosaic", "bayer_drizzle").
enum class CfaIntegration : std::uint8_t { kDemosaic, kBayerDrizzle };

/// How a stack takes its frames; saved beside the options ("calibrate_and_prepare",
/// "prepared_only").
enum class FrameInputMode : std::uint8_t { kCalibrateAndPrepare, kPreparedOnly };

/// All stacking options (fields in JSON order). A plain value, copied freely.
struct StackOptions {
  registration::RegistrationOptions registration{};
  NormalizationMode normalization{};
  RejectionMode rejection{};
  FrameAcceptanceCriteria acceptance{};
  std::optional<cosmetic::ImpulseFilterOptions> cosmetic{};  ///< absent = no suppression
  FrameWeighting weighting{};
  CfaIntegration cfa_integration = CfaIntegration::kDemosaic;
  registration::Interpolation interpolation = registration::Interpolation::kBilinear;
  image::Demosaic demosaic = image::Demosaic::kVng;

  /// The ordered checks: registration options (their own error unchanged), weight bounds, local
  /// tile size, delta-sigma settings, cosmetic sigmas, acceptance; the first failure is the
  /// result (Error::Stacking after the first step).
  [[nodiscard]] std::expected<void, Error> validate() const;

  friend bool operator==(const StackOptions& a, const StackOptions& b);
};

/// Compact JSON: the four always-present objects and "cosmetic" (null when absent), then
/// "weighting", "cfa_integration", "interpolation" and "demosaic" only when not the default.
[[nodiscard]] std::string to_json(const StackOptions& options);
void write_json(quorb_json::Writer& out, const StackOptions& options);

/// Reads the record (missing keys take their defaults, unknown or repeated keys are errors);
/// does not validate.
[[nodiscard]] std::expected<StackOptions, quorb_json::ReadError> read_stack_options(
    const quorb_json::Value& v);
/// Parses and reads a JSON text.
[[nodiscard]] std::expected<StackOptions, quorb_json::ReadError> stack_options_from_json(
    std::string_view text);

[[nodiscard]] std::string_view json_name(CfaIntegration cfa) noexcept;
[[nodiscard]] std::string_view json_name(FrameInputMode mode) noexcept;
[[nodiscard]] std::expected<CfaIntegration, quorb_json::ReadError> read_cfa_integration(
    const quorb_json::Value& v);
[[nodiscard]] std::expected<FrameInputMode, quorb_json::ReadError> read_frame_input_mode(
    const quorb_json::Value& v);

}  // namespace quorb_stacking::stack
