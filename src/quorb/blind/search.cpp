// The blind search: quad phases, votes, smoothing and suppression, scoring and verification.
#include "quorb/blind/search.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>

#include "quorb/blind/internal/steps.hpp"
#include "quorb/solve/hinted.hpp"
#include "quorb_base/angles.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb::blind {
namespace {

using quorb_base::saturating_cast;

// The blind search's fixed limits: the global list takes at most 32 stars, two per cell of a 6 x 6
// grid. Local radii are min(width, height) divided by each divisor, narrowest first. At most 5
// neighbours go into a local quad set, the first 200 detections enter the scoring grid, a scoring
// cone returns at most 512 stars, and 0.08 is the relative tolerance of every shape check in
// implied_wcs.
constexpr std::size_t kGlobalStars = 32;
constexpr std::size_t kPerCell = 2;
constexpr double kGlobalCells = 6.0;
// For a 1600 px short side the radii are 100, about 145, 200, about 286, 400, about 571 and 800
// px; the last divisor gives the widest radius, used as the prefilter in collect_votes.
constexpr std::array<double, 7> kLocalDivisors{16.0, 11.0, 8.0, 5.6, 4.0, 2.8, 2.0};
constexpr std::size_t kNeighbours = 5;
constexpr std::size_t kGridStars = 200;
constexpr std::uint64_t kScoreStars = 512;
constexpr double kShapeTolerance = 0.08;

// Returns none instead of wrapping when v + d overflows, so shifting a saturated cell key past the
// int64 range drops that neighbour.
std::optional<std::int64_t> offset(std::int64_t v, std::int64_t d) noexcept {
  std::int64_t out;
  if (__builtin_add_overflow(v, d, &out)) return std::nullopt;
  return out;
}

// The neighbour key at offsets (da, db, dc), or none when any component would overflow; suppress
// and smooth_hypotheses skip such neighbours.
std::optional<CellKey> shifted(const CellKey& k, std::int64_t da, std::int64_t db,
                               std::int64_t dc) noexcept {
  auto a = offset(k[0], da), b = offset(k[1], db), c = offset(k[2], dc);
  if (!a || !b || !c) return std::nullopt;
  return CellKey{*a, *b, *c};
}

// A variable that is set to valid UTF-8 (an empty value counts).
std::optional<std::string_view> debug_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  // A value that is not valid UTF-8 is treated the same as an unset variable.
  if (!quorb_base::is_valid_utf8(v)) return std::nullopt;
  return v;
}

