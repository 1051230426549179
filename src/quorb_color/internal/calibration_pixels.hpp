// Pixel plumbing of colour calibration: the brightness of an RGB pixel and the parallel loop
// that collects optional per-item results in input order.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "quorb_base/pool.hpp"

namespace quorb_color::color_calibration::internal {

/// The mean of a pixel's three samples: summed in single precision, then divided by 3.
[[nodiscard]] inline float brightness(const float* p) noexcept {
  return (p[0] + p[1] + p[2]) / 3.0f;
}

/// Distance tests of a pixel offset (dx, dy) against a radius, with the same outcome as
/// comparing hypot(dx, dy) to it: decided from the squared distance `sq` = dx² + dy² away
/// from the radius, and by hypot within a relative 1e-9 of it, where rounding could flip the
/// squared comparison.
struct Radius {
  double r;
  double below;  ///< squared distances under this are within r
  double above;  ///< squared distances over this are beyond r

  explicit Radius(double radius) noexcept
      : r(radius),
        below(radius > 0.0 ? (radius * (1.0 - 1e-9)) * (radius * (1.0 - 1e-9)) : -1.0),
        above(radius > 0.0 ? (radius * (1.0 + 1e-9)) * (radius * (1.0 + 1e-9)) : -1.0) {}

  /// hypot(dx, dy) <= r.
  [[nodiscard]] bool holds(double sq, double dx, double dy) const noexcept {
    if (sq < below) return true;
    if (sq > above && above >= 0.0) return false;
    return std::hypot(dx, dy) <= r;
  }
  /// hypot(dx, dy) < r.
  [[nodiscard]] bool holds_strictly(double sq, double dx, double dy) const noexcept {
    if (sq < below) return true;
    if (sq > above && above >= 0.0) return false;
    return std::hypot(dx, dy) < r;
  }
};

/// body(i) for i in [0, count) on the pool; the present results in index order, so the outcome
/// does not depend on the number of threads.
template <typename T, typename Body>
[[nodiscard]] std::vector<T> parallel_collect(std::size_t count, Body&& body) {
  std::vector<std::optional<T>> slots(count);
  quorb_base::pool::parallel_for(0, count, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) slots[i] = body(i);
  });
  std::vector<T> out;
  for (auto& s : slots)
    if (s) out.push_back(std::move(*s));
  return out;
}

}  // namespace quorb_color::color_calibration::internal
