// What frame preparation hands to integration (a ready frame on the reference grid, or the
// reason it was refused) and what integration reports for one frame.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "quorb_stacking/error.hpp"
#include "quorb_stacking/frame_mapping.hpp"
#include "quorb_stacking/image.hpp"
#include "quorb_stacking/stack/ledger.hpp"

namespace quorb_stacking::stack {

/// A frame on the reference grid, ready to integrate.
struct ReadyFrame {
  std::optional<FrameSource> source;  ///< absent for frames supplied as pixels
  /// Registered and normalized; the reference's shape; not-a-number where the frame gives nothing.
  image::LinearImage image;
  std::vector<float> noise;           ///< per channel; empty when the stack is not weighted
  std::vector<float> weights;         ///< per channel; empty when the stack is not weighted
  std::optional<StagedFrame> staged;  ///< cache files waiting for admission
  std::unique_ptr<registration::RegisteredFrameMapping> mapping;
  std::size_t matched_stars = 0;
  double registration_rms_pixels = 0;
  double registration_drift_pixels = 0;
  double scale = 1;
  double rotation = 0;  ///< radians
  double translation_x = 0;
  double translation_y = 0;
  float normalization_mean_gain = 1;
  float normalization_mean_offset = 0;
  float overlap_fraction = 0;
  /// Resampled as photosites: one colour sample per pixel (Bayer layout and "bayer_drizzle").
  bool photosite_frame = false;
};

/// A ready frame, or the reason its preparation refused it.
class PreparedFrame {
 public:
  PreparedFrame(std::unique_ptr<ReadyFrame> ready) : value_(std::move(ready)) {}  // NOLINT
  PreparedFrame(FrameRejectionReason reason) : value_(std::move(reason)) {}       // NOLINT

  [[nodiscard]] bool ready() const noexcept { return value_.index() == 0; }
  [[nodiscard]] ReadyFrame& frame() { return *std::get<0>(value_); }
  [[nodiscard]] const FrameRejectionReason& reason() const { return std::get<1>(value_); }
  [[nodiscard]] std::unique_ptr<ReadyFrame> take_frame() && {
    return std::move(std::get<0>(value_));
  }
  [[nodiscard]] FrameRejectionReason take_reason() && { return std::move(std::get<1>(value_)); }

  /// A ready frame gets `source` in place of its own; a refusal is returned unchanged.
  [[nodiscard]] PreparedFrame with_source(std::optional<FrameSource> source) &&;

 private:
  std::variant<std::unique_ptr<ReadyFrame>, FrameRejectionReason> value_;
};

/// The figures of an integrated frame.
struct IntegratedFrame {
  std::vector<float> noise;
  std::vector<float> weights;
  std::unique_ptr<registration::RegisteredFrameMapping> mapping;
  std::size_t matched_stars = 0;
  double registration_rms_pixels = 0;
  double registration_drift_pixels = 0;
  double scale = 1;
  double rotation = 0;  ///< radians
  double translation_x = 0;
  double translation_y = 0;
  float normalization_mean_gain = 1;
  float normalization_mean_offset = 0;
  float overlap_fraction = 0;
  float integrated_fraction = 0;
  std::size_t accepted_samples = 0;
  std::size_t rejected_samples = 0;
};

/// The outcome of integrating one frame: integrated with its figures, or rejected with a reason.
using FrameDisposition = std::variant<IntegratedFrame, FrameRejectionReason>;

}  // namespace quorb_stacking::stack
