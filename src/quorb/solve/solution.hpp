// The result of a successful plate solve.
#pragma once

#include <cstdint>

#include "quorb/wcs.hpp"

namespace quorb::solve {

/// A solved field: its world coordinate system and the quality of the final fit.
struct Solution {
  /// The solved TAN or TAN-SIP system.
  wcs::Wcs wcs;
  /// Image stars matched to catalog stars in the final fit.
  std::uint64_t matched_stars = 0;
  /// RMS of the match residuals, arcseconds.
  double rms_arcsec = 0.0;
};

}  // namespace quorb::solve
