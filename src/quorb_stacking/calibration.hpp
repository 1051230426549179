// The active calibration masters: checking a light against them and calibrating it.
#pragma once

#include <expected>
#include <optional>

#include "quorb_stacking/error.hpp"
#include "quorb_stacking/fits.hpp"
#include "quorb_stacking/fits_metadata.hpp"
#include "quorb_stacking/image.hpp"

namespace quorb_stacking::calibration {

/// The source of the dark fields of a master set.
struct MasterDark {
  image::LinearImage image;
  double exposure = 0.0;  ///< the override given when loading, else the frame's exposure
  std::optional<image::BayerLayout> layout;
  bool bias_subtracted = false;  ///< the dark's BIASSUB card
};

/// The active master bias, dark and flat with their compatibility facts. Filled once when the
/// set is built and only read afterwards, by any number of frames at once.
struct CalibrationMasters {
  std::optional<image::LinearImage> bias;
  std::optional<image::LinearImage> dark;
  std::optional<image::LinearImage> flat;  ///< already normalized
  std::optional<fits::FrameMetadata> bias_metadata;
  std::optional<fits::FrameMetadata> dark_metadata;
  std::optional<fits::FrameMetadata> flat_metadata;
  bool dark_scalable = false;  ///< the stored dark holds no bias and may be scaled by exposure
  double dark_exposure = 0.0;
  std::optional<image::BayerLayout> dark_layout;
  std::optional<image::BayerLayout> flat_layout;

  /// Refuses a frame these masters must not calibrate (a master, a non-light, an already
  /// calibrated frame, another sensor, temperature, exposure or optical path). Changes nothing.
  [[nodiscard]] std::expected<void, Error> validate_light_frame(const fits::FitsFrame& frame) const;

  /// Subtracts the bias, the (scaled) dark and divides by the flat, in place. Every check runs
  /// before the first sample changes, so a refused image is left as it was.
  [[nodiscard]] std::expected<void, Error> apply(
      image::LinearImage& image, std::optional<double> exposure,
      const std::optional<image::BayerLayout>& layout) const;
};

}  // namespace quorb_stacking::calibration