using Quad4 = std::array<std::uint32_t, 4>;
// Mixes the four star indices in order with xor and multiply, then folds the high bits down, so
// the same indices in another order hash differently.
struct Quad4Hash {
  std::size_t operator()(const Quad4& q) const noexcept {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (std::uint32_t v : q) h = (h ^ v) * 0x100000001B3ull;
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

// One quad step shared by both phases.
class Voter {
 public:
  // Keeps references to the index and options, so both must outlive the Voter; (cx_, cy_) is the
  // image centre whose sky position each pose reports.
  Voter(const BlindIndex& index, const BlindOptions& options, double width, double height)
      : index_(index), options_(options), cx_(width * 0.5), cy_(height * 0.5) {}

  // Errors come only from index lookups; a quad with no canonical form returns success without
  // being counted. Each candidate's scale is pattern.size * 3600 / image quad size: a pattern size
  // of 0.1 on a 180 px quad gives 2.0.
  [[nodiscard]] std::expected<void, Error> quad(const std::array<Point, 4>& points, bool global) {
    const auto canonical = canonical_quad(points);
    if (!canonical) return {};
    ++funnel_.image_quads;
    for (std::uint64_t key : descriptor_keys(descriptor(canonical->points))) {
      QUORB_ASSIGN_OR_RETURN(const CandidateRange range, index_.lookup(key));
      // Guards the unsigned subtraction; an inverted range adds nothing and its loop runs zero
      // times.
      if (range.end >= range.start) funnel_.candidates += range.end - range.start;
      for (std::uint64_t pos = range.start; pos < range.end; ++pos) {
        QUORB_ASSIGN_OR_RETURN(const std::uint32_t id, index_.checked_candidate_at(pos));
        const QuadPattern pattern = index_.pattern_at(id);
        const double scale = static_cast<double>(pattern.size) * 3600.0 / canonical->size;
        // Both ends of the window are inclusive; only candidates inside it reach scale_ok and the
        // pose fit.
        if (scale < options_.min_scale_arcsec_px || scale > options_.max_scale_arcsec_px) continue;
        if (global) ++funnel_.scale_ok;
        auto pose = implied_wcs(canonical->points, pattern, cx_, cy_, scale);
        if (!pose) continue;
        auto& [ra, dec, w] = *pose;
        // The first pose to reach a cell supplies its position, scale and Wcs; later poses in the
        // same cell only add a vote, so a fresh cell starts at 0 and ends this step at 1.
        auto [it, fresh] = votes_.try_emplace(internal::cell_key(ra, dec, scale));
        if (fresh) it->second = VoteCell{0, ra, dec, scale, std::move(w)};
        ++it->second.votes;
      }
    }
    return {};
  }

  // Public so collect_votes can move the votes and copy the counters out once both phases are
  // done.
  VoteMap votes_;
  internal::Funnel funnel_;

 private:
  const BlindIndex& index_;
  const BlindOptions& options_;
  double cx_, cy_;
};

// Haversine great-circle distance in degrees; h is clamped to 1 so rounding cannot push asin
// outside its domain.
double separation_deg(double ra1, double dec1, double ra2, double dec2) noexcept {
  constexpr double k = quorb_base::kDegToRad;
  const double sd = std::sin((dec2 - dec1) * k * 0.5);
  const double sr = std::sin((ra2 - ra1) * k * 0.5);
  const double h = sd * sd + std::cos(dec1 * k) * std::cos(dec2 * k) * sr * sr;
  return 2.0 * std::asin(std::sqrt(std::min(1.0, h))) / k;
}

}  // namespace

namespace internal {

std::vector<Point> global_star_list(std::span<const Point> stars, double width, double height) {
  // Positions outside the image get cells of their own, so the count is keyed by cell.
  std::map<std::pair<std::int32_t, std::int32_t>, std::size_t> counts;
  std::vector<Point> out;
  for (const Point& p : stars) {
    if (out.size() >= kGlobalStars) break;
    // The column is capped at 5, so x == width, or beyond it, shares the last column with in-image
    // stars.
    const auto col = std::min(saturating_cast<std::int32_t>(p.first / width * kGlobalCells), 5);
    const auto row = std::min(saturating_cast<std::int32_t>(p.second / height * kGlobalCells), 5);
    // The count grows even for a rejected star, and the list keeps input order, so the first two
    // stars of each cell win.
    if (++counts[{col, row}] <= kPerCell) out.push_back(p);
  }
  return out;
}

// Half-degree sky cells and scale cells of 0.1 in ln(scale): ra 150.3, dec 20.7 and scale 2.0 give
// (300, 41, 6). Truncation toward zero makes cell 0 cover (-0.5, 0.5) degrees on each sky axis.
CellKey cell_key(double ra, double dec, double scale) noexcept {
  return {saturating_cast<std::int64_t>(2.0 * ra), saturating_cast<std::int64_t>(2.0 * dec),
          saturating_cast<std::int64_t>(10.0 * std::log(scale))};
}

std::expected<std::pair<VoteMap, Funnel>, Error> collect_votes(
    std::span<const Point> stars, const BlindIndex& index, const BlindOptions& options,
    double width, double height, std::span<const std::uint64_t> ladder) {
  // One Voter serves both phases, so votes and counters from global and local quads add up in the
  // same map.
  Voter voter(index, options, width, height);

  const std::vector<Point> g = global_star_list(stars, width, height);
  // Each global quad is packed as four 8-bit indices, which fits because the list holds at most 32
  // stars. Later rungs therefore vote only for new combinations: rung 8 gives 70 quads, and a
  // following rung 10 adds 210 - 70 = 140.
  std::unordered_set<std::uint32_t> tried_global;
  for (std::uint64_t rung : ladder) {
    // A rung larger than the global list is capped at its size; a rung below 4 forms no quad.
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(rung, g.size()));
    for (std::uint32_t i = 0; i < n; ++i)
      for (std::uint32_t j = i + 1; j < n; ++j)
        for (std::uint32_t k = j + 1; k < n; ++k)
          for (std::uint32_t l = k + 1; l < n; ++l) {
            if (!tried_global.insert(i | (j << 8) | (k << 16) | (l << 24)).second) continue;
            QUORB_TRY(voter.quad({g[i], g[j], g[k], g[l]}, true));
          }
  }

