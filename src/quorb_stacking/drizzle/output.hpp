// Writing a drizzled image: the reference's world coordinates carried over to the finer grid.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/fits.hpp"

namespace quorb_stacking::drizzle {

/// A copy of the reference cards with the pixel-scale terms moved onto a grid `scale` times
/// finer: CRPIXn becomes (v − 0.5)·s + 0.5 (pixel edges stay aligned), CDELTn and CD1_*/CD2_*
/// are multiplied by 1/s, A_DMAX and B_DMAX by s, and the SIP terms A_p_q, B_p_q, AP_p_q, BP_p_q
/// by s^(1 − p − q). Only numeric finite values change (an Integer, a Float or a String that
/// parses as a number), and they become Floats; every other card is copied unchanged.
[[nodiscard]] std::vector<fits::HeaderCard> scale_reference_cards(
    std::span<const fits::HeaderCard> cards, std::uint32_t scale);

/// Writes the drizzled image by the path's extension (write_linear_fits_f32) with STACKCNT,
/// STACKREJ, DRIZSCL and the scaled reference's world coordinates.
[[nodiscard]] std::expected<void, Error> write_drizzled_fits_f32(
    const std::filesystem::path& path, const quorb_raster::LinearImage& image, std::uint32_t scale,
    std::uint32_t accepted, std::uint32_t rejected,
    std::span<const fits::HeaderCard> reference_cards);

}  // namespace quorb_stacking::drizzle
