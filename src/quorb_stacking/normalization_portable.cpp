// The portable normalization kernels; they define the results every other level reproduces.
#include <cmath>

#include "quorb_stacking/internal/normalization.hpp"

namespace quorb_stacking::internal {

// Walks pixel by pixel with one gain and offset per channel; finite samples get one rounding
// through std::fma, and non-finite ones stay as they are.
void apply_affine_portable(float* samples, std::size_t count, std::size_t channels,
                           const float* gains, const float* offsets) {
  for (std::size_t i = 0; i < count; i += channels) {
    for (std::size_t c = 0; c < channels; ++c) {
      const float s = samples[i + c];
      if (std::isfinite(s)) samples[i + c] = std::fma(s, gains[c], offsets[c]);
    }
  }
}

// Coefficients are per sample, each blended as upper × row_weight + lower × (1 − row_weight), so
// row_weight 0.25 takes a quarter from the upper arrays.
void apply_interpolated_portable(float* samples, std::size_t count, const float* gains_lower,
                                 const float* gains_upper, const float* offsets_lower,
                                 const float* offsets_upper, float row_weight) {
  const float rest = 1.0F - row_weight;
  for (std::size_t i = 0; i < count; ++i) {
    const float s = samples[i];
    if (!std::isfinite(s)) continue;
    const float gain = gains_upper[i] * row_weight + gains_lower[i] * rest;
    const float offset = offsets_upper[i] * row_weight + offsets_lower[i] * rest;
    samples[i] = std::fma(s, gain, offset);
  }
}

}  // namespace quorb_stacking::internal