  const double r = std::min(width, height);
  const double widest = r / kLocalDivisors.back();
  std::unordered_set<Quad4, Quad4Hash> tried_local;
  // Stars within the widest radius of the current star, in list order, with their distances.
  std::vector<std::pair<std::uint32_t, double>> near;
  std::vector<std::uint32_t> hood;
  for (std::size_t c = 0; c < stars.size(); ++c) {
    near.clear();
    for (std::size_t s = 0; s < stars.size(); ++s) {
      const double d =
          std::hypot(stars[s].first - stars[c].first, stars[s].second - stars[c].second);
      if (d <= widest) near.emplace_back(static_cast<std::uint32_t>(s), d);
    }
    // At each radius the neighbourhood is the first five stars in list order within that radius,
    // not the five nearest, so list order decides which quads form.
    for (double divisor : kLocalDivisors) {
      const double radius = r / divisor;
      hood.clear();
      for (const auto& [s, d] : near) {
        if (d > radius) continue;
        hood.push_back(s);
        if (hood.size() == kNeighbours) break;
      }
      // Too few stars for a quad at this radius; a wider radius may still have four.
      if (hood.size() < 4) continue;
      const std::size_t m = hood.size();
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i + 1; j < m; ++j)
          for (std::size_t k = j + 1; k < m; ++k)
            for (std::size_t l = k + 1; l < m; ++l) {
              const Quad4 q{hood[i], hood[j], hood[k], hood[l]};
              // hood holds ascending indices, so a given star set always yields the same Quad4;
              // this skips a quad already voted from another centre star or radius.
              if (!tried_local.insert(q).second) continue;
              QUORB_TRY(voter.quad({stars[q[0]], stars[q[1]], stars[q[2]], stars[q[3]]}, false));
            }
    }
  }
  return std::pair{std::move(voter.votes_), voter.funnel_};
}

std::vector<BlindHypothesis> suppress(std::vector<BlindHypothesis> smoothed) {
  // The sort is stable, so hypotheses with equal votes keep their smoothing order.
  std::stable_sort(
      smoothed.begin(), smoothed.end(),
      [](const BlindHypothesis& a, const BlindHypothesis& b) { return a.votes > b.votes; });
  std::unordered_set<CellKey, CellKeyHash> claimed;
  std::vector<BlindHypothesis> kept;
  for (BlindHypothesis& h : smoothed) {
    // Only kept hypotheses claim cells; a suppressed one claims nothing, so it cannot hide weaker
    // ones beyond the strong hypothesis's window.
    if (claimed.contains(h.key)) continue;
    // Each kept hypothesis claims a 5 x 5 x 3 window of 75 keys around its own: from (100, 40, 7),
    // key (102, 40, 7) is dropped and key (103, 40, 7) is kept.
    for (std::int64_t da = -2; da <= 2; ++da)
      for (std::int64_t db = -2; db <= 2; ++db)
        for (std::int64_t dc = -1; dc <= 1; ++dc)
          if (auto k = shifted(h.key, da, db, dc)) claimed.insert(*k);
    kept.push_back(std::move(h));
  }
  return kept;
}

