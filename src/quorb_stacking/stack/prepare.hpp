// Frame preparation: one calibrated light frame registered, checked against the acceptance
// limits, resampled onto the reference grid, normalized and weighted, or rejected with a reason.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/calibration.hpp"
#include "quorb_stacking/demosaic.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/fits.hpp"
#include "quorb_stacking/registration/frame_mapping.hpp"
#include "quorb_stacking/registration/registration.hpp"
#include "quorb_stacking/stack/ledger.hpp"
#include "quorb_stacking/stack/stack_options.hpp"

namespace quorb_stacking::stack {

/// A frame on the reference grid with its figures, ready to integrate.
struct ReadyFrame {
  quorb_raster::LinearImage image;  ///< W × H, normalized; the photosite image for photosite stacks
  std::vector<float> frame_noise;   ///< per channel, scaled by the mean gain; empty when unweighted
  std::vector<float> weights;       ///< per channel; empty when unweighted
  registration::RegisteredFrameMapping mapping;
  registration::SimilarityTransform transform;
  std::uint64_t matched_stars = 0;
  double registration_rms = 0.0;    ///< pixels
  double registration_drift = 0.0;  ///< pixels
  float mean_gain = 0.0F;
  float mean_offset = 0.0F;
  float overlap_fraction = 0.0F;
  bool photosites = false;
  std::optional<FrameSource> source;  ///< the file the frame came from; absent for pixels
  std::optional<StagedFrame> staged;  ///< cache files waiting for admission
};

/// The outcome of preparing one frame: a rejection or a ready frame in its own allocation.
class PreparedFrame {
 public:
  explicit PreparedFrame(FrameRejectionReason reason) : outcome_(std::move(reason)) {}
  explicit PreparedFrame(std::unique_ptr<ReadyFrame> ready) : outcome_(std::move(ready)) {}

  [[nodiscard]] bool rejected() const noexcept { return outcome_.index() == 0; }
  /// Only for a rejection.
  [[nodiscard]] const FrameRejectionReason& rejection() const {
    return std::get<FrameRejectionReason>(outcome_);
  }
  /// Only for a ready frame.
  [[nodiscard]] const ReadyFrame& ready() const { return *std::get<1>(outcome_); }
  [[nodiscard]] ReadyFrame& ready() { return *std::get<1>(outcome_); }
  /// Takes the ready frame out (only for a ready frame).
  [[nodiscard]] std::unique_ptr<ReadyFrame> take_ready() && {
    return std::move(std::get<1>(outcome_));
  }

 private:
  std::variant<FrameRejectionReason, std::unique_ptr<ReadyFrame>> outcome_;
};

/// A frame whose registration passed the acceptance limits, with what it was registered as.
struct RegisteredFrame {
  quorb_raster::LinearImage frame;  ///< calibrated, in the working form
  std::optional<image::BayerLayout> layout;
  registration::RegistrationResult result;
};

/// The first half of prepare_frame: the channel check, star detection, registration and the
/// registration limits (RMS, scale, rotation). Touches no shared state.
[[nodiscard]] std::variant<RegisteredFrame, FrameRejectionReason> register_for_stack(
    const quorb_raster::LinearImage& reference, const registration::Registrar& registrar,
    const StackOptions& options, quorb_raster::LinearImage frame,
    std::optional<image::BayerLayout> layout);

/// The second half of prepare_frame: resampling, the overlap limit, normalization with its gain
/// limits, the photosite image and weighting. Touches no shared state.
[[nodiscard]] std::expected<PreparedFrame, Error> prepare_registered(
    const quorb_raster::LinearImage& reference, const registration::Registrar& registrar,
    const StackOptions& options, std::span<const float> reference_noise,
    RegisteredFrame registered);

/// Prepares `frame` (calibrated, in the working form) against the stack's reference. Frames that
/// cannot be used come back as rejections; resampling failures, a failing normalization of the
/// photosite image and a failing mapping record are errors. `reference_noise` is read only under
/// inverse-noise-variance weighting. Safe to call from several threads at once.
[[nodiscard]] std::expected<PreparedFrame, Error> prepare_frame(
    const quorb_raster::LinearImage& reference, const registration::Registrar& registrar,
    const StackOptions& options, std::span<const float> reference_noise,
    quorb_raster::LinearImage frame, std::optional<image::BayerLayout> layout);

/// The reference frame checked against and calibrated by the masters, impulses suppressed when
/// the options ask for it, and converted to the working form with its layout.
[[nodiscard]] std::expected<std::pair<fits::FitsFrame, std::optional<image::BayerLayout>>, Error>
prepare_reference(fits::FitsFrame frame, const calibration::CalibrationMasters& masters,
                  const StackOptions& options);

/// Degrees from the nearest normal (0°) or meridian-flipped (180°) orientation.
[[nodiscard]] double rotation_deviation_degrees(double rotation_radians) noexcept;

}  // namespace quorb_stacking::stack
