// Stretch models, colour strategies and the parameter rules of each model.
#pragma once

#include <cstdint>
#include <expected>
#include <variant>

#include "quorb_stretch/curve.hpp"
#include "quorb_stretch/error.hpp"

namespace quorb_stretch {

namespace model {

struct Identity {};
struct Linear {
  double black;
  double white;
};
struct Asinh {
  double black;
  double white;
  double strength;
};
/// Black and white points taken at percentiles of the analysed samples.
struct PercentileAsinh {
  double black_percentile;
  double white_percentile;
  double strength;
};
struct Mtf {
  double shadows;
  double midtone;
  double highlights;
};
/// S, b, SP, LP, HP and the black and white points of the input.
struct Ghs {
  double stretch_factor;
  double local_intensity;
  double symmetry_point;
  double protect_shadows;
  double protect_highlights;
  double black;
  double white;
};
/// An MTF placing the analysed median at target_median, shadows clipped at
/// median + shadows_clip * 1.4826 * MAD.
struct AutoMtf {
  double target_median;
  double shadows_clip;
};

}  // namespace model

/// A transfer model with its parameters. The variant index is the model's tag (0 identity,
/// 1 linear, 2 asinh, 3 percentile-asinh, 4 mtf, 5 ghs, 6 auto-mtf).
struct StretchModel {
  std::variant<model::Identity, model::Linear, model::Asinh, model::PercentileAsinh, model::Mtf,
               model::Ghs, model::AutoMtf>
      value;

  /// Whether the model needs statistics of the image (percentile-asinh, auto-mtf).
  [[nodiscard]] bool is_data_driven() const noexcept;
  /// The curve of an explicit model after its parameter rules; data-driven models fail with
  /// "data-driven stretch model requires image analysis".
  [[nodiscard]] std::expected<ResolvedCurve, StretchError> resolve_explicit() const;
};

/// How curves meet the channels of an image.
enum class ColorStrategy : std::uint8_t {
  /// One curve, fitted to all channels together, applied to every sample.
  kLinked = 0,
  /// One curve per channel.
  kUnlinked = 1,
  /// One curve on the Rec. 709 luminance; each pixel's channels scaled by one factor.
  kLuminancePreserving = 2,
};

/// The black/white, range and intensity rules of the GHS model, in their order.
[[nodiscard]] std::expected<void, StretchError> validate_ghs(const model::Ghs& ghs);

}  // namespace quorb_stretch