std::size_t score_count(std::span<const BlindHypothesis> kept, const BlindOptions& options) {
  // The number of leading hypotheses with at least 2 votes; partition_point is valid because
  // suppress left them sorted by descending votes.
  const auto m2 = static_cast<std::uint64_t>(
      std::partition_point(kept.begin(), kept.end(),
                           [](const BlindHypothesis& h) { return h.votes >= 2; }) -
      kept.begin());
  // With max_verified 400 and max_scored 20000: 50 two-vote hypotheses give 400, 5000 give 5000,
  // and 30000 give 20000, each then capped at the number kept.
  const std::uint64_t n = std::min<std::uint64_t>(
      kept.size(), std::min(std::max(options.max_verified, m2),
                            std::max(options.max_verified, options.max_scored)));
  return static_cast<std::size_t>(n);
}

std::string funnel_line(const Funnel& f) {
  return "blind-funnel: " + std::to_string(f.image_quads) + " image quads, " +
         std::to_string(f.candidates) + " candidates, " + std::to_string(f.scale_ok) +
         " scale-ok\n";
}

// Splits on commas and drops each piece that does not parse, then needs exactly two numbers:
// "10.5,+20" gives (10.5, 20), "a,1,2" gives (1, 2), and "10.5, 20" gives none because of the
// leading space.
std::optional<std::pair<double, double>> parse_truth(std::string_view value) {
  std::vector<double> numbers;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = value.find(',', start);
    std::string_view piece = value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // One leading '+' is allowed; a second one, which from_chars would not read anyway, rejects
    // the piece.
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    double v = 0.0;
    if (!piece.empty() && piece.front() != '+' && piece.front() != ' ') {
      const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      // The whole piece must be consumed, so "1.5x" is dropped.
      if (ec == std::errc() && end == piece.data() + piece.size()) numbers.push_back(v);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (numbers.size() != 2) return std::nullopt;
  return std::pair{numbers[0], numbers[1]};
}

// Finds the scored hypothesis nearest to the truth position by great-circle distance; the strict
// comparison keeps the first on ties, and the rank is its index in the given order.
std::string truth_line(std::span<const BlindHypothesis> scored, double ra, double dec) {
  std::string rank = "None";
  if (!scored.empty()) {
    std::size_t best = 0;
    double best_sep = separation_deg(scored[0].ra, scored[0].dec, ra, dec);
    for (std::size_t i = 1; i < scored.size(); ++i) {
      const double s = separation_deg(scored[i].ra, scored[i].dec, ra, dec);
      if (s < best_sep) {
        best_sep = s;
        best = i;
      }
    }
    const BlindHypothesis& h = scored[best];
    rank = "Some((" + std::to_string(best) + ", " + std::to_string(h.score) + ", " +
           std::to_string(h.votes) + ", (" + quorb_base::format_float_debug(h.ra) + ", " +
           quorb_base::format_float_debug(h.dec) + "), " + quorb_base::format_float_debug(h.scale) +
           "))";
  }
  return "blind-debug: " + std::to_string(scored.size()) + " hypotheses; nearest-to-truth rank " +
         rank + "\n";
}

solve::SolveHint verification_hint(const BlindHypothesis& h, double width, double height) {
  solve::SolveHint hint;
  hint.ra = h.ra;
  hint.dec = h.dec;
  // A quarter of the half-diagonal on the sky, clamped to [0.02, 0.4] degrees: a 1000 x 1000 image
  // at 2 arcsec/px gives 707.1 * 2 / 3600 * 0.25, about 0.098.
  const double radius = std::hypot(width, height) * 0.5 * h.scale / 3600.0 * 0.25;
  hint.radius_deg = std::min(std::max(radius, 0.02), 0.4);
  hint.scale_arcsec_px = h.scale;
  hint.scale_tolerance = 0.15;
  // Verification fits no distortion; solve_blind refines with SIP afterwards when asked.
  hint.sip_order = 0;
  return hint;
}

bool acceptable(const solve::Solution& s, const BlindOptions& options, double scale) noexcept {
  // With the defaults and a hypothesis scale of 2.0: at least 12 matched stars and RMS strictly
  // below 4 arcseconds.
  return s.matched_stars >= options.min_matches && s.rms_arcsec < options.max_rms_per_scale * scale;
}

// Batches start at min(4, threads) and double up to threads, and the last batch is cut to fit: 20
// hypotheses on 8 threads give 4, 8, 8. A count of 0 gives no batches, and 0 threads act as 1.
std::vector<std::size_t> batch_sizes(std::size_t count, std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  std::vector<std::size_t> sizes;
  std::size_t size = std::min<std::size_t>(4, threads);
  for (std::size_t done = 0; done < count; done += sizes.back()) {
    sizes.push_back(std::min(size, count - done));
    size = std::min(2 * size, threads);
  }
  return sizes;
}

}  // namespace internal

