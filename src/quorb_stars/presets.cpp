// Detector presets and the pixel-scale rule.
#include "quorb_stars/presets.hpp"

#include <cmath>

namespace quorb_stars::presets {

// The standard fields sit after the switch, so a kind outside the three listed values also gets
// 4/5/4.
Preset preset(PresetKind kind) noexcept {
  switch (kind) {
    case PresetKind::kWidefield:
      return {3, 4, 4};
    case PresetKind::kLongFocal:
      return {5, 6, 0};
    case PresetKind::kStandard:
      break;
  }
  return {4, 5, 4};
}

PresetKind preset_for_scale(std::optional<double> focal_length_mm,
                            std::optional<double> pixel_size_um) noexcept {
  if (!focal_length_mm || !pixel_size_um) return PresetKind::kStandard;
  const double f = *focal_length_mm, p = *pixel_size_um;
  if (!std::isfinite(f) || !std::isfinite(p) || !(f > 0.0) || !(p > 0.0))
    return PresetKind::kStandard;
  // 206.265 arcseconds per radian, divided by 1000, turns micrometres over millimetres into
  // arcseconds; 3.76 um at 400 mm gives about 1.94"/px.
  const double s = p * 206.265 / f;
  // Finite, positive inputs can still underflow to 0 or overflow to infinity here.
  if (s == 0.0 || std::isinf(s)) return PresetKind::kStandard;
  if (s >= 1.2) return PresetKind::kWidefield;
  if (s > 0.6) return PresetKind::kStandard;
  return PresetKind::kLongFocal;
}

// Only these three fields are written; every other field of params keeps its value.
void apply_preset(PresetKind kind, hocus_focus_star_detection::DetectionParams& params) noexcept {
  const Preset p = preset(kind);
  params.structure_layers = p.structure_layers;
  params.min_box_size = p.min_box_size;
  params.noise_reduction_radius = p.noise_reduction_radius;
}

}  // namespace quorb_stars::presets
