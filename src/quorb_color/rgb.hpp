// RGB and LRGB composition of aligned one-channel stacks.
#pragma once

#include <cstdint>
#include <expected>

#include "quorb_color/composition.hpp"

namespace quorb_color {

/// The luminance each pixel's colour triplet is rescaled to; Y is the BT.709 luma of (R, G, B).
enum class LuminanceTarget : std::uint8_t {
  kReplace,    ///< (1 - w) Y + w L; needs a luminance channel
  kSuperLrgb,  ///< L + R + G + B; needs a luminance channel
  kSuperRgb,   ///< R + G + B; no luminance channel
};

/// Red, green and blue as they are (after the options' normalisation).
[[nodiscard]] std::expected<ColorComposition, Error> combine_rgb(const LinearImage& red,
                                                                 const LinearImage& green,
                                                                 const LinearImage& blue,
                                                                 const CompositionOptions& options);

/// Each pixel's (R, G, B) scaled by T / Y for the target T ((T, T, T) where Y <= 1e-8 or T is not
/// finite); results are not clamped. `weight` (in [0, 1]) is read by kReplace only.
[[nodiscard]] std::expected<ColorComposition, Error> combine_lrgb_with_target(
    const LinearImage* luminance, const LinearImage& red, const LinearImage& green,
    const LinearImage& blue, LuminanceTarget target, float weight,
    const CompositionOptions& options);

}  // namespace quorb_color