// Fits an affine map from image points to pattern points, x' = a x + b y + c and y' = d x + e y +
// f. The fit is accepted only when its columns are near-orthogonal, of near-equal length and match
// the expected scale, each within 8%.
std::optional<std::tuple<double, double, wcs::Wcs>> implied_wcs(const std::array<Point, 4>& quad,
                                                                const QuadPattern& pattern,
                                                                double centre_x, double centre_y,
                                                                double scale) {
  std::vector<std::pair<Point, Point>> pairs;
  pairs.reserve(4);
  for (std::size_t k = 0; k < 4; ++k)
    pairs.push_back({quad[k],
                     {static_cast<double>(pattern.points[k].first),
                      static_cast<double>(pattern.points[k].second)}});
  const auto fit = solve::Affine::fit(pairs);
  if (!fit) return std::nullopt;
  const auto [a, b, c, d, e, f] = *fit;
  const double s1 = std::hypot(a, d), s2 = std::hypot(b, e);
  // The negated comparisons also reject NaN column lengths.
  if (!(s1 > 0.0) || !(s2 > 0.0)) return std::nullopt;
  if (std::abs(a * b + d * e) / (s1 * s2) > kShapeTolerance) return std::nullopt;
  if (std::abs(s1 / s2 - 1.0) > kShapeTolerance) return std::nullopt;
  // sqrt(s1 * s2) is the fit's degrees per pixel, so times 3600 it is compared with scale in
  // arcseconds per pixel.
  if (std::abs(std::sqrt(s1 * s2) * 3600.0 / scale - 1.0) > kShapeTolerance) return std::nullopt;
  const double det = a * e - b * d;
  if (std::abs(det) < 1e-18) return std::nullopt;
  wcs::Wcs w;
  // The linear part becomes CD and the pattern's position the reference point; crpix, found by
  // Cramer's rule, is the pixel the affine map sends to the pattern origin.
  w.crval = {static_cast<double>(pattern.ra), static_cast<double>(pattern.dec)};
  w.cd = {{{a, b}, {d, e}}};
  w.crpix = {(b * f - c * e) / det, (c * d - a * f) / det};
  const auto [ra, dec] = w.pixel_to_world(centre_x, centre_y);
  return std::tuple{ra, dec, std::move(w)};
}

// The cell itself is at offset (0, 0, 0) and always present, so best is never null after the
// loops.
std::vector<BlindHypothesis> smooth_hypotheses(const VoteMap& votes) {
  std::vector<BlindHypothesis> out;
  out.reserve(votes.size());
  for (const auto& [key, cell] : votes) {
    std::uint64_t sum = 0;
    const VoteCell* best = nullptr;
    for (std::int64_t da = -1; da <= 1; ++da)
      for (std::int64_t db = -1; db <= 1; ++db)
        for (std::int64_t dc = -1; dc <= 1; ++dc) {
          const auto k = shifted(key, da, db, dc);
          if (!k) continue;
          const auto it = votes.find(*k);
          if (it == votes.end()) continue;
          sum += it->second.votes;
          // Neighbours are visited in ascending key order, so ties keep the smallest key.
          if (best == nullptr || it->second.votes > best->votes) {
            best = &it->second;
          }
        }
    BlindHypothesis h;
    h.key = key;
    // The sum of up to 27 counts is built in 64 bits, then saturated to the 32-bit field.
    h.votes = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
    h.ra = best->ra;
    h.dec = best->dec;
    h.scale = best->scale;
    h.wcs = best->wcs;
    out.push_back(std::move(h));
  }
  return out;
}

