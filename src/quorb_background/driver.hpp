// The background fit driver: from one image, an optional mask and a configuration to a fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quorb_background/config.hpp"
#include "quorb_background/error.hpp"
#include "quorb_background/fit.hpp"
#include "quorb_base/image_view.hpp"

namespace quorb_background {

/// Where the sample windows go on an image, from its size and the configuration.
struct SampleGrid {
  std::size_t requested_radius = 0;  ///< R
  std::size_t radius = 0;            ///< r, also the step of the local search
  std::size_t border_x = 0;
  std::size_t border_y = 0;
  std::size_t x_lo = 0;
  std::size_t x_hi = 0;
  std::size_t y_lo = 0;
  std::size_t y_hi = 0;
  std::vector<std::size_t> columns;  ///< nx grid columns
  std::vector<std::size_t> rows;     ///< ny grid rows
};

/// The grid of a width × height image (both non-zero).
[[nodiscard]] SampleGrid sample_grid(std::size_t width, std::size_t height,
                                     const BackgroundConfig& config);

/// The least number of distinct samples a fit needs: 8 for the radial basis, else
/// max(t + 2, 2t) with t the polynomial terms of the configured degree.
[[nodiscard]] std::size_t minimum_sample_count(const BackgroundModelChoice& model) noexcept;

/// Fits the background: request check, grid and local search, noise rejection, weights,
/// surface choice, fit with residual rejection, reference levels. Runs on the calling thread
/// (radial-basis channels are solved on the pool); the result has passed
/// BackgroundFit::validate. The image's channels are interleaved.
[[nodiscard]] std::expected<BackgroundFit, Error> fit_background_masked(
    quorb_base::ImageView<const float> image, std::optional<std::span<const std::uint8_t>> mask,
    const BackgroundConfig& config);

}  // namespace quorb_background
