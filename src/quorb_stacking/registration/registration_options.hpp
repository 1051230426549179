// The settings of star registration, their checks and their JSON form.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quorb_json/reader.hpp"
#include "quorb_json/writer.hpp"
#include "quorb_stacking/error.hpp"

namespace quorb_stacking::registration {

/// The geometric model fitted on top of the similarity; declaration order is the JSON order.
enum class RegistrationModel : std::uint8_t {
  kSimilarity,  // scale, rotation and translation only
  kAffine,      // then an order-1 polynomial warp (at least 15 star pairs)
  kQuadratic,   // then an order-2 polynomial warp (at least 30 star pairs)
};

/// The resampling kernel.
enum class Interpolation : std::uint8_t { kBilinear, kLanczos3 };

/// Every setting that steers star registration (fields in JSON order).
struct RegistrationOptions {
  /// Detection threshold of the star detector, in noise sigmas.
  float detection_sigma = 4.0F;
  /// The brightest stars of an image that take part in matching.
  std::uint64_t maximum_stars = 200;
  /// The brightest stars of an image from which triangles are formed.
  std::uint64_t triangle_stars = 24;
  /// Tolerance on the two side ratios of a triangle.
  double descriptor_tolerance = 0.015;
  /// Largest accepted |scale - 1| of a triangle hypothesis.
  double scale_tolerance = 0.08;
  /// Pixels: match radius, reference index cell; votes are binned at twice this.
  double match_tolerance_pixels = 2.5;
  /// Pixels: lower bound of the drift limit.
  double maximum_drift_pixels = 256.0;
  /// Fraction of the larger reference dimension that the drift limit may reach.
  double maximum_drift_fraction = 0.15;
  /// Matched star pairs a hypothesis needs.
  std::uint64_t minimum_matches = 6;
  /// Most triangle hypotheses tested per frame (translation ones are also capped at 64).
  std::uint64_t maximum_candidates = 384;
  RegistrationModel model = RegistrationModel::kSimilarity;

  /// Success, or Error::Registration "invalid registration options" at the first failed check.
  [[nodiscard]] std::expected<void, Error> validate() const;

  friend bool operator==(const RegistrationOptions&, const RegistrationOptions&) = default;
};

/// The JSON names of the choices ("similarity", "affine", "quadratic"; "bilinear", "lanczos3").
[[nodiscard]] std::string_view json_name(RegistrationModel model);
[[nodiscard]] std::string_view json_name(Interpolation interpolation);

/// Writes the options object: ten numeric keys, then "model" unless it is the similarity.
void write_json(quorb_json::Writer& out, const RegistrationOptions& options);
void write_json(quorb_json::Writer& out, RegistrationModel model);
void write_json(quorb_json::Writer& out, Interpolation interpolation);

/// Reads the object form (every key optional, unknown keys refused) or the array form of up to
/// eleven elements; does not validate.
[[nodiscard]] std::expected<RegistrationOptions, quorb_json::ReadError> read_registration_options(
    const quorb_json::Value& v);
/// Reads a choice from its string or from the one-key object form with a null value.
[[nodiscard]] std::expected<RegistrationModel, quorb_json::ReadError> read_registration_model(
    const quorb_json::Value& v);
[[nodiscard]] std::expected<Interpolation, quorb_json::ReadError> read_interpolation(
    const quorb_json::Value& v);

}  // namespace quorb_stacking::registration