DetectionGrid::DetectionGrid(std::span<const Point> stars, double cell) : cell_(cell) {
  // Only the first 200 detections, in input order, can support a score.
  for (std::size_t i = 0; i < std::min(stars.size(), kGridStars); ++i)
    cells_[key(stars[i].first, stars[i].second)].push_back(stars[i]);
}

// Uses floor, so -0.5 falls in cell -1; cell_key instead truncates toward zero.
DetectionGrid::Key DetectionGrid::key(double x, double y) const noexcept {
  return {saturating_cast<std::int32_t>(std::floor(x / cell_)),
          saturating_cast<std::int32_t>(std::floor(y / cell_))};
}

// Searches only the 3 x 3 cells around the point, so every detection within radius is found only
// when radius is at most the cell size; the caller passes the cell size itself. The distance test
// is inclusive.
bool DetectionGrid::contains_near(double x, double y, double radius) const {
  const Key k = key(x, y);
  const double r2 = radius * radius;
  for (std::int64_t dx = -1; dx <= 1; ++dx)
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
      const std::int64_t kx = k.first + dx, ky = k.second + dy;
      // Neighbour cells are computed in 64 bits, and any that leave the int32 range are skipped
      // instead of wrapping.
      if (kx < INT32_MIN || kx > INT32_MAX || ky < INT32_MIN || ky > INT32_MAX) continue;
      const auto it = cells_.find({static_cast<std::int32_t>(kx), static_cast<std::int32_t>(ky)});
      if (it == cells_.end()) continue;
      for (const auto& [px, py] : it->second) {
        const double ddx = px - x, ddy = py - y;
        if (ddx * ddx + ddy * ddy <= r2) return true;
      }
    }
  return false;
}

std::expected<solve::Solution, Error> solve_blind_with_global_ladder(
    std::span<const detect::DetectedStar> stars, const catalog::StarCatalog& catalog,
    const BlindIndex& index, const BlindOptions& options, std::uint32_t width, std::uint32_t height,
    std::span<const std::uint64_t> ladder, const solve::RankRobustTables& tables) {
  const double w = width, h = height;
  std::vector<Point> points;
  points.reserve(stars.size());
  for (const auto& s : stars) points.emplace_back(s.x, s.y);

  QUORB_ASSIGN_OR_RETURN(auto collected,
                         internal::collect_votes(points, index, options, w, h, ladder));
  auto& [votes, funnel] = collected;
  // Any set value, even empty, prints the funnel counters.
  if (debug_variable("QUORB_DEBUG")) std::fputs(internal::funnel_line(funnel).c_str(), stderr);

  std::vector<BlindHypothesis> kept = internal::suppress(smooth_hypotheses(votes));
  // The vote cells are no longer needed once each hypothesis holds its own pose copy.
  votes.clear();
  kept.resize(internal::score_count(kept, options));

  // The match cell is min(width, height) / 250, kept within [8, 32] px: a 1000 px side gives 8,
  // and a 6000 px side gives 24.
  const double cell = std::min(32.0, std::max(8.0, std::min(w, h) / 250.0));
  const DetectionGrid grid(points, cell);
  const double diagonal_half = std::hypot(w, h) * 0.5;
  // Each hypothesis's score is written only by the one task that owns its index.
  quorb_base::pool::parallel_for(0, kept.size(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      BlindHypothesis& hyp = kept[i];
      // The cone is 1.1 times the half-diagonal on the sky. A catalog star scores when it projects
      // inside the image and within one cell of a detection.
      const double radius = diagonal_half * hyp.scale / 3600.0 * 1.1;
      std::uint64_t score = 0;
      for (const auto& star : catalog.cone_search(hyp.ra, hyp.dec, radius, kScoreStars)) {
        const auto px = hyp.wcs.world_to_pixel(star.ra, star.dec);
        if (!px) continue;
        const auto [x, y] = *px;
        if (x >= 0.0 && x < w && y >= 0.0 && y < h && grid.contains_near(x, y, cell)) ++score;
      }
      hyp.score = score;
    }
  });
  // std::sort is not stable, so hypotheses with equal score and votes end up in an unspecified
  // order.
  std::sort(kept.begin(), kept.end(), [](const BlindHypothesis& a, const BlindHypothesis& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.votes > b.votes;
  });

  // Printed before the cut to max_verified, so the rank covers every scored hypothesis.
  if (auto truth = debug_variable("QUORB_DEBUG_TRUTH")) {
    if (auto position = internal::parse_truth(*truth))
      std::fputs(internal::truth_line(kept, position->first, position->second).c_str(), stderr);
  }

  if (kept.size() > options.max_verified)
    kept.resize(static_cast<std::size_t>(options.max_verified));

  // Every hypothesis verified is one more look at the sky: the chance-match test of each
  // verification counts them all.
  const auto trials = static_cast<double>(kept.size());
  std::size_t begin = 0;
  // Batches run one after another, and the first batch with a winner ends the search; later
  // batches are never verified.
  for (std::size_t size : internal::batch_sizes(kept.size(), quorb_base::pool::thread_count())) {
    std::atomic<bool> found{false};
    std::mutex lock;
    std::optional<solve::Solution> winner;
    quorb_base::pool::parallel_for(begin, begin + size, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        // Acquire pairs with the release store below, so tasks skip their remaining hypotheses
        // once any hypothesis is accepted.
        if (found.load(std::memory_order_acquire)) return;
        auto accepted = internal::verify(
            kept[i], options, w, h,
            [&](const solve::SolveHint& hint) {
              return solve::triangle_search(stars, catalog, hint, width, height, trials);
            },
            [&](const solve::SolveHint& hint) {
              return solve::solve_rank_robust(stars, catalog, hint, width, height, tables, trials);
            });
        if (!accepted) continue;
        std::lock_guard guard(lock);
        // Within a batch the first task to take the lock wins, which depends on thread timing
        // rather than on rank order.
        if (!winner) winner = std::move(*accepted);
        found.store(true, std::memory_order_release);
      }
    });
    if (winner) return std::move(*winner);
    begin += size;
  }
  // A kSolve error; solve_blind retries with the long ladder only on this kind.
  return std::unexpected(
      Error::solve("no hypothesis verified (tried " + std::to_string(kept.size()) + ")"));
}

