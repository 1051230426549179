// Affine and quadratic polynomial warps from reference to frame pixels: the least-squares fit with
// outlier rejection, evaluation, and the byte form of a stack's frame warps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorb_base/compact.hpp"

namespace quorb_stacking::registration {

/// One star seen in both images: its reference position and its frame position, pixels.
struct WarpStarPair {
  double reference_x;
  double reference_y;
  double frame_x;
  double frame_y;
};

/// Maps reference pixel (X, Y) to frame pixel x = Σ ax_k·t_k, y = Σ ay_k·t_k over the basis
/// t = (1, u, v[, u², u·v, v²]) of u = (X − cx) / s, v = (Y − cy) / s (fields in byte order).
struct PolynomialWarp {
  std::uint8_t order = 1;  ///< 1 (affine) or 2 (quadratic)
  double centre_x = 0.0;   ///< cx = reference width / 2
  double centre_y = 0.0;   ///< cy = reference height / 2
  double scale = 1.0;      ///< s = max(reference width, reference height) / 2
  std::vector<double> x_coefficients;
  std::vector<double> y_coefficients;

  /// Least squares over the pairs (all of equal weight); none when the normal equations are
  /// singular or give a non-finite coefficient.
  [[nodiscard]] static std::optional<PolynomialWarp> fit(std::uint8_t order, std::uint64_t width,
                                                         std::uint64_t height,
                                                         std::span<const WarpStarPair> pairs);

  /// Order 1 or 2, three or six finite coefficients per axis, a finite centre and a finite
  /// scale above 0.
  [[nodiscard]] bool is_valid() const noexcept;

  /// The frame point of reference point (X, Y), summed over the terms both lists have (at most 6).
  [[nodiscard]] std::pair<double, double> apply(double x, double y) const noexcept;

  friend bool operator==(const PolynomialWarp&, const PolynomialWarp&) = default;
};

/// The fit's normal-equation solver: Gaussian elimination with partial pivoting (the last of
/// equally large pivots; singular below 1e-12) on the leading n × n block, then back
/// substitution. None when singular or when a coefficient is not finite.
[[nodiscard]] std::optional<std::vector<double>> solve(
    const std::array<std::array<double, 6>, 6>& matrix, const std::array<double, 6>& rhs,
    std::size_t n);

/// A fitted warp with the pairs that survived rejection and their RMS residual, frame pixels.
struct WarpFit {
  PolynomialWarp warp;
  std::uint64_t pairs = 0;
  double rms_pixels = 0.0;
};

/// Star pairs an order needs: 15 for order 1, 30 for order 2.
[[nodiscard]] std::size_t minimum_warp_pairs(std::uint8_t order) noexcept;

/// Three rejection passes (fit, drop pairs above 3 × median residual + 0.05 px) and a final fit
/// on the survivors. None when there are too few pairs before or after a pass, or a pass's fit
/// fails; a failing final fit falls back to the third pass's warp.
[[nodiscard]] std::optional<WarpFit> fit_warp_with_rejection(std::uint8_t order,
                                                             std::uint64_t width,
                                                             std::uint64_t height,
                                                             std::vector<WarpStarPair> pairs);

/// The frame warps section: the entry count, then per frame 0x00 (no warp) or 0x01 and the
/// warp's fields.
[[nodiscard]] std::vector<std::byte> encode_frame_warps(
    std::span<const std::optional<PolynomialWarp>> warps);

/// Reads the section back; fails on a tag other than 0 and 1, a malformed count or early end.
/// Values are taken as stored and bytes after the last entry are ignored.
[[nodiscard]] std::expected<std::vector<std::optional<PolynomialWarp>>,
                            quorb_base::compact::DecodeError>
decode_frame_warps(std::span<const std::byte> bytes);

}  // namespace quorb_stacking::registration
