// The drizzle stage of the band path: every admitted frame read again calibrated but not
// resampled, a few frames ahead, and added to the drizzle accumulator in small batches with the
// normalization and rejection fates the band integration used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "quorb_base/tasks.hpp"
#include "quorb_stacking/batch/options.hpp"
#include "quorb_stacking/drizzle/accumulator.hpp"
#include "quorb_stacking/normalization.hpp"
#include "quorb_stacking/stack/ledger.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"

namespace quorb_stacking::replay {

class Replay;

/// Frames per accumulator call: min(max(k, 1), 4) with k = (budget / 2) / (4 × samples, or 1
/// for an empty reference).
[[nodiscard]] std::size_t drizzle_batch(std::uint64_t memory_budget, std::uint64_t samples);

/// How the worker reads frames.
struct DrizzleReads {
  /// Frame i calibrated, not resampled, with its layout.
  std::function<std::expected<stack::CalibratedFrame, Error>(std::size_t)> read;
  /// The files read(i) opens, read through ahead on the pool; may be empty.
  std::function<std::vector<std::filesystem::path>(std::size_t)> files;
  /// Loads frame i's masters ahead on a pool caller (errors ignored); may be empty.
  std::function<void(std::size_t)> preload;
};

/// Reads of the ledger's frames through the replay's masters cache and read_calibrated.
[[nodiscard]] DrizzleReads ledger_reads(Replay& replay);

/// What the worker drizzles: frame i has `mappings[i]`, `maps[i]` and `fates[i]` (moved out when
/// the frame is drizzled) and the per-channel weights `weights(i)`.
struct DrizzleInputs {
  std::span<const stack::AdmittedFrame> frames;
  std::span<const normalization::NormalizationMap> maps;
  std::vector<batch::PackedFates>& fates;
  std::function<std::vector<float>(std::size_t)> weights;
};

/// Takes one batch of frames in admission order (DrizzleAccumulator::add_frames).
using DrizzleSink =
    std::function<std::expected<void, Error>(std::span<const drizzle::DrizzleFrame>)>;

/// Drizzles every frame of `inputs`: batches of `batch` frames, reads started up to `lookahead`
/// frames beyond the batch (pool tasks with `ahead`'s scope, else threads), the cancel check of
/// `options` once per batch ("cancelled by the caller"). The first read or sink error ends it;
/// reads already started finish and are discarded.
[[nodiscard]] std::expected<void, Error> drizzle_replay(
    quorb_base::tasks::Ahead& ahead, const batch::BatchStackOptions& options, std::size_t batch,
    std::size_t lookahead, const DrizzleReads& reads, DrizzleInputs inputs, const DrizzleSink& add);

}  // namespace quorb_stacking::replay
