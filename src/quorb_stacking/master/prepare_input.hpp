// Master input preparation: one opened raw calibration frame checked against the set,
// calibrated, and for flats star-masked and normalized for the combine.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorb_fits/header.hpp"
#include "quorb_stacking/calibration.hpp"
#include "quorb_stacking/fits.hpp"
#include "quorb_stacking/master/records.hpp"

namespace quorb_stacking::master {

/// A header value in comparable form.
struct ComparableHeader {
  struct Text {
    std::string text;
  };
  std::variant<double, Text, bool> value;  ///< Number, Text or Bool

  /// Logical gives Bool; Integer and Float Number; a String Number when its trimmed text reads
  /// as a float, else Text of the trimmed text; Raw the Text of its quoted debug form.
  [[nodiscard]] static ComparableHeader from(const quorb_fits::HeaderValue& value);
  /// A Number in its shortest plain decimal form (100.0 as 100), a Text unchanged, true/false.
  [[nodiscard]] std::string display() const;
};

/// One opened frame ready for the combine.
struct PreparedInput {
  std::optional<double> exposure;  ///< the override when given, else the frame's own
  fits::FrameMetadata metadata;
  quorb_raster::LinearImage image;
  std::vector<quorb_fits::HeaderCard> cards;
  std::optional<image::BayerLayout> bayer;
  std::uint64_t saturation_unmasked = 0;
  bool saturation_unknown = false;
};

/// The set's yardstick, taken from the first accepted input.
struct InputSignature {
  quorb_calibration::matching::FrameSignature signature;
  bool is_master = false;
  fits::FrameCalibrationState calibration_state;
  fits::FrameSourceRole role = fits::FrameSourceRole::kUnknown;
  std::vector<std::pair<std::string_view, ComparableHeader>> headers;  ///< compared keywords
  std::optional<image::BayerLayout> bayer;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 0;
  MasterKind kind = MasterKind::kBias;

  [[nodiscard]] static InputSignature of(const PreparedInput& input, MasterKind kind);
};

/// The raw saturation ceiling of a flat: the explicit option, else the first positive finite
/// SATURATE, else SATLEVEL (names in any case; a value beyond the float range leaves it
/// unknown), else BZERO + BSCALE × the BITPIX 8/16/32 range end. None when unknown.
[[nodiscard]] std::optional<float> saturation_ceiling(std::span<const quorb_fits::HeaderCard> cards,
                                                      std::optional<float> explicit_ceiling);

/// The saturated regions of the raw image under `ceiling` as discs (more than two pixels) and
/// seeds (one or two pixels). Fails only with Error::Cancelled.
[[nodiscard]] std::expected<SaturationSeeds, Error> saturation_seeds(
    const quorb_raster::LinearImage& raw, float ceiling, const StarMaskOptions& options,
    const CancelCallback& cancel);

/// Prepares one input in fourteen steps; every rejection is Error::Calibration naming the
/// path. `reference` is none before the first accepted input; `dark_exposure` is the exposure
/// of the first accepted dark.
[[nodiscard]] std::expected<PreparedInput, Error> prepare_input(
    const std::filesystem::path& path, std::expected<fits::FitsFrame, Error> opened,
    MasterKind kind, const MasterBuildOptions& options,
    const calibration::CalibrationMasters& masters, const InputSignature* reference,
    std::optional<double> dark_exposure);

}  // namespace quorb_stacking::master
