// Opening a live stack on the pixel grid of a separate reference image, with the first of a
// list of channel references that aligns to it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "quorb_stacking/calibration.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"
#include "quorb_stacking/stack/stack_options.hpp"

namespace quorb_stacking::stack {

/// The stack and which candidate set its normalization.
struct OpenedOnReference {
  LiveStacker stacker;
  std::size_t index = 0;  ///< position of the channel reference used in the candidate list
  /// (position, rejection text) of every earlier candidate that did not align.
  std::vector<std::pair<std::size_t, std::string>> skipped;
};

/// Reads the reference image (no masters applied), checks the options, converts it and builds
/// its registrar; then tries the candidates in order: each is read, prepared as a reference with
/// the masters, its noise measured under weighting, and registered against the reference image.
/// The first that aligns opens an empty stack (from_prepared with the external alignment). An
/// incompatible image, or a refusal when there is one candidate, fails at once with "channel
/// reference could not be aligned to the reference image: {}"; all n refused gives "none of {}
/// channel references could be aligned to the reference image; the first: {}". Read, calibration
/// and registration errors end the call. `candidates` must not be empty.
[[nodiscard]] std::expected<OpenedOnReference, Error> open_on_reference_image(
    const std::filesystem::path& reference_image,
    const std::vector<std::filesystem::path>& candidates,
    const calibration::CalibrationMasters& masters, const StackOptions& options);

}  // namespace quorb_stacking::stack
