// Admitted frames of a demosaic live stack brought back for a whole-frame reintegration:
// registered onto the reference grid (from the frame cache's kept copy or the source) and
// normalized with their recorded maps.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <vector>

#include "quorb_stacking/batch/frames.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"

namespace quorb_stacking::batch {

/// The files a pass reads for ledger frame `index`: the kept cache file when a demosaic stack's
/// slot holds one, else the frame's source (none for a frame supplied as pixels).
[[nodiscard]] std::vector<std::filesystem::path> replay_files(const stack::LiveStacker& stacker,
                                                              std::size_t index,
                                                              const stack::FrameCache* cache);

/// Ledger frame `index`, registered and normalized with its recorded map.
/// A changed source fails with "{} changed since it was stacked; rebuild the stack".
[[nodiscard]] std::expected<LinearImage, Error> replay_frame(
    const stack::LiveStacker& stacker, std::size_t index,
    const calibration::CalibrationMasters& masters, const stack::FrameCache* cache);

/// The error an allocation failure while replaying ledger frame `index` (from 0) becomes:
/// "not enough memory to replay admitted frame {}" (counted from 1).
[[nodiscard]] Error out_of_memory_replaying(std::size_t index);

/// A frame reader over a demosaic stack's ledger, every frame calibrated with `masters`.
class LedgerFrames final : public FrameReader {
 public:
  LedgerFrames(const stack::LiveStacker& stacker, const calibration::CalibrationMasters& masters,
               const stack::FrameCache* cache)
      : stacker_(stacker), masters_(masters), cache_(cache) {}
  [[nodiscard]] std::expected<LinearImage, Error> read(unsigned pass, std::size_t index) override;

 private:
  const stack::LiveStacker& stacker_;
  const calibration::CalibrationMasters& masters_;
  const stack::FrameCache* cache_;
};

}  // namespace quorb_stacking::batch
