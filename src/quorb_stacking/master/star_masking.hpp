// Flat star masking: stars found on a half-resolution luminance copy and the given saturation
// discs are painted into a mask, and every sample of a masked pixel becomes NaN.
#pragma once

#include <cstdint>
#include <expected>

#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/master/records.hpp"

namespace quorb_stacking::master::star_masking {

/// Masks the stars and saturated discs of `flat` in place (NaN in every channel of a masked
/// pixel) and returns the saturated samples of the isolated seeds left outside every disc.
/// Fails only with Error::Cancelled. The options were validated by the builder.
[[nodiscard]] std::expected<std::uint64_t, Error> mask_stars(quorb_raster::LinearImage& flat,
                                                             const StarMaskOptions& options,
                                                             SaturationSeeds seeds,
                                                             const CancelCallback& cancel);

}  // namespace quorb_stacking::master::star_masking
