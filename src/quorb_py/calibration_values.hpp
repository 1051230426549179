// The values of the calibration-matching classes, shared with the bindings that take them.
#pragma once

#include "quorb_calibration/matching.hpp"

namespace quorb_py::calibration {

/// What a FrameSignature object holds.
struct SignatureBox {
  quorb_calibration::matching::FrameSignature signature;
};
/// What a MatchTolerances object holds.
struct TolerancesBox {
  quorb_calibration::matching::MatchTolerances tolerances;
};

}  // namespace quorb_py::calibration