std::expected<solve::Solution, Error> solve_blind(std::span<const detect::DetectedStar> stars,
                                                  const catalog::StarCatalog& catalog,
                                                  const BlindIndex& index,
                                                  const BlindOptions& options, std::uint32_t width,
                                                  std::uint32_t height, std::uint8_t sip_order) {
  // Six detections is the least the blind search takes; fewer fail before any index or catalog
  // work.
  if (stars.size() < 6)
    return std::unexpected(
        Error::solve("only " + std::to_string(stars.size()) + " stars detected; need at least 6"));
  // Built once from the detections and shared by both ladder attempts.
  const auto tables = solve::RankRobustTables::build(stars, width, height);
  auto blind = solve_blind_with_global_ladder(stars, catalog, index, options, width, height,
                                              kShortLadder, tables);
  // Errors of any other kind, such as failed index lookups, are returned without a second attempt.
  if (!blind && blind.error().kind() == Error::Kind::kSolve)
    blind = solve_blind_with_global_ladder(stars, catalog, index, options, width, height,
                                           kLongLadder, tables);
  if (!blind || sip_order < 2) return blind;

  solve::SolveHint hint;
  std::tie(hint.ra, hint.dec) = blind->wcs.pixel_to_world(width * 0.5, height * 0.5);
  // Radius 0 with a tight 5% scale tolerance, so the refit is centred on the blind solution's
  // centre and scale.
  hint.radius_deg = 0.0;
  hint.scale_arcsec_px = blind->wcs.scale_arcsec_px();
  hint.scale_tolerance = 0.05;
  hint.sip_order = sip_order;
  auto refined = solve::solve(stars, catalog, hint, width, height);
  // A refit matching the same number of stars still replaces the blind solution.
  if (refined && refined->matched_stars >= blind->matched_stars) return std::move(*refined);
  return blind;
}

}  // namespace quorb::blind
