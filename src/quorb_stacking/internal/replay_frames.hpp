// The whole-frame replay's reads, kept apart from Replay::frames so tests can watch and alter
// what the driver reads.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>

#include "quorb_stacking/replay/context.hpp"

namespace quorb_stacking::internal {

/// What one read of (pass, frame) gives: the frame registered and normalized, and in the final
/// pass of a drizzle also calibrated only.
struct ReplayRead {
  quorb_raster::LinearImage registered;
  std::optional<image::BayerLayout> layout;
  std::optional<stack::CalibratedFrame> calibrated;
};

/// The two ways the driver reads a frame. `for_pass` runs on read-ahead tasks and threads, many
/// at a time; `calibrated` (the drizzle's read when the slot holds another frame) on the caller.
struct ReplayReads {
  std::function<std::expected<ReplayRead, Error>(unsigned pass, std::size_t index)> for_pass;
  std::function<std::expected<stack::CalibratedFrame, Error>(std::size_t index)> calibrated;
};

/// The reads of `replay`'s ledger: masters of the frame's own set, replay_frame with the
/// renormalizer and `cache`, and read_calibrated in the final pass when `drizzled`.
[[nodiscard]] ReplayReads ledger_reads(replay::Replay& replay, const stack::FrameCache* cache,
                                       bool drizzled);

/// Replay::frames over the given reads.
[[nodiscard]] std::expected<replay::FramesResult, Error> replay_frames(
    replay::Replay& replay, std::optional<drizzle::DrizzleAccumulator> drizzle,
    std::size_t lookahead, const stack::FrameCache* cache, quorb_base::tasks::Ahead ahead,
    const ReplayReads& reads);

}  // namespace quorb_stacking::internal
