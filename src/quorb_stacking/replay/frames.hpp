// The whole-frame replay's read schedule and the job it hands to the drizzle worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorb_stacking/batch/options.hpp"
#include "quorb_stacking/normalization.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"

namespace quorb_stacking::replay {

/// One read of the schedule: a pass (0, 1 or 2) and an admitted frame's ledger position.
struct ReadEntry {
  std::uint8_t pass = 0;
  std::size_t index = 0;
  friend bool operator==(const ReadEntry&, const ReadEntry&) = default;
};

/// Every frame of `frames` once per pass, pass by pass, frames in ledger order: 3 × frames
/// entries, (0, 0) first and (2, frames − 1) last.
[[nodiscard]] std::vector<ReadEntry> read_schedule(std::size_t frames);

/// One admitted frame handed to the drizzle worker; it owns its buffers.
struct DrizzleJob {
  std::size_t index = 0;         ///< ledger position
  stack::CalibratedFrame image;  ///< calibrated, not resampled, with its layout
  normalization::NormalizationMap normalization;
  batch::PackedFates fates;    ///< of the final pass
  std::vector<float> weights;  ///< per channel
};

}  // namespace quorb_stacking::replay
