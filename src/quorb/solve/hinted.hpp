// The hinted plate solve: quick pass, triangle search over sub-fields of the hinted region, and
// the rank-robust fallback.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "quorb/catalog/star_catalog.hpp"
#include "quorb/detect.hpp"
#include "quorb/error.hpp"
#include "quorb/solve/records.hpp"
#include "quorb/solve/solution.hpp"

namespace quorb::solve {

/// Three points ordered by the side opposite them, longest side first, with the shape ratios.
struct Triangle {
  std::array<std::pair<double, double>, 3> vertices{};
  /// Middle side / longest side.
  double mid_ratio = 0.0;
  /// Shortest side / longest side.
  double min_ratio = 0.0;
  double longest_side = 0.0;
};

/// Every valid triangle of `points` (i < j < k in lexicographic order).
[[nodiscard]] std::vector<Triangle> triangles(std::span<const std::pair<double, double>> points);

/// Largest search radius of `solve`, degrees: the whole sphere.
inline constexpr double kMaxSearchRadiusDeg = 180.0;

/// Solves `stars` (brightest first) against `catalog` from `hint`: quick pass at the hint
/// centre, the full triangle search, then the rank-robust fallback. The search radius is
/// limited to 180 degrees. Every pass refuses solutions whose matches could be chance
/// (`beyond_chance`).
[[nodiscard]] std::expected<Solution, Error> solve(std::span<const detect::DetectedStar> stars,
                                                   const catalog::StarCatalog& catalog,
                                                   const SolveHint& hint, std::uint32_t width,
                                                   std::uint32_t height);

/// The refined solution of a triangle search, with what its chance-match test needs.
struct SearchOutcome {
  Solution solution;
  /// Natural log of the probability that the matches are chance (`log_chance_match`).
  double log_chance = 0.0;
  /// Hypotheses tried: the candidates scored times the caller's prior trials.
  double trials = 1.0;

  [[nodiscard]] bool beyond_chance() const noexcept {
    return solve::beyond_chance(log_chance, trials);
  }
};

/// The triangle search over the sub-fields within `hint.radius_deg` of the hint centre, up to
/// the refined solution of the best candidate; `prior_trials` counts the hypotheses the caller
/// tried before this search.
[[nodiscard]] std::expected<SearchOutcome, Error> triangle_search(
    std::span<const detect::DetectedStar> stars, const catalog::StarCatalog& catalog,
    const SolveHint& hint, std::uint32_t width, std::uint32_t height, double prior_trials = 1.0);

/// `triangle_search` whose solution must also be beyond chance; otherwise it fails as "best
/// candidate matched only {matched} of {stars} stars".
[[nodiscard]] std::expected<Solution, Error> solve_search(
    std::span<const detect::DetectedStar> stars, const catalog::StarCatalog& catalog,
    const SolveHint& hint, std::uint32_t width, std::uint32_t height, double prior_trials = 1.0);

}  // namespace quorb::solve
