// Steps of the blind search, exposed to its own tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb/blind/index.hpp"
#include "quorb/blind/search.hpp"
#include "quorb/error.hpp"
#include "quorb/solve/hinted.hpp"
#include "quorb/solve/records.hpp"
#include "quorb/solve/solution.hpp"

namespace quorb::blind::internal {

/// The counters of the funnel line.
struct Funnel {
  std::uint64_t image_quads = 0;
  std::uint64_t candidates = 0;
  /// Global phase only.
  std::uint64_t scale_ok = 0;
};

/// Up to 32 stars, at most two per cell of a 6 x 6 grid over the image, in the given order.
[[nodiscard]] std::vector<Point> global_star_list(std::span<const Point> stars, double width,
                                                  double height);

/// (t(2 ra), t(2 dec), t(10 ln scale)) with saturating truncation toward zero.
[[nodiscard]] CellKey cell_key(double ra, double dec, double scale) noexcept;

/// Both quad phases: the global phase over `ladder`, then the local phase over all stars.
[[nodiscard]] std::expected<std::pair<VoteMap, Funnel>, Error> collect_votes(
    std::span<const Point> stars, const BlindIndex& index, const BlindOptions& options,
    double width, double height, std::span<const std::uint64_t> ladder);

/// Sorts by summed votes (stable) and drops every hypothesis whose cell a stronger one claimed.
[[nodiscard]] std::vector<BlindHypothesis> suppress(std::vector<BlindHypothesis> smoothed);

/// How many of the kept hypotheses (strongest first) are scored.
[[nodiscard]] std::size_t score_count(std::span<const BlindHypothesis> kept,
                                      const BlindOptions& options);

/// The "blind-funnel" line.
[[nodiscard]] std::string funnel_line(const Funnel& funnel);

/// The truth position of a QUORB_DEBUG_TRUTH value: exactly two parseable pieces.
[[nodiscard]] std::optional<std::pair<double, double>> parse_truth(std::string_view value);

/// The "blind-debug" line for scored hypotheses (already sorted) and a truth position.
[[nodiscard]] std::string truth_line(std::span<const BlindHypothesis> scored, double ra,
                                     double dec);

/// The hint a hypothesis is verified with.
[[nodiscard]] solve::SolveHint verification_hint(const BlindHypothesis& h, double width,
                                                 double height);

/// Whether a verified solution is good enough for a hypothesis of this scale.
[[nodiscard]] bool acceptable(const solve::Solution& s, const BlindOptions& options,
                              double scale) noexcept;

/// Verifies one hypothesis: `search(hint)` first (a std::expected<solve::SearchOutcome, Error>),
/// then `robust(hint)` (a std::expected<solve::Solution, Error> already beyond chance) when that
/// fails and the score is at least 10. A solution is taken when it is acceptable and, from the
/// search, beyond chance.
template <typename Search, typename Robust>
[[nodiscard]] std::optional<solve::Solution> verify(const BlindHypothesis& h,
                                                    const BlindOptions& options, double width,
                                                    double height, Search&& search,
                                                    Robust&& robust) {
  const solve::SolveHint hint = verification_hint(h, width, height);
  auto found = search(hint);
  if (found) {
    if (!acceptable(found->solution, options, h.scale) || !found->beyond_chance())
      return std::nullopt;
    return std::move(found->solution);
  }
  if (h.score < 10) return std::nullopt;
  auto fallback = robust(hint);
  if (!fallback || !acceptable(*fallback, options, h.scale)) return std::nullopt;
  return std::move(*fallback);
}

/// Sizes of the verification batches over `count` hypotheses on a pool of `threads`.
[[nodiscard]] std::vector<std::size_t> batch_sizes(std::size_t count, std::size_t threads);

}  // namespace quorb::blind::internal
