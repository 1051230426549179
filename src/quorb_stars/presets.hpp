// Detector presets for widefield, standard and long-focal optics, and the pixel-scale rule that
// picks one from the optics.
#pragma once

#include <cstddef>
#include <optional>

#include "quorb_stars/hocus_focus_star_detection.hpp"

namespace quorb_stars::presets {

enum class PresetKind { kWidefield, kStandard, kLongFocal };

/// The three detection fields a preset fixes; every other field is the same for all presets.
struct Preset {
  std::size_t structure_layers;
  std::size_t min_box_size;
  std::size_t noise_reduction_radius;
};

/// The fields of a preset: widefield 3/4/4, standard 4/5/4, long-focal 5/6/0 (no noise
/// reduction).
[[nodiscard]] Preset preset(PresetKind kind) noexcept;

/// The preset for the pixel scale s = pixel_size_um * 206.265 / focal_length_mm (arcseconds per
/// pixel): s >= 1.2 widefield, 0.6 < s < 1.2 standard, s <= 0.6 long-focal. Standard when either
/// value is missing, not finite or not above zero, and when s comes out as 0 or infinity.
[[nodiscard]] PresetKind preset_for_scale(std::optional<double> focal_length_mm,
                                          std::optional<double> pixel_size_um) noexcept;

/// `params` with the three fields of the preset set.
void apply_preset(PresetKind kind, hocus_focus_star_detection::DetectionParams& params) noexcept;

}  // namespace quorb_stars::presets
