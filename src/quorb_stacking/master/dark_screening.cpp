// Dark level screening on a one-in-sixteen subsample.
#include "quorb_stacking/master/dark_screening.hpp"

#include <cmath>

#include "quorb_base/float_format.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_stacking::master {

// Reads indices 0, 16, 32, … only, so a 100-sample span gives the seven candidates 0 to 96;
// non-finite values are dropped before the median, so NaN or infinity cannot move the level.
DarkLevel DarkLevel::measure(std::span<const float> samples) {
  std::vector<float> kept;
  // Enough room for the at most ⌈size/16⌉ samples the loop can keep.
  kept.reserve(samples.size() / 16 + 1);
  for (std::size_t i = 0; i < samples.size(); i += 16) {
    if (std::isfinite(samples[i])) kept.push_back(samples[i]);
  }
  // No finite sample yields level 0 and noise 0.
  if (kept.empty()) return {};
  DarkLevel out;
  out.level = *quorb_stats::median_in_place(kept);
  // The spread is taken about the level just found, so the level must be set first.
  out.noise = *quorb_stats::robust_sigma_in_place(kept, out.level);
  return out;
}

std::vector<std::optional<std::string>> screen_dark_levels(std::span<const DarkLevel> levels,
                                                           float sigma) {
  std::vector<std::optional<std::string>> out(levels.size());
  if (levels.empty()) return out;
  std::size_t quietest = 0;
  for (std::size_t i = 1; i < levels.size(); ++i) {
    // Only a strictly lower level replaces the candidate, so among equal levels the earliest index
    // stays the quietest.
    if (quorb_base::total_less(levels[i].level, levels[quietest].level)) quietest = i;
  }
  const DarkLevel q = levels[quietest];
  // Example: a quietest level of 100 with noise 2 and sigma 3 gives 106; a dark at 107 is named,
  // one at 106 is not.
  const float threshold = q.level + sigma * q.noise;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const float level = levels[i].level;
    // Written as a negation, so a NaN level or threshold compares false and the dark is not named.
    if (!(level > threshold)) continue;
    out[i] = "stray light: level " + quorb_base::format_fixed(level, 1) + " sits " +
             quorb_base::format_fixed(level - q.level, 1) + " above the quietest dark, more than " +
             quorb_base::format_float(sigma) + " times its pixel noise of " +
             quorb_base::format_fixed(q.noise, 1);
  }
  return out;
}

}  // namespace quorb_stacking::master
