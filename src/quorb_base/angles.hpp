// Degree, arcsecond and radian conversion constants and the wrapping of angles in degrees.
#pragma once

#include <cmath>
#include <numbers>

namespace quorb_base {

/// Radians per degree: the double nearest pi / 180 as the division rounds it
/// (0.017453292519943295). Results are specified bit for bit, so every conversion multiplies by
/// this one constant.
inline constexpr double kDegToRad = std::numbers::pi / 180.0;
/// Degrees per radian: 180 / pi as the division rounds it (57.29577951308232).
inline constexpr double kRadToDeg = 180.0 / std::numbers::pi;
/// Radians per arcsecond: pi / 648000 as the division rounds it (4.84813681109536e-6), the same
/// double as kDegToRad / 3600.
inline constexpr double kArcsecToRad = std::numbers::pi / 648000.0;

/// `deg` taken modulo 360 into [0, 360): fmod, plus 360 when negative, and 0 where that sum
/// rounds up to 360 (a tiny negative input). NaN and infinities give NaN.
[[nodiscard]] inline double wrap_degrees(double deg) noexcept {
  double r = std::fmod(deg, 360.0);
  if (r < 0.0) r += 360.0;
  if (r >= 360.0) r = 0.0;
  return r;
}

/// `deg` modulo 360 made non-negative: fmod, plus 360 when negative. Unlike `wrap_degrees` a
/// tiny negative input gives 360 itself, which the coordinate transforms and the catalog grid
/// have always returned.
[[nodiscard]] inline double wrap_degrees_upto_360(double deg) noexcept {
  double r = std::fmod(deg, 360.0);
  if (r < 0.0) r += 360.0;
  return r;
}

}  // namespace quorb_base
