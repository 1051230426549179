// Per-sample evaluation of transfer curves, shared by `ResolvedCurve::map` and the plan loops so
// both give the same bits. An evaluator is built once per curve (the asinh denominator included)
// and then called per sample.
#pragma once

#include <cmath>
#include <variant>

#include "quorb_stretch/curve.hpp"

namespace quorb_stretch::internal {

/// y clamped to [0, 1]; -0.0 stays -0.0, NaN becomes 0.
template <typename F>
[[nodiscard]] inline F clamp_unit(F y) noexcept {
  if (!(y >= F{0})) return F{0};
  if (y > F{1}) return F{1};
  return y;
}

/// The final step of every curve: clamp in f64, then round to f32.
[[nodiscard]] inline float finish(double y) noexcept {
  return static_cast<float>(clamp_unit(y));
}

// The GHS base function T(x) and its derivative, cases tested in this order.
inline constexpr double kGhsEpsilon = 1e-8;

[[nodiscard]] inline double ghs_value(double d, double b, double x) noexcept {
  if (std::abs(1.0 + b) < kGhsEpsilon) return std::log1p(d * x);
  if (b < 0.0) return (1.0 - std::pow(1.0 - d * b * x, (1.0 + b) / b)) / (d * (1.0 + b));
  if (std::abs(b) < kGhsEpsilon) return 1.0 - std::exp(-d * x);
  if (std::abs(b - 1.0) < kGhsEpsilon) return 1.0 - 1.0 / (d * x + 1.0);
  return 1.0 - std::pow(1.0 + d * b * x, -1.0 / b);
}

[[nodiscard]] inline double ghs_slope(double d, double b, double x) noexcept {
  if (std::abs(1.0 + b) < kGhsEpsilon) return d / (1.0 + d * x);
  if (b < 0.0) return std::pow(1.0 - d * b * x, 1.0 / b);
  if (std::abs(b) < kGhsEpsilon) return d * std::exp(-d * x);
  if (std::abs(b - 1.0) < kGhsEpsilon) {
    const double s = 1.0 + d * x;
    return d / (s * s);
  }
  return d * std::pow(1.0 + d * b * x, -(1.0 + b) / b);
}

/// The normalised GHS value of u in [0, 1], before the final clamp.
[[nodiscard]] inline double ghs_normalised(const curve::Ghs& c, double u) noexcept {
  const double d = c.intensity;
  const double b = c.local_intensity;
  double y;
  if (u < c.protect_shadows) {
    y = c.value_at_lp + (u - c.protect_shadows) * c.slope_at_lp;
  } else if (u < c.symmetry_point) {
    y = -ghs_value(d, b, c.symmetry_point - u);
  } else if (u < c.protect_highlights) {
    y = ghs_value(d, b, u - c.symmetry_point);
  } else {
    y = c.value_at_hp + (u - c.protect_highlights) * c.slope_at_hp;
  }
  return (y - c.offset) / c.range;
}

struct IdentityEval {
  float operator()(float x) const noexcept {
    if (!std::isfinite(x)) return 0.0f;
    return finish(static_cast<double>(x));
  }
};

struct LinearEval {
  double black;
  double span;
  float operator()(float x) const noexcept {
    if (!std::isfinite(x)) return 0.0f;
    return finish((static_cast<double>(x) - black) / span);
  }
};

struct AsinhEval {
  float black;
  float span;
  float strength;
  float denominator;  // asinh(strength)
  float operator()(float x) const noexcept {
    if (!std::isfinite(x)) return 0.0f;
    float t = (x - black) / span;
    t = std::fmax(t, 0.0f);
    const float y = std::asinh(t * strength) / denominator;
    return finish(static_cast<double>(y));
  }
};

struct MtfEval {
  float shadows;
  double shift;  // 1 - highlights
  double m;
  float operator()(float x) const noexcept {
    if (!std::isfinite(x)) return 0.0f;
    const double g = static_cast<double>(x - shadows) + shift;
    if (g <= 0.0) return finish(0.0);
    if (g >= 1.0) return finish(1.0);
    return finish((m - 1.0) * g / ((2.0 * m - 1.0) * g - m));
  }
};

struct GhsEval {
  curve::Ghs c;
  float operator()(float x) const noexcept {
    if (!std::isfinite(x)) return 0.0f;
    const double u = clamp_unit((static_cast<double>(x) - c.black) / (c.white - c.black));
    return finish(ghs_normalised(c, u));
  }
};

inline IdentityEval evaluator_of(const curve::Identity&) noexcept {
  return {};
}
inline LinearEval evaluator_of(const curve::Linear& c) noexcept {
  return {c.black, c.white - c.black};
}
inline AsinhEval evaluator_of(const curve::Asinh& c) noexcept {
  return {c.black, c.white - c.black, c.strength, std::asinh(c.strength)};
}
inline MtfEval evaluator_of(const curve::Mtf& c) noexcept {
  return {c.shadows, 1.0 - static_cast<double>(c.highlights), c.midtone};
}
inline GhsEval evaluator_of(const curve::Ghs& c) noexcept {
  return {c};
}

/// A curve prepared for evaluation (the asinh denominator computed once).
using Evaluator = std::variant<IdentityEval, LinearEval, AsinhEval, MtfEval, GhsEval>;

[[nodiscard]] inline Evaluator prepare(const ResolvedCurve& curve) noexcept {
  return std::visit([](const auto& kind) -> Evaluator { return evaluator_of(kind); }, curve.kind);
}

/// Calls fn(evaluator) with the concrete evaluator; fn is instantiated once per curve kind.
template <typename Fn>
decltype(auto) with_evaluator(const Evaluator& evaluator, Fn&& fn) {
  return std::visit([&](const auto& e) -> decltype(auto) { return fn(e); }, evaluator);
}

}  // namespace quorb_stretch::internal
