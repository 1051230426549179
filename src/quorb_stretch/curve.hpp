// Transfer curves: one finished mapping of a linear sample to a display value in [0, 1].
#pragma once

#include <variant>

namespace quorb_stretch {

namespace curve {

/// y = x.
struct Identity {};
/// y = (x - black) / (white - black), in f64.
struct Linear {
  double black = 0.0;
  double white = 1.0;
};
/// y = asinh(max((x - black) / (white - black), 0) * strength) / asinh(strength), in f32.
struct Asinh {
  float black = 0.0f;
  float white = 1.0f;
  float strength = 1.0f;
};
/// The midtones transfer function of g = (x - shadows) + (1 - highlights): the highlights shift
/// the input, they do not rescale it.
struct Mtf {
  float shadows = 0.0f;
  float highlights = 1.0f;
  double midtone = 0.5;
};
/// The generalised hyperbolic curve: the seven parameters unchanged, D = expm1(S), and the
/// values precomputed when the curve is built (raw curve values and slopes at LP and HP, the raw
/// value at input 0 and the raw range over [0, 1]).
struct Ghs {
  double stretch_factor = 0.0;
  double local_intensity = 0.0;
  double symmetry_point = 0.0;
  double protect_shadows = 0.0;
  double protect_highlights = 1.0;
  double black = 0.0;
  double white = 1.0;
  double intensity = 0.0;
  double value_at_lp = 0.0;
  double slope_at_lp = 0.0;
  double value_at_hp = 0.0;
  double slope_at_hp = 0.0;
  double offset = 0.0;
  double range = 1.0;
};

}  // namespace curve

/// One transfer curve; a small plain value, copied freely. The variant index is the curve kind
/// (0 identity, 1 linear, 2 asinh, 3 mtf, 4 ghs).
struct ResolvedCurve {
  std::variant<curve::Identity, curve::Linear, curve::Asinh, curve::Mtf, curve::Ghs> kind;

  /// The display value of sample x, in [0, 1]; any non-finite x gives 0 (+infinity too).
  [[nodiscard]] float map(float x) const noexcept;
};

/// T(x) of the GHS base function for x >= 0, with D = expm1(S) and b the local intensity.
[[nodiscard]] double ghs_base(double d, double b, double x) noexcept;

}  // namespace quorb_stretch
