// The configuration fingerprint of a stack: what must match for a saved stack to be continued
// with the same settings and masters.
#pragma once

#include <string>

#include "quorb_stacking/calibration.hpp"
#include "quorb_stacking/stack/stack_options.hpp"

namespace quorb_stacking::stack {

/// The lower-case hexadecimal SHA-256 digest (64 characters) of, one after the other: the
/// options' compact JSON, a line feed, the JSON of the bias, dark and flat signatures in that
/// order (null for an absent one), each followed by a line feed, and the input mode's JSON
/// string. Everything is written to memory, so it cannot fail.
[[nodiscard]] std::string stack_configuration_fingerprint(
    const StackOptions& options, const calibration::CalibrationMasters& masters,
    FrameInputMode input_mode);

}  // namespace quorb_stacking::stack
