// The parameter rules of the stretch models, shared by explicit and data-driven resolution.
#pragma once

#include <expected>

#include "quorb_stretch/error.hpp"
#include "quorb_stretch/model.hpp"

namespace quorb_stretch::internal {

/// Linear black/white: both finite and black < white.
[[nodiscard]] std::expected<void, StretchError> check_black_white(double black, double white);
/// Asinh black/white: the linear rule, then the same at f32 precision.
[[nodiscard]] std::expected<void, StretchError> check_f32_black_white(double black, double white);
/// Asinh strength: finite in f64 and f32, and above 2^-150 (so its f32 value is above zero).
[[nodiscard]] std::expected<void, StretchError> check_strength(double strength);
/// Percentile-asinh percentiles and strength.
[[nodiscard]] std::expected<void, StretchError> check_percentile_asinh(
    const model::PercentileAsinh& m);
/// Explicit MTF shadows, midtone and highlights.
[[nodiscard]] std::expected<void, StretchError> check_mtf(const model::Mtf& m);
/// Auto-MTF target median and shadows clip.
[[nodiscard]] std::expected<void, StretchError> check_auto_mtf(const model::AutoMtf& m);

/// Nearest f32 of a double (IEEE conversion: values beyond the f32 range become infinite).
[[nodiscard]] inline float to_f32(double v) noexcept {
  return static_cast<float>(v);
}

}  // namespace quorb_stretch::internal
