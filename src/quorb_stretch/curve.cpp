// Transfer curves: explicit resolution (with the GHS construction) and evaluation.
#include "quorb_stretch/curve.hpp"

#include <cmath>

#include "quorb_base/expected.hpp"
#include "quorb_stretch/internal/evaluate.hpp"
#include "quorb_stretch/internal/rules.hpp"
#include "quorb_stretch/model.hpp"

namespace quorb_stretch {
namespace {

using internal::to_f32;

std::expected<ResolvedCurve, StretchError> ghs_curve(const model::Ghs& g) {
  QUORB_TRY(validate_ghs(g));
  // A zero stretch factor collapses the curve to a linear map from black to white.
  if (g.stretch_factor == 0.0) return ResolvedCurve{curve::Linear{g.black, g.white}};
  curve::Ghs c;
  c.stretch_factor = g.stretch_factor;
  c.local_intensity = g.local_intensity;
  c.symmetry_point = g.symmetry_point;
  c.protect_shadows = g.protect_shadows;
  c.protect_highlights = g.protect_highlights;
  c.black = g.black;
  c.white = g.white;
  // expm1 keeps d accurate when the stretch factor is near zero, where exp(x) - 1 would lose
  // digits.
  const double d = std::expm1(g.stretch_factor);
  const double b = g.local_intensity;
  const double sp = g.symmetry_point;
  const double lp = g.protect_shadows;
  const double hp = g.protect_highlights;
  // The base function and its slope are evaluated at the shadow and highlight protection points,
  // measured as distances from the symmetry point.
  const double tl = internal::ghs_value(d, b, sp - lp);
  const double tl_slope = internal::ghs_slope(d, b, sp - lp);
  const double th = internal::ghs_value(d, b, hp - sp);
  const double th_slope = internal::ghs_slope(d, b, hp - sp);
  c.intensity = d;
  c.value_at_lp = -tl;
  c.slope_at_lp = tl_slope;
  c.value_at_hp = th;
  c.slope_at_hp = th_slope;
  // Offset and range are computed once at resolution, so evaluation reuses them instead of
  // recomputing.
  c.offset = -lp * tl_slope - tl;
  c.range = (1.0 - hp) * th_slope + th - c.offset;
  // The negated test also rejects a NaN range, not only a negative or zero one.
  if (!(std::isfinite(c.range) && c.range > 0.0))
    return std::unexpected(StretchError("GHS parameters do not produce a finite increasing curve"));
  return ResolvedCurve{c};
}

// Visitor over the model variant: explicit models become curves after their own checks, and
// data-driven ones are refused.
struct ExplicitResolver {
  std::expected<ResolvedCurve, StretchError> operator()(const model::Identity&) const {
    return ResolvedCurve{curve::Identity{}};
  }
  std::expected<ResolvedCurve, StretchError> operator()(const model::Linear& m) const {
    QUORB_TRY(internal::check_black_white(m.black, m.white));
    return ResolvedCurve{curve::Linear{m.black, m.white}};
  }
  std::expected<ResolvedCurve, StretchError> operator()(const model::Asinh& m) const {
    QUORB_TRY(internal::check_f32_black_white(m.black, m.white));
    QUORB_TRY(internal::check_strength(m.strength));
    return ResolvedCurve{curve::Asinh{to_f32(m.black), to_f32(m.white), to_f32(m.strength)}};
  }
  std::expected<ResolvedCurve, StretchError> operator()(const model::Mtf& m) const {
    QUORB_TRY(internal::check_mtf(m));
    return ResolvedCurve{curve::Mtf{to_f32(m.shadows), to_f32(m.highlights), m.midtone}};
  }
  std::expected<ResolvedCurve, StretchError> operator()(const model::Ghs& m) const {
    return ghs_curve(m);
  }
  // Shared by both data-driven models, which need the image analysis in
  // StretchConfig::resolve_for.
  std::expected<ResolvedCurve, StretchError> data_driven() const {
    return std::unexpected(StretchError("data-driven stretch model requires image analysis"));
  }
  std::expected<ResolvedCurve, StretchError> operator()(const model::PercentileAsinh&) const {
    return data_driven();
  }
  std::expected<ResolvedCurve, StretchError> operator()(const model::AutoMtf&) const {
    return data_driven();
  }
};

}  // namespace

float ResolvedCurve::map(float x) const noexcept {
  // The evaluator is prepared from the curve on every call, so mapping many values this way
  // repeats that preparation each time.
  return internal::with_evaluator(internal::prepare(*this),
                                  [x](const auto& eval) { return eval(x); });
}

double ghs_base(double d, double b, double x) noexcept {
  return internal::ghs_value(d, b, x);
}

std::expected<ResolvedCurve, StretchError> StretchModel::resolve_explicit() const {
  // Every alternative of the model variant has an overload, so std::visit compiles only while each
  // kind is handled.
  return std::visit(ExplicitResolver{}, value);
}

}  // namespace quorb_stretch
