// The JSON document at the head of a saved live-stack context: the stack's options, the shapes
// of every stored plane, the masters' compatibility records, the reference frame's header cards
// and metadata, the frame counts and input paths, and the flags that say which sections follow.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_fits/header.hpp"
#include "quorb_json/reader.hpp"
#include "quorb_json/writer.hpp"
#include "quorb_stacking/calibration.hpp"
#include "quorb_stacking/fits_metadata.hpp"
#include "quorb_stacking/records.hpp"
#include "quorb_stacking/stack/stack_options.hpp"

namespace quorb_stacking::context {

struct ContextSource;

/// The shape of an image stored in the stream.
struct ImageMetadata {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint8_t channels = 0;

  /// width x height x channels; "context has invalid image dimensions or channels" for a zero
  /// side or channels other than 1 and 3, "context image dimensions overflow" past 64 bits.
  [[nodiscard]] std::expected<std::uint64_t, std::string> sample_count() const;
  friend bool operator==(const ImageMetadata&, const ImageMetadata&) = default;
};

/// A saved header card value: each FITS value kind, a float carried by its 64-bit pattern.
struct HeaderValueMetadata {
  enum class Kind : std::uint8_t { kLogical, kInteger, kFloatBits, kString, kRaw };
  Kind kind = Kind::kLogical;
  bool logical = false;
  std::int64_t integer = 0;
  std::uint64_t float_bits = 0;
  std::string text;

  [[nodiscard]] static HeaderValueMetadata of(const quorb_fits::HeaderValue& value);
  /// The FITS value, a float restored bit for bit from its pattern.
  [[nodiscard]] quorb_fits::HeaderValue to_header_value() const;
  friend bool operator==(const HeaderValueMetadata&, const HeaderValueMetadata&) = default;
};

struct HeaderCardMetadata {
  std::string name;
  HeaderValueMetadata value;
  friend bool operator==(const HeaderCardMetadata&, const HeaderCardMetadata&) = default;
};

/// The active masters without their pixels (fields in JSON order).
struct CalibrationMetadata {
  std::optional<ImageMetadata> bias;
  std::optional<records::FrameSignature> bias_signature;
  std::optional<ImageMetadata> dark_signal;
  std::optional<double> dark_exposure_seconds;
  bool dark_scaling_safe = false;
  std::optional<records::FrameSignature> dark_signature;
  std::optional<records::BayerMetadata> dark_bayer;
  std::optional<ImageMetadata> flat_response;
  std::optional<records::FrameSignature> flat_signature;
  std::optional<records::BayerMetadata> flat_bayer;
};

/// The metadata record (fields in JSON order).
struct ContextMetadata {
  bool external_reference = false;
  std::optional<ImageMetadata> alignment_reference;
  std::optional<std::string> reference_image_path;
  std::uint32_t schema_version = 0;
  stack::StackOptions options;
  CalibrationMetadata calibration;
  ImageMetadata reference;
  std::vector<HeaderCardMetadata> reference_headers;
  std::optional<fits::FrameMetadata> reference_metadata;
  std::uint32_t accepted_frames = 0;
  std::uint32_t rejected_frames = 0;
  std::vector<std::string> input_paths;
  stack::FrameInputMode input_mode = stack::FrameInputMode::kCalibrateAndPrepare;
  bool frame_warps = false;

  /// Fills the record from a stack being saved; fails only on a path that is not UTF-8.
  [[nodiscard]] static std::expected<ContextMetadata, std::string> from_state(
      const ContextSource& state, std::uint32_t version);

  /// The ordered consistency checks against the container version; the first failure's text.
  [[nodiscard]] std::expected<void, std::string> validate(std::uint32_t container_version) const;
};

/// The compact JSON text: keys in field order, "only when" fields left out, absent shapes null.
[[nodiscard]] std::string to_json(const ContextMetadata& metadata);
void write_json(quorb_json::Writer& out, const CalibrationMetadata& calibration);

/// Parses exactly one document (unknown, repeated and missing keys refused; object or array
/// forms); no value checks beyond the JSON types.
[[nodiscard]] std::expected<ContextMetadata, quorb_json::ReadError> metadata_from_json(
    std::string_view text);

/// The calibration record of a master set: shapes, signatures, dark exposure and layouts.
[[nodiscard]] CalibrationMetadata calibration_metadata_of(
    const calibration::CalibrationMasters& masters);

}  // namespace quorb_stacking::context
