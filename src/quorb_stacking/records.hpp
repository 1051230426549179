// The JSON forms of the frame records: frame signatures and metadata, roles, calibration states,
// impulse filter options, demosaicing methods and saved Bayer layouts. Writers produce the
// compact object forms with keys in declaration order; readers also take the array forms.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quorb_calibration/matching.hpp"
#include "quorb_json/reader.hpp"
#include "quorb_json/writer.hpp"
#include "quorb_stacking/cosmetic.hpp"
#include "quorb_stacking/demosaic.hpp"
#include "quorb_stacking/fits_metadata.hpp"

namespace quorb_stacking::records {

using quorb_calibration::matching::FrameSignature;

/// A Bayer layout as a saved stack holds it; the pattern text is checked only when it is turned
/// back into a BayerLayout.
struct BayerMetadata {
  std::string pattern;
  std::uint64_t x_offset = 0;
  std::uint64_t y_offset = 0;

  /// The layout's pattern name in capitals and its offsets.
  [[nodiscard]] static BayerMetadata of(const image::BayerLayout& layout);
  friend bool operator==(const BayerMetadata&, const BayerMetadata&) = default;
};

/// The layout of a saved pattern (trimmed, letters in any case) with the offsets unchanged, or
/// the text "invalid Bayer pattern {}" with the pattern quoted and escaped.
[[nodiscard]] std::expected<image::BayerLayout, std::string> bayer_layout_from(
    const BayerMetadata& saved);

/// All 17 keys in order, null for an absent value.
void write_json(quorb_json::Writer& out, const FrameSignature& signature);
/// A member holding the signature; nothing at all when there is none.
void write_member(quorb_json::Writer& out, std::string_view key,
                  const std::optional<FrameSignature>& signature);
/// The role's name: "bias", "dark", "dark-flat", "flat", "light" or "unknown".
void write_json(quorb_json::Writer& out, fits::FrameSourceRole role);
void write_json(quorb_json::Writer& out, const fits::FrameCalibrationState& state);
/// role, signature, is_master, calibration_state.
void write_json(quorb_json::Writer& out, const fits::FrameMetadata& metadata);
/// low_sigma, high_sigma as 32-bit float texts.
void write_json(quorb_json::Writer& out, const cosmetic::ImpulseFilterOptions& options);
/// "vng", "mhc" or "bilinear".
void write_json(quorb_json::Writer& out, image::Demosaic demosaic);
void write_json(quorb_json::Writer& out, const BayerMetadata& layout);
/// The stack options member "cosmetic": always written, null when impulse filtering is off.
void write_cosmetic_member(quorb_json::Writer& out,
                           const std::optional<cosmetic::ImpulseFilterOptions>& options);
/// The stack options member "demosaic", written only for a method other than vng (callers
/// write it last).
void write_demosaic_member(quorb_json::Writer& out, image::Demosaic demosaic);

// Readers. Unknown keys are skipped except by the Bayer layout reader, which refuses them; the
// array forms must hold every element.

/// null gives none; else the object (every key optional) or the 17-element array.
[[nodiscard]] std::expected<std::optional<FrameSignature>, quorb_json::ReadError>
read_frame_signature(const quorb_json::Value& v);
/// null gives none; else the object (role optional, default unknown) or the 4-element array.
[[nodiscard]] std::expected<std::optional<fits::FrameMetadata>, quorb_json::ReadError>
read_frame_metadata(const quorb_json::Value& v);
[[nodiscard]] std::expected<fits::FrameSourceRole, quorb_json::ReadError> read_frame_source_role(
    const quorb_json::Value& v);
[[nodiscard]] std::expected<fits::FrameCalibrationState, quorb_json::ReadError>
read_frame_calibration_state(const quorb_json::Value& v);
/// null gives none (filtering off). Types only: the range rules belong to the options check.
[[nodiscard]] std::expected<std::optional<cosmetic::ImpulseFilterOptions>, quorb_json::ReadError>
read_impulse_filter_options(const quorb_json::Value& v);
[[nodiscard]] std::expected<image::Demosaic, quorb_json::ReadError> read_demosaic(
    const quorb_json::Value& v);
/// null gives none (no layout).
[[nodiscard]] std::expected<std::optional<BayerMetadata>, quorb_json::ReadError>
read_bayer_metadata(const quorb_json::Value& v);

}  // namespace quorb_stacking::records
