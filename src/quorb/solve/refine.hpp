// Refinement of a candidate pixel-to-plane transform into the final TAN or TAN-SIP solution.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quorb/detect.hpp"
#include "quorb/error.hpp"
#include "quorb/solve/records.hpp"
#include "quorb/solve/solution.hpp"
#include "quorb/wcs.hpp"

namespace quorb::solve {

/// Matches and refits `affine` three times, fits the linear TAN system about the field centre
/// and, for `sip_order` >= 2, SIP distortion when it explains the residuals better.
[[nodiscard]] std::expected<Solution, Error> refine_to_solution(
    const Affine& affine, std::span<const detect::DetectedStar> stars,
    const std::vector<PlaneStar>& plane_stars, double radius, const CatGrid& grid,
    const wcs::Wcs& plane_wcs, std::uint8_t sip_order, std::uint32_t width, std::uint32_t height);

/// Least-squares coefficients of a linear model through its normal equations; none when the
/// system is empty, (near) singular or gives a non-finite coefficient.
[[nodiscard]] std::optional<std::vector<double>> solve_least_squares(
    const std::vector<std::vector<double>>& rows, const std::vector<double>& targets);

/// Multiplies coefficient i by s^(p + q - 1) of term i (the first min(sizes) coefficients);
/// none when a result is not finite.
[[nodiscard]] std::optional<std::vector<double>> rescale_coefficients(
    const std::vector<double>& coefficients, const std::vector<wcs::Term>& terms, double s);

/// Great-circle separation of two sky positions, arcseconds.
[[nodiscard]] double separation_arcsec(double ra1, double dec1, double ra2, double dec2) noexcept;

}  // namespace quorb::solve
