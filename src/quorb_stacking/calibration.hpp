// The active calibration masters: loading and preparing a master set, checking a light against
// it and calibrating the light (bodies in calibration.cpp and master_set.cpp).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "quorb_calibration/matching.hpp"
#include "quorb_fits/bayer.hpp"
#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/demosaic.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/fits.hpp"
#include "quorb_stacking/fits_metadata.hpp"

namespace quorb_stacking::calibration {

using quorb_calibration::matching::FrameSignature;

/// A master dark taken from a frame: the dark of a master set, or the dark-flat of a flat build.
struct MasterDark {
  /// The caller's exposure override when one was given, else the frame's own exposure.
  std::optional<double> exposure_seconds;
  quorb_raster::LinearImage image;  ///< the frame's samples, unchanged
  std::optional<image::BayerLayout> bayer;
  bool bias_subtracted = false;  ///< the frame's first BIASSUB card is logical true

  /// Runs the "DARK" kind check, then keeps the image and layout of the consumed frame.
  [[nodiscard]] static std::expected<MasterDark, Error> from_fits_frame(
      fits::FitsFrame frame, std::optional<double> exposure_override);
};

/// A master flat handed to CalibrationMasters::create.
struct MasterFlat {
  quorb_raster::LinearImage image;
  std::optional<image::BayerLayout> bayer;
  bool already_calibrated = false;  ///< the bias is not subtracted again
};

/// The active master bias, dark and flat with their compatibility facts. Filled once when the
/// set is built and only read afterwards, by any number of frames at once. Every present image
/// has the same shape; an empty set is valid and calibrates nothing.
struct CalibrationMasters {
  std::optional<quorb_raster::LinearImage> bias;
  std::optional<FrameSignature> bias_signature;
  /// The master dark, with the bias subtracted when the set has a bias and the dark had not.
  std::optional<quorb_raster::LinearImage> dark_signal;
  /// Present (finite, > 0) exactly when dark_scaling_safe is true.
  std::optional<double> dark_exposure_seconds;
  /// The dark may be scaled by exposure: exposure known and no bias pedestal left in it.
  bool dark_scaling_safe = false;
  std::optional<FrameSignature> dark_signature;
  std::optional<image::BayerLayout> dark_bayer;
  /// The master flat, bias removed unless already calibrated, divided per channel by the median
  /// of its positive finite samples.
  std::optional<quorb_raster::LinearImage> flat_response;
  std::optional<FrameSignature> flat_signature;
  std::optional<image::BayerLayout> flat_bayer;

  /// Builds a set from the consumed masters in seven ordered steps (dark exposure, bias-subtracted
  /// dark without bias, shapes, image signatures, dark bias removal, flat layout check, bias
  /// removal and normalization). Fails with Error::Calibration at the first failed check.
  [[nodiscard]] static std::expected<CalibrationMasters, Error> create(
      std::optional<quorb_raster::LinearImage> bias, std::optional<MasterDark> dark,
      std::optional<MasterFlat> flat);

  /// Opens the given master files (bias, dark, flat, in that order), checks each one's kind,
  /// builds the set with the signatures of the files' headers and checks that the masters come
  /// from one sensor. The exposure override applies to the dark only. Read failures come back
  /// as FitsFrame::open gives them; every other failure is Error::Calibration.
  [[nodiscard]] static std::expected<CalibrationMasters, Error> from_fits_paths(
      const std::optional<std::filesystem::path>& bias,
      const std::optional<std::filesystem::path>& dark,
      const std::optional<std::filesystem::path>& flat,
      std::optional<double> dark_exposure_override);

  /// The pairs (bias, dark), (bias, flat), (dark, flat) of masters with image and signature must
  /// be sensor-consistent; the first pair that is not fails.
  [[nodiscard]] std::expected<void, Error> validate_master_set_signatures() const;

  /// Refuses a frame these masters must not calibrate (a master, a non-light, an already
  /// calibrated frame, another sensor, temperature, exposure or optical path). Changes nothing.
  [[nodiscard]] std::expected<void, Error> validate_light_frame(const fits::FitsFrame& frame) const;

  /// Subtracts the bias, the (scaled) dark and divides by the flat, in place. Every check runs
  /// before the first sample changes, so a refused image is left as it was.
  [[nodiscard]] std::expected<void, Error> apply(
      quorb_raster::LinearImage& image, std::optional<double> exposure,
      const std::optional<image::BayerLayout>& layout) const;
};

/// Divides every sample of each channel, in place, by the median of the channel's positive
/// finite samples (every step-th sample, step = max(1, ⌊n / 200000⌋) for n samples per channel).
/// A channel without such a sample fails with Error::Calibration; earlier channels stay divided.
[[nodiscard]] std::expected<void, Error> normalize_flat_response(quorb_raster::LinearImage& flat);

/// Width, height and channels of the image, the given exposure and the pattern's name; every
/// other field absent.
[[nodiscard]] FrameSignature image_signature(const quorb_raster::LinearImage& image,
                                             std::optional<double> exposure_seconds,
                                             std::optional<quorb_fits::BayerPattern> pattern);

}  // namespace quorb_stacking::calibration
