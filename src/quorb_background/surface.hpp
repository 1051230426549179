// Background surfaces: polynomials by weighted least squares with a ridge, thin-plate radial
// bases with smoothing and an affine tail, the shared dense solver and the point evaluation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "quorb_background/error.hpp"
#include "quorb_background/samples.hpp"

namespace quorb_background {

/// A polynomial of total degree `degree` (0 to 4) with ridge `ridge`.
struct PolynomialSpec {
  std::uint8_t degree = 2;
  double ridge = 1.0e-8;
};
/// A thin-plate radial basis with `smoothing` through at most `max_control_points` (16 to 512).
struct RadialBasisSpec {
  double smoothing = 0.01;
  std::size_t max_control_points = 192;
};
/// A candidate surface.
using SurfaceSpec = std::variant<PolynomialSpec, RadialBasisSpec>;

/// Fitted polynomial surfaces: one coefficient list per channel, in term order
/// 1, u, v, u², uv, v², u³, …
struct PolynomialSurface {
  std::vector<std::vector<double>> coefficients;
  std::uint8_t degree = 0;
};
/// A normalised point.
struct Center {
  double u = 0.0;
  double v = 0.0;
};
/// Fitted radial-basis surfaces: per channel the kernel weight of each centre, then a0, a1, a2.
struct RadialBasisSurface {
  std::vector<Center> centers;
  std::vector<std::vector<double>> weights;
  double smoothing = 0.0;
};
/// The fitted surface of every channel.
using FittedModel = std::variant<PolynomialSurface, RadialBasisSurface>;

/// Normalised coordinate of pixel index `i` on an axis of `size` pixels: 2i/(size − 1) − 1, or
/// 0 when size ≤ 1.
[[nodiscard]] double normalized(std::size_t i, std::size_t size) noexcept;
/// u^k by binary exponentiation from 1 (u^4 is (u·u)·(u·u)); every power of the engine.
[[nodiscard]] double int_power(double u, unsigned k) noexcept;
/// Number of polynomial terms of total degree `degree`.
[[nodiscard]] constexpr std::size_t polynomial_terms(unsigned degree) noexcept {
  return (degree + 1) * (degree + 2) / 2;
}
/// Thin-plate kernel of a squared distance: 0 at or below 1e-24, else (0.5·r2)·ln(r2).
[[nodiscard]] double thin_plate(double r2) noexcept;
/// Squared distance as one fused multiply-add: fma(du, du, dv·dv).
[[nodiscard]] double squared_distance(double u, double v, double cu, double cv) noexcept;

/// Fits the surface on the Accepted samples. Radial-basis channels are solved on the pool;
/// when several fail, the lowest channel's error is returned.
[[nodiscard]] std::expected<FittedModel, Error> fit_surface(std::span<const RawSample> samples,
                                                            std::size_t width, std::size_t height,
                                                            std::size_t channels,
                                                            const SurfaceSpec& spec);

/// Gauss–Jordan elimination with partial pivoting (ties to the last row, NaN largest); a pivot
/// at most 1e-14 in magnitude, or NaN, is SingularFit. Returns the overwritten right-hand side.
[[nodiscard]] std::expected<std::vector<double>, Error> solve_linear_system(
    std::vector<std::vector<double>> matrix, std::vector<double> rhs);

/// The surface value of channel `channel` at the normalised point (u, v).
[[nodiscard]] double evaluate_model_normalized(const FittedModel& model, std::size_t channel,
                                               double u, double v) noexcept;

/// The sorted positions (by row, then column) of the control points among `accepted` samples
/// when at most `max_points` are kept: all, or ⌊(k − 1)·o/(m − 1)⌋ for o = 0 … m − 1.
[[nodiscard]] std::vector<std::size_t> control_point_indices(std::size_t accepted,
                                                             std::size_t max_points);

/// Per channel, the median of the Accepted samples' values; NotEnoughSamples {0, 1} without any.
[[nodiscard]] std::expected<std::vector<double>, Error> reference_levels(
    std::span<const RawSample> samples, std::size_t channels);

/// Residual of one Accepted sample: its list index and values − surface per channel.
struct SampleResidual {
  std::size_t index = 0;
  std::vector<double> residual;
};
/// The residuals of the Accepted samples, in list order.
[[nodiscard]] std::vector<SampleResidual> residuals(std::span<const RawSample> samples,
                                                    const FittedModel& model, std::size_t width,
                                                    std::size_t height, std::size_t channels);

}  // namespace quorb_background
