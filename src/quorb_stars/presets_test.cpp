/*
 * Checks the field values of each preset and the pixel-scale rule, including its two boundaries
 * and the inputs it treats as missing or unusable.
 */
#include "quorb_stars/presets.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

namespace quorb_stars::presets {
namespace {

// One params object receives the presets one after another, so each call must overwrite all three
// fields left by the previous one.
TEST(Presets, FieldsOfEachPreset) {
  hocus_focus_star_detection::DetectionParams p;
  apply_preset(PresetKind::kWidefield, p);
  EXPECT_EQ(p.structure_layers, 3u);
  EXPECT_EQ(p.min_box_size, 4u);
  EXPECT_EQ(p.noise_reduction_radius, 4u);
  apply_preset(PresetKind::kLongFocal, p);
  EXPECT_EQ(p.structure_layers, 5u);
  EXPECT_EQ(p.min_box_size, 6u);
  EXPECT_EQ(p.noise_reduction_radius, 0u);
  // The standard preset is the detector's own defaults.
  const hocus_focus_star_detection::DetectionParams defaults;
  // Applied after long-focal, standard must bring back the defaults of a fresh DetectionParams.
  apply_preset(PresetKind::kStandard, p);
  EXPECT_EQ(p.structure_layers, defaults.structure_layers);
  EXPECT_EQ(p.min_box_size, defaults.min_box_size);
  EXPECT_EQ(p.noise_reduction_radius, defaults.noise_reduction_radius);
}

TEST(Presets, PixelScaleRule) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A focal length of 206.265 makes the scale equal the pixel size, which puts 1.2 and 0.6 exactly
  // on the boundaries: 1.2 counts as widefield and 0.6 as long-focal.
  struct Case {
    std::optional<double> focal, pixel;
    PresetKind expected;
  } cases[] = {
      {400.0, 3.76, PresetKind::kWidefield},   // 1.9389"/px
      {2000.0, 3.76, PresetKind::kLongFocal},  // 0.3878"/px
      {1000.0, 3.76, PresetKind::kStandard},   // 0.7756"/px
      {206.265, 1.2, PresetKind::kWidefield},  // exactly 1.2
      {206.265, 0.6, PresetKind::kLongFocal},  // exactly 0.6
      {std::nullopt, 3.76, PresetKind::kStandard},
      {400.0, std::nullopt, PresetKind::kStandard},
      {0.0, 3.76, PresetKind::kStandard},
      {-400.0, 3.76, PresetKind::kStandard},
      {400.0, -3.76, PresetKind::kStandard},
      {inf, 3.76, PresetKind::kStandard},
      {400.0, nan, PresetKind::kStandard},
      {1e-320, 1e300, PresetKind::kStandard},  // the scale overflows to infinity
      {1e300, 1e-320, PresetKind::kStandard},  // the scale underflows to 0
  };
  // A failed case prints its inputs, with -1 standing for a missing value.
  for (const Case& c : cases) {
    EXPECT_EQ(preset_for_scale(c.focal, c.pixel), c.expected)
        << c.focal.value_or(-1.0) << " " << c.pixel.value_or(-1.0);
  }
}

}  // namespace
}  // namespace quorb_stars::presets
