// What a frame's header cards say about it: role, signature, master flag, calibration state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quorb_calibration/matching.hpp"
#include "quorb_fits/bayer.hpp"
#include "quorb_fits/header.hpp"

namespace quorb_stacking::fits {

/// The kind of exposure a frame is.
enum class FrameSourceRole : std::uint8_t { kBias, kDark, kDarkFlat, kFlat, kLight, kUnknown };

/// "bias", "dark", "dark-flat", "flat", "light" or "unknown".
[[nodiscard]] std::string_view role_name(FrameSourceRole role) noexcept;

/// Calibration steps a frame declares as already applied.
struct FrameCalibrationState {
  bool bias_subtracted = false;
  bool dark_subtracted = false;
  bool flat_normalized = false;
};

/// The compatibility facts of a frame.
struct FrameMetadata {
  FrameSourceRole role = FrameSourceRole::kUnknown;
  quorb_calibration::matching::FrameSignature signature;
  bool is_master = false;
  FrameCalibrationState calibration_state;
};

/// Width, height and channels of an image.
struct FrameShape {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 0;
};

/// Reads the metadata from header cards; never fails (unusable values are simply absent).
[[nodiscard]] FrameMetadata metadata_from_headers(std::span<const quorb_fits::HeaderCard> cards,
                                                  std::optional<FrameShape> shape,
                                                  std::optional<double> exposure,
                                                  std::optional<quorb_fits::BayerPattern> bayer);

/// The capture time of a DATE-OBS style text in whole Unix seconds, or none.
[[nodiscard]] std::optional<std::int64_t> capture_time_unix(std::string_view text);

}  // namespace quorb_stacking::fits
