// Impulse suppression: isolated hot and cold samples replaced by their neighbours' median.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>

#include "quorb_fits/bayer.hpp"
#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/demosaic.hpp"
#include "quorb_stacking/error.hpp"

namespace quorb_stacking::cosmetic {

/// How many robust sigmas below and above the neighbours' median a sample may lie.
struct ImpulseFilterOptions {
  float low_sigma = 0;
  float high_sigma = 0;
};

/// Replaces, in place, each sample that lies more than high_sigma robust sigmas above or
/// low_sigma below the median of its same-colour neighbours (two pixels apart with a Bayer
/// pattern, else adjacent) and returns how many were replaced.
[[nodiscard]] std::expected<std::size_t, Error> suppress_impulses(
    quorb_raster::LinearImage& image, std::optional<quorb_fits::BayerPattern> bayer,
    const ImpulseFilterOptions& options);

}  // namespace quorb_stacking::cosmetic
