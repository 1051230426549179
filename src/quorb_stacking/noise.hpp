// Per-channel pixel-to-pixel noise of an image from second differences and median statistics,
// for inverse-noise-variance frame weighting.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/error.hpp"

namespace quorb_stacking::noise {

/// σ per channel: the larger of the horizontal and vertical robust spreads of second
/// differences (divided by √6), over at most 512 rows. None when the image is smaller than
/// 3 × 3, a direction of a channel has fewer than 1024 usable differences, or a σ is not finite.
[[nodiscard]] std::optional<std::vector<float>> frame_noise(const quorb_raster::LinearImage& image);

/// frame_noise with every entry positive and finite, else Error::Stacking "frame weighting
/// needs a reference frame whose noise can be measured".
[[nodiscard]] std::expected<std::vector<float>, Error> measure_reference_noise(
    const quorb_raster::LinearImage& image);

}  // namespace quorb_stacking::noise
