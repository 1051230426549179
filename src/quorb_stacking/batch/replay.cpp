// Replay of admitted frames for the whole-frame reintegration (demosaic stacks).
#include "quorb_stacking/batch/replay.hpp"

#include <new>
#include <string>

#include "quorb_base/expected.hpp"

namespace quorb_stacking::batch {

std::vector<std::filesystem::path> replay_files(const stack::LiveStacker& stacker,
                                                std::size_t index, const stack::FrameCache* cache) {
  // The frame is looked up with at(), so an index past the ledger throws std::out_of_range instead
  // of returning an error.
  return stacker.replay_files(index, stacker.ledger().frames.at(index), cache);
}

std::expected<LinearImage, Error> replay_frame(const stack::LiveStacker& stacker, std::size_t index,
                                               const calibration::CalibrationMasters& masters,
                                               const stack::FrameCache* cache) {
  const stack::AdmittedFrame& frame = stacker.ledger().frames.at(index);
  // Any replay error, such as a changed source, is returned unchanged; on success only the
  // replayed image is kept.
  QUORB_ASSIGN_OR_RETURN(stack::ReplayedFrame replayed,
                         stacker.replay_frame(frame, masters, index, nullptr, cache));
  return std::move(replayed.image);
}

// The pass number is ignored, so every pass replays the frame again from its cache copy or source.
std::expected<LinearImage, Error> LedgerFrames::read(unsigned, std::size_t index) {
  try {
    return replay_frame(stacker_, index, masters_, cache_);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory_replaying(index));
  }
}

Error out_of_memory_replaying(std::size_t index) {
  // Ledger indices count from 0, but the message counts from 1: index 0 is reported as frame 1.
  return batch_error("not enough memory to replay admitted frame " + std::to_string(index + 1));
}

}  // namespace quorb_stacking::batch
