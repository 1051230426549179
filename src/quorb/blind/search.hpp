// Blind plate solving: image quads looked up in the pattern index, pose hypotheses voted into
// sky and scale cells, scored against the catalog and verified with the hinted searches.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorb/blind/index.hpp"
#include "quorb/catalog/star_catalog.hpp"
#include "quorb/detect.hpp"
#include "quorb/error.hpp"
#include "quorb/solve/rank_robust.hpp"
#include "quorb/solve/solution.hpp"
#include "quorb/wcs.hpp"

namespace quorb::blind {

/// Scale window and limits of one blind search.
struct BlindOptions {
  /// Pixel-scale window of the hypotheses, arcseconds per pixel.
  double min_scale_arcsec_px = 0.1;
  double max_scale_arcsec_px = 20.0;
  /// Hypotheses verified at most; also the least number scored when that many exist.
  std::uint64_t max_verified = 400;
  /// Hypotheses scored at most.
  std::uint64_t max_scored = 20000;
  /// Matched stars an accepted solution needs at least.
  std::uint64_t min_matches = 12;
  /// An accepted solution's RMS (arcseconds) stays below this times the hypothesis scale.
  double max_rms_per_scale = 2.0;
};

/// (right-ascension cell, declination cell, scale cell).
using CellKey = std::array<std::int64_t, 3>;

/// One pose hypothesis.
struct BlindHypothesis {
  CellKey key{};
  std::uint32_t votes = 0;
  /// Sky position of the image centre, degrees.
  double ra = 0.0;
  double dec = 0.0;
  /// Pixel scale, arcseconds per pixel.
  double scale = 0.0;
  wcs::Wcs wcs;
  std::uint64_t score = 0;
};

/// The first hypothesis that fell into a cell, and the cell's votes.
struct VoteCell {
  std::uint32_t votes = 0;
  double ra = 0.0;
  double dec = 0.0;
  double scale = 0.0;
  wcs::Wcs wcs;
};

struct CellKeyHash {
  std::size_t operator()(const CellKey& k) const noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (std::int64_t v : k) h = (h ^ static_cast<std::uint64_t>(v)) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

using VoteMap = std::unordered_map<CellKey, VoteCell, CellKeyHash>;

/// The pose implied by pairing quad point k with pattern point k: the sky position of
/// (centre_x, centre_y) and the TAN Wcs, or none when the fit is not a near-similarity of the
/// expected `scale` (arcseconds per pixel).
[[nodiscard]] std::optional<std::tuple<double, double, wcs::Wcs>> implied_wcs(
    const std::array<Point, 4>& quad, const QuadPattern& pattern, double centre_x, double centre_y,
    double scale);

/// Each cell with the summed votes of its 27-cell neighbourhood and the pose of the strongest
/// neighbour, in the map's iteration order.
[[nodiscard]] std::vector<BlindHypothesis> smooth_hypotheses(const VoteMap& votes);

/// Detections hashed by pixel cell.
class DetectionGrid {
 public:
  /// Enters the first 200 of `stars`.
  DetectionGrid(std::span<const Point> stars, double cell);

  /// Whether a detection of the 3 x 3 cells around (x, y) lies within `radius`.
  [[nodiscard]] bool contains_near(double x, double y, double radius) const;

 private:
  using Key = std::pair<std::int32_t, std::int32_t>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      const auto u = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.first)) << 32) |
                     static_cast<std::uint32_t>(k.second);
      return static_cast<std::size_t>(u * 0x9E3779B97F4A7C15ull);
    }
  };
  [[nodiscard]] Key key(double x, double y) const noexcept;

  double cell_;
  std::unordered_map<Key, std::vector<Point>, KeyHash> cells_;
};

/// The blind search with the global quad phase run over each star count of `ladder`;
/// `tables` come from the same stars and image size.
[[nodiscard]] std::expected<solve::Solution, Error> solve_blind_with_global_ladder(
    std::span<const detect::DetectedStar> stars, const catalog::StarCatalog& catalog,
    const BlindIndex& index, const BlindOptions& options, std::uint32_t width, std::uint32_t height,
    std::span<const std::uint64_t> ladder, const solve::RankRobustTables& tables);

/// Star-count ladder of the first blind attempt.
inline constexpr std::array<std::uint64_t, 1> kShortLadder{8};
/// Ladder of the second attempt, after the first failed to verify.
inline constexpr std::array<std::uint64_t, 7> kLongLadder{8, 10, 12, 16, 20, 26, 32};

/// A whole blind solve: at least 6 stars, the short then the long ladder, and with
/// `sip_order` >= 2 one hinted re-solve at the winner's centre that replaces it unless it
/// fails or matches fewer stars.
[[nodiscard]] std::expected<solve::Solution, Error> solve_blind(
    std::span<const detect::DetectedStar> stars, const catalog::StarCatalog& catalog,
    const BlindIndex& index, const BlindOptions& options, std::uint32_t width, std::uint32_t height,
    std::uint8_t sip_order);

}  // namespace quorb::blind
