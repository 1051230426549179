// The part of a live stacker that integration changes: admits or refuses one prepared frame,
// folds it into the accumulator, records it in the ledger and commits its cache files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "quorb_stacking/stack/accumulator.hpp"
#include "quorb_stacking/stack/disposition.hpp"
#include "quorb_stacking/stack/frame_cache.hpp"
#include "quorb_stacking/stack/ledger.hpp"
#include "quorb_stacking/stack/stack_options.hpp"

namespace quorb_stacking::stack {

/// The least accepted-sample count whose fraction of `denominator` the acceptance test lets
/// through: the frame is refused when `minimum` > float(count) / float(denominator), which never
/// turns from false to true as the count grows. `most` + 1 when no count up to `most` passes.
[[nodiscard]] std::size_t least_accepted_count(float minimum, std::size_t denominator,
                                               std::size_t most) noexcept;

/// A short-lived view of the stacker's integration state, separate from what preparation reads
/// so that both can be borrowed at once. One thread uses it at a time.
struct IntegrationHalf {
  Accumulator& accumulator;
  const StackOptions& options;
  std::uint32_t& accepted_frames;
  std::uint32_t& rejected_frames;
  /// Not touched by integrate(); the pipelined push appends each integrated path here.
  std::vector<std::filesystem::path>& input_paths;
  Ledger& ledger;
  /// Present exactly when frames are retained for reintegration; it holds one slot per admitted
  /// frame, so each commit appends slot n for ledger frame n.
  FrameCache* cache = nullptr;

  /// Refusals (of preparation, or an integrated fraction below the minimum) count one rejected
  /// frame and change nothing else; an admitted frame is integrated, counted, appended to the
  /// ledger and its staged files committed. Never fails: commit failures leave an empty slot. A
  /// cache whose slot count is not the ledger's length before the admission is an internal fault
  /// (std::logic_error): a later file would carry another frame's index.
  [[nodiscard]] FrameDisposition integrate(PreparedFrame prepared);
};

}  // namespace quorb_stacking::stack
