// What integration reports for one frame, and the source hand-over of a prepared frame.
#pragma once

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "quorb_stacking/error.hpp"
#include "quorb_stacking/registration/frame_mapping.hpp"
#include "quorb_stacking/stack/ledger.hpp"
#include "quorb_stacking/stack/prepare.hpp"

namespace quorb_stacking::stack {

/// The figures of an integrated frame: the ready frame's, then the integration's.
struct IntegratedFrame {
  std::vector<float> noise;
  std::vector<float> weights;
  registration::RegisteredFrameMapping mapping;
  std::uint64_t matched_stars = 0;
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

/// A ready frame gets `source` in place of its own; a refusal is returned unchanged.
[[nodiscard]] PreparedFrame with_source(PreparedFrame prepared, std::optional<FrameSource> source);

}  // namespace quorb_stacking::stack
