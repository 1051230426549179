// Dark level screening: finds darks whose overall level sits too far above the quietest one
// (stray light) while their pixel noise stays about the same.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorb_stacking::master {

/// A robust level and noise figure of one calibrated dark.
struct DarkLevel {
  float level = 0;  ///< median of every 16th finite sample
  float noise = 0;  ///< 1.4826 × their median absolute deviation from the level

  /// Samples indices 0, 16, 32, … and keeps the finite ones; none kept gives 0 and 0.
  [[nodiscard]] static DarkLevel measure(std::span<const float> samples);
};

/// One optional reason per dark, in order: a dark whose level exceeds the quietest level plus
/// `sigma` times the quietest noise is named; the others (the quietest included) are not.
[[nodiscard]] std::vector<std::optional<std::string>> screen_dark_levels(
    std::span<const DarkLevel> levels, float sigma);

}  // namespace quorb_stacking::master
