// Resampling a frame onto the reference grid (or a rectangle of it): inverse maps of a similarity
// or a polynomial warp, bilinear or Lanczos-3 interpolation, or the nearest Bayer photosite.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <utility>
#include <variant>

#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/demosaic.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/registration/registration.hpp"
#include "quorb_stacking/registration/registration_options.hpp"
#include "quorb_stacking/registration/warp.hpp"

namespace quorb_stacking::registration {

/// A rectangle of the reference grid; output pixel (i, j) is reference pixel (x + i, y + j).
struct GridRegion {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

/// How a frame maps onto the reference: its similarity (frame to reference, inverted here) or
/// its warp (reference to frame), which alone decides the geometry when present.
using RegistrationGeometry = std::variant<SimilarityTransform, PolynomialWarp>;

/// How the frame is sampled: interpolated, or the one photosite of a Bayer layout nearest to
/// each point (only its colour's channel is written).
using Sampling = std::variant<Interpolation, image::BayerLayout>;

/// Reference point (X, Y) to frame point (x, y), 64-bit floats.
using InverseMap = std::function<std::pair<double, double>(double, double)>;

/// 1025 rows of six taps, row i for the sub-pixel phase i / 1024.
using LanczosTable = std::array<std::array<float, 6>, 1025>;

/// The Lanczos-3 weights, built once per process on first use (thread-safe) and then shared.
[[nodiscard]] const LanczosTable& lanczos3_weights();

/// The frame on `region` of a width × height reference grid under `geometry`. Samples whose
/// point falls outside the frame stay NaN. Fails with Error::Registration on an invalid
/// geometry, photosites from a frame that is not three-channel, or a bad region.
[[nodiscard]] std::expected<quorb_raster::LinearImage, Error> resample_region_geometry(
    const quorb_raster::LinearImage& frame, std::uint64_t reference_width,
    std::uint64_t reference_height, const GridRegion& region, const RegistrationGeometry& geometry,
    const Sampling& sampling);

/// The same for any inverse map; checks the grid and the region only (callers check the
/// sampling and the geometry). `inverse` is called from several threads at once.
[[nodiscard]] std::expected<quorb_raster::LinearImage, Error> resample_region_with_inverse(
    const quorb_raster::LinearImage& frame, std::uint64_t reference_width,
    std::uint64_t reference_height, const GridRegion& region, const InverseMap& inverse,
    const Sampling& sampling);

}  // namespace quorb_stacking::registration
