// The background sampling plan of a local-background stack and the normalization reference its
// reintegration refits every frame against: the per-sample mean of up to 20 admitted frames,
// each brought to the reference's brightness by the global equivalent of its map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quorb_stacking/batch/options.hpp"
#include "quorb_stacking/normalization.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"

namespace quorb_stacking::replay {
class MastersCache;
}  // namespace quorb_stacking::replay

namespace quorb_stacking::batch {

/// The most frames the normalization reference uses.
inline constexpr std::size_t kReferenceFrames = 20;

/// Per position: sums / counts in 32-bit floats, a quiet NaN where the count is 0.
[[nodiscard]] std::vector<float> mean(std::vector<float> sums, std::vector<std::uint16_t> counts);

/// The mean image of the chosen frames (ledger indices in order): band by band from the cache's
/// kept frames when every chosen slot is kept on a demosaic stack, else frame by frame prepared
/// again, each frame calibrated with the masters of its own calibration set from `masters`.
[[nodiscard]] std::expected<LinearImage, Error> normalization_reference_image(
    const stack::LiveStacker& stacker, std::span<const std::size_t> chosen,
    replay::MastersCache& masters, const stack::FrameCache* cache,
    const BatchStackOptions& options);

/// The reference samples in the plan's order: from the kept background samples when every
/// chosen frame has them, else sampled from the mean image.
[[nodiscard]] std::expected<std::vector<float>, Error> normalization_reference(
    const stack::LiveStacker& stacker, const normalization::BackgroundSamples& plan,
    replay::MastersCache& masters, const stack::FrameCache* cache,
    const BatchStackOptions& options);

}  // namespace quorb_stacking::batch
