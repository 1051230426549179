// A background fit request: the configuration, its allowed ranges, and the checks a request
// passes before any pixel is sampled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "quorb_background/error.hpp"
#include "quorb_base/image_view.hpp"

namespace quorb_background {

/// Scores polynomial degrees 0 … `degree` (and the radial basis when allowed) by
/// cross-validation and keeps a more complex surface only when it is clearly better.
struct AutomaticModel {
  std::uint8_t degree = 2;  ///< 0 to 4
  bool allow_radial_basis = false;
  double ridge = 1.0e-8;        ///< finite, non-negative
  double rbf_smoothing = 0.01;  ///< finite, non-negative (checked when the radial basis is allowed)
  std::size_t max_control_points = 192;  ///< 16 to 512 (checked likewise)
  double minimum_improvement = 0.12;     ///< finite, in [0, 0.75]
};

/// A bivariate polynomial of total degree `degree` with a ridge term.
struct PolynomialModel {
  std::uint8_t degree = 2;  ///< 0 to 4
  double ridge = 1.0e-8;    ///< finite, non-negative
};

/// A thin-plate radial-basis surface through at most `max_control_points` samples.
struct RadialBasisModel {
  double rbf_smoothing = 0.01;           ///< finite, non-negative
  std::size_t max_control_points = 192;  ///< 16 to 512
};

using BackgroundModelChoice = std::variant<AutomaticModel, PolynomialModel, RadialBasisModel>;

/// What to fit and how to sample; the defaults are the Python defaults.
struct BackgroundConfig {
  BackgroundModelChoice model = PolynomialModel{};
  std::size_t samples_per_axis = 12;         ///< windows along the longer side, 3 to 512
  std::optional<std::size_t> sample_radius;  ///< window half-size in pixels, > 0; absent = auto
  std::size_t search_steps = 4;              ///< local-search passes, at most 64
  double sample_rejection_sigma = 3.5;       ///< finite, > 0
  double fit_rejection_sigma = 3.0;          ///< finite, > 0
  std::size_t fit_rejection_iterations = 3;  ///< at most 16
  double border_fraction = 0.03;             ///< finite, in [0, 0.45)
};

/// The image check left to make of a view (its size and sample count hold): the exclusion mask
/// has one entry a pixel.
[[nodiscard]] std::expected<void, Error> validate_image(
    quorb_base::ImageView<const float> image, std::optional<std::span<const std::uint8_t>> mask);
/// Degree 0 to 4, then a finite non-negative ridge.
[[nodiscard]] std::expected<void, Error> validate_polynomial(std::uint8_t degree, double ridge);
/// Finite non-negative smoothing, then 16 to 512 control points.
[[nodiscard]] std::expected<void, Error> validate_rbf(double smoothing,
                                                      std::size_t max_control_points);
/// The whole request check: the image checks, then the configuration in its fixed order.
[[nodiscard]] std::expected<void, Error> validate_request(
    quorb_base::ImageView<const float> image, std::optional<std::span<const std::uint8_t>> mask,
    const BackgroundConfig& config);

namespace internal {
/// Fails for NaN, the infinities and negatives other than -0.
[[nodiscard]] bool finite_non_negative(double v) noexcept;
/// Fails for NaN, the infinities, both zeros and negatives.
[[nodiscard]] bool finite_positive(double v) noexcept;
}  // namespace internal

}  // namespace quorb_background
