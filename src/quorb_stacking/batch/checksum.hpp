// A checksum of a frame's samples that detects samples changed between reintegration passes.
#pragma once

#include <cstdint>
#include <span>

namespace quorb_stacking::batch {

/// Depends on the order and on every bit of the samples (-0.0 and +0.0, NaN payloads differ).
/// Chunks of 65,536 samples are summed on the pool; the result does not depend on that split.
[[nodiscard]] std::uint64_t sample_checksum(std::span<const float> samples);

}  // namespace quorb_stacking::batch
