// Triangle matching of image and catalog stars over a grid of sub-fields, candidate scoring, and
// the passes of the hinted solve.
#include "quorb/solve/hinted.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "quorb/solve/rank_robust.hpp"
#include "quorb/solve/refine.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb::solve {
namespace {

constexpr std::size_t kMinStars = 4;
constexpr std::size_t kTriangleStars = 24;
constexpr std::size_t kPerCell = 4;
constexpr std::size_t kSubFieldStars = 100;
// Catalog triangles keep their vertices as byte indices into the sub-field.
static_assert(kSubFieldStars <= 256);
constexpr std::size_t kMaxCandidates = 4000;
constexpr std::size_t kScoringStars = 60;
constexpr double kRatioWindow = 0.01;

using Point = std::pair<double, double>;

struct Candidate {
  double score;
  Affine affine;
};

// The image stars that form triangles: at most 4 from each cell of a 4 x 4 grid, 24 in all.
std::vector<Point> triangle_stars(std::span<const detect::DetectedStar> stars, std::uint32_t width,
                                  std::uint32_t height) {
  std::array<std::size_t, 16> taken{};
  std::vector<Point> out;
  for (const detect::DetectedStar& s : stars) {
    if (out.size() >= kTriangleStars) break;
    const auto col =
        std::min<std::uint32_t>(quorb_base::saturating_cast<std::uint32_t>(s.x / width * 4.0), 3);
    const auto row =
        std::min<std::uint32_t>(quorb_base::saturating_cast<std::uint32_t>(s.y / height * 4.0), 3);
    std::size_t& n = taken[row * 4 + col];
    if (n < kPerCell) {
      ++n;
      out.emplace_back(s.x, s.y);
    }
  }
  return out;
}

// Sub-field centres: steps of `step` over the square of half-size radius, kept inside the circle.
std::vector<Point> offsets(double radius, double step) {
  std::vector<Point> out;
  const std::int32_t n = quorb_base::saturating_cast<std::int32_t>(std::ceil(radius / step));
  if (n < 0) return out;
  for (std::int64_t iy = -n; iy <= n; ++iy) {
    for (std::int64_t ix = -n; ix <= n; ++ix) {
      const double ox = static_cast<double>(ix) * step, oy = static_cast<double>(iy) * step;
      if (std::hypot(ox, oy) <= radius + 1e-9) out.emplace_back(ox, oy);
    }
  }
  return out;
}

// Plane stars by coarse cell, so each sub-field looks only at stars near its centre; the
// selection and its order are those of a scan over the whole list.
class SubFieldIndex {
 public:
  SubFieldIndex(const std::vector<PlaneStar>& plane, double radius) : plane_(plane), r_(radius) {
    indexed_ = std::isfinite(radius) && radius > 0.0;
    if (!indexed_) return;
    for (std::size_t i = 0; i < plane.size(); ++i)
      cells_[key(plane[i].x, plane[i].y)].push_back(static_cast<std::uint32_t>(i));
  }

  // Positions of the first `limit` plane stars within r of (ox, oy), in plane-list order.
  std::vector<Point> select(double ox, double oy, std::size_t limit) const {
    std::vector<std::uint32_t> found;
    auto consider = [&](std::uint32_t i) {
      if (std::hypot(plane_[i].x - ox, plane_[i].y - oy) <= r_) found.push_back(i);
    };
    if (indexed_) {
      const auto [kx0, ky0] = key(ox - r_, oy - r_);
      const auto [kx1, ky1] = key(ox + r_, oy + r_);
      for (std::int64_t kx = kx0; kx <= kx1; ++kx) {
        for (std::int64_t ky = ky0; ky <= ky1; ++ky) {
          auto it = cells_.find({kx, ky});
          if (it == cells_.end()) continue;
          for (std::uint32_t i : it->second) consider(i);
        }
      }
      std::sort(found.begin(), found.end());
    } else {
      for (std::size_t i = 0; i < plane_.size(); ++i) consider(static_cast<std::uint32_t>(i));
    }
    if (found.size() > limit) found.resize(limit);
    std::vector<Point> out;
    out.reserve(found.size());
    for (std::uint32_t i : found) out.emplace_back(plane_[i].x, plane_[i].y);
    return out;
  }

 private:
  using Key = std::pair<std::int64_t, std::int64_t>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return static_cast<std::size_t>(
          (static_cast<std::uint64_t>(k.first) * 0x9E3779B97F4A7C15ull) ^
          (static_cast<std::uint64_t>(k.second) * 0xC2B2AE3D27D4EB4Full));
    }
  };
  Key key(double x, double y) const noexcept {
    auto k = [&](double v) {
      return quorb_base::saturating_cast<std::int64_t>(std::floor(v / r_));
    };
    return {k(x), k(y)};
  }

  const std::vector<PlaneStar>& plane_;
  double r_;
  bool indexed_ = false;
  std::unordered_map<Key, std::vector<std::uint32_t>, KeyHash> cells_;
};

// Calls visit(vertices, middle / longest, shortest / longest, longest) for every valid triangle
// of `points` (i < j < k in lexicographic order), vertices ordered by the side opposite them,
// longest side first.
template <typename Visit>
void for_each_triangle(std::span<const Point> points, Visit&& visit) {
  const std::size_t n = points.size();
  // dist[a * n + b] for a < b: the side between points a and b.
  std::vector<double> dist(n * n);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b)
      dist[a * n + b] =
          std::hypot(points[a].first - points[b].first, points[a].second - points[b].second);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      for (std::size_t k = j + 1; k < n; ++k) {
        // Side lengths with the vertex opposite each.
        std::array<std::pair<double, std::uint32_t>, 3> sides{{
            {dist[j * n + k], static_cast<std::uint32_t>(i)},
            {dist[i * n + k], static_cast<std::uint32_t>(j)},
            {dist[i * n + j], static_cast<std::uint32_t>(k)},
        }};
        // Stable insertion sort, longest first.
        for (std::size_t m = 1; m < 3; ++m)
          for (std::size_t q = m;
               q > 0 && quorb_base::total_less(sides[q - 1].first, sides[q].first); --q)
            std::swap(sides[q - 1], sides[q]);
        const double longest = sides[0].first, middle = sides[1].first, shortest = sides[2].first;
        if (longest <= 0.0 || shortest / longest < 0.12) continue;
        visit(std::array<std::uint32_t, 3>{sides[0].second, sides[1].second, sides[2].second},
              middle / longest, shortest / longest, longest);
      }
    }
  }
}

// The catalog triangles of a sub-field (at most 256 points), binned by shortest-side ratio and
// sorted by middle-side ratio within each bin, so an image triangle looks only at the few bins its
// ratio window touches. Matches come out in the order of a scan over all triangles stably sorted by
// middle ratio.
class TriangleIndex {
 public:
  explicit TriangleIndex(const std::vector<Point>& points) : points_(points) {
    for_each_triangle(
        points, [&](const std::array<std::uint32_t, 3>& v, double mid, double min, double longest) {
          // Ratios that are not numbers never fall inside a window.
          if (std::isnan(mid) || std::isnan(min)) {
            ++generated_;
            return;
          }
          entries_.push_back({mid,
                              min,
                              longest,
                              generated_++,
                              {static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]),
                               static_cast<std::uint8_t>(v[2])}});
        });
    // Counting sort into bins (keeping generation order), then each bin by middle ratio.
    std::array<std::uint32_t, kBins + 1> counts{};
    for (const Entry& e : entries_) ++counts[bin(e.min) + 1];
    for (std::size_t b = 0; b < kBins; ++b) counts[b + 1] += counts[b];
    start_ = counts;
    std::vector<Entry> binned(entries_.size());
    for (const Entry& e : entries_) binned[counts[bin(e.min)]++] = e;
    entries_ = std::move(binned);
    for (std::size_t b = 0; b < kBins; ++b)
      std::sort(entries_.begin() + start_[b], entries_.begin() + start_[b + 1],
                [](const Entry& a, const Entry& c) { return before(a, c); });
  }

  // Candidates of one image triangle.
  void match(const Triangle& t, double scale_deg, double tolerance,
             std::vector<Candidate>& out) const {
    if (std::isnan(t.mid_ratio) || std::isnan(t.min_ratio)) return;
    const double lower = t.mid_ratio - kRatioWindow, upper = t.mid_ratio + kRatioWindow;
    const std::size_t b0 = bin_floor(t.min_ratio - kRatioWindow);
    const std::size_t b1 = std::min(bin_floor(t.min_ratio + kRatioWindow) + 2, kBins);
    found_.clear();
    for (std::size_t b = b0; b < b1; ++b) {
      auto it = std::lower_bound(
          entries_.begin() + start_[b], entries_.begin() + start_[b + 1], lower,
          [](const Entry& c, double v) { return quorb_base::total_less(c.mid, v); });
      const auto end = entries_.begin() + start_[b + 1];
      for (; it != end && it->mid <= upper; ++it) {
        if (!(std::fabs(t.min_ratio - it->min) <= kRatioWindow)) continue;
        if (!(std::fabs(it->longest / t.longest_side / scale_deg - 1.0) <= tolerance)) continue;
        found_.push_back(*it);
      }
    }
    std::sort(found_.begin(), found_.end(),
              [](const Entry& a, const Entry& c) { return before(a, c); });
    const std::array<std::array<double, 3>, 3> m{
        {{t.vertices[0].first, t.vertices[0].second, 1.0},
         {t.vertices[1].first, t.vertices[1].second, 1.0},
         {t.vertices[2].first, t.vertices[2].second, 1.0}}};
    for (const Entry& e : found_) {
      const Point &c0 = points_[e.vertices[0]], &c1 = points_[e.vertices[1]],
                  &c2 = points_[e.vertices[2]];
      auto abc = solve3(m, {c0.first, c1.first, c2.first});
      if (!abc) continue;
      auto def = solve3(m, {c0.second, c1.second, c2.second});
      if (!def) continue;
      const Affine a{(*abc)[0], (*abc)[1], (*abc)[2], (*def)[0], (*def)[1], (*def)[2]};
      const double s1 = std::hypot(a.a, a.d), s2 = std::hypot(a.b, a.e);
      if (!(s1 > 0.0) || !(s2 > 0.0)) continue;
      if (!(std::fabs(a.a * a.b + a.d * a.e) / (s1 * s2) <= 0.06)) continue;
      if (!(std::fabs(s1 / s2 - 1.0) <= 0.06)) continue;
      if (!(std::fabs(std::sqrt(s1 * s2) / scale_deg - 1.0) <= tolerance)) continue;
      const double score =
          std::fmax(std::fabs(t.mid_ratio - e.mid), std::fabs(t.min_ratio - e.min));
      out.push_back({score, a});
    }
  }

 private:
  static constexpr std::size_t kBins = 128;
  static constexpr double kBinsPerUnit = 100.0;

  struct Entry {
    double mid;
    double min;
    double longest;
    std::uint32_t index;
    std::array<std::uint8_t, 3> vertices;
  };
  // Middle ratio in total order, then generation order: a stable sort by middle ratio.
  static bool before(const Entry& a, const Entry& c) noexcept {
    if (quorb_base::total_less(a.mid, c.mid)) return true;
    if (quorb_base::total_less(c.mid, a.mid)) return false;
    return a.index < c.index;
  }
  static std::size_t bin(double min_ratio) noexcept {
    const auto b = quorb_base::saturating_cast<std::int64_t>(std::floor(min_ratio * kBinsPerUnit));
    return static_cast<std::size_t>(std::clamp<std::int64_t>(b, 0, kBins - 1));
  }
  // One bin below the bin of `v`, so rounding at a bin edge never hides a match.
  static std::size_t bin_floor(double v) noexcept {
    const std::size_t b = bin(v);
    return b == 0 ? 0 : b - 1;
  }

  const std::vector<Point>& points_;
  std::uint32_t generated_ = 0;
  std::array<std::uint32_t, kBins + 1> start_{};
  std::vector<Entry> entries_;
  mutable std::vector<Entry> found_;
};

}  // namespace

std::vector<Triangle> triangles(std::span<const Point> points) {
  std::vector<Triangle> out;
  for_each_triangle(
      points, [&](const std::array<std::uint32_t, 3>& v, double mid, double min, double longest) {
        out.push_back(Triangle{{points[v[0]], points[v[1]], points[v[2]]}, mid, min, longest});
      });
  return out;
}

std::expected<SearchOutcome, Error> triangle_search(std::span<const detect::DetectedStar> stars,
                                                    const catalog::StarCatalog& catalog,
                                                    const SolveHint& hint, std::uint32_t width,
                                                    std::uint32_t height, double prior_trials) {
  if (stars.size() < kMinStars)
    return std::unexpected(Error::solve("only " + std::to_string(stars.size()) +
                                        " stars detected; need at least " +
                                        std::to_string(kMinStars)));
  const double j = hint.field_radius(width, height);
  const double jq = std::max(j, 0.05);
  const double scale_deg = hint.scale_deg();

  const double r = hint.radius_deg + j;
  double ratio = r / std::max(j, 1e-6);
  ratio *= ratio;
  if (ratio < 1.0) ratio = 1.0;
  if (ratio > 16.0) ratio = 16.0;
  const auto limit = quorb_base::saturating_cast<std::uint64_t>(ratio * 250.0);
  const std::vector<catalog::CatalogStar> cone = catalog.cone_search(hint.ra, hint.dec, r, limit);
  if (cone.size() < 4)
    return std::unexpected(Error::solve("only " + std::to_string(cone.size()) +
                                        " catalog stars within " + quorb_base::format_fixed(r, 2) +
                                        "° of the hint"));
  const wcs::Wcs plane_wcs = tangent_plane_wcs(hint.ra, hint.dec);
  const std::vector<PlaneStar> plane = project(cone, plane_wcs);

  const std::vector<Point> tri_stars = triangle_stars(stars, width, height);
  const std::vector<Triangle> image_triangles = triangles(tri_stars);

  std::vector<Candidate> candidates;
  const SubFieldIndex index(plane, j);
  for (const auto& [ox, oy] : offsets(hint.radius_deg, jq)) {
    const std::vector<Point> sub = index.select(ox, oy, kSubFieldStars);
    if (sub.size() < 3) continue;
    const TriangleIndex cat_index(sub);
    for (const Triangle& t : image_triangles)
      cat_index.match(t, scale_deg, hint.scale_tolerance, candidates);
  }
  if (candidates.empty())
    return std::unexpected(Error::solve("no plausible triangle correspondences found"));
  // The best kMaxCandidates by score, ties in discovery order: a stable sort by score, cut.
  {
    std::vector<std::pair<std::int64_t, std::size_t>> order(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i)
      order[i] = {quorb_base::total_order_key(candidates[i].score), i};
    const std::size_t keep = std::min(order.size(), kMaxCandidates);
    if (keep < order.size())
      std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep),
                       order.end());
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep));
    std::vector<Candidate> best(keep);
    for (std::size_t i = 0; i < keep; ++i) best[i] = candidates[order[i].second];
    candidates = std::move(best);
  }

  const std::size_t n = std::min(stars.size(), kScoringStars);
  std::vector<Point> scoring;
  scoring.reserve(n);
  for (std::size_t i = 0; i < n; ++i) scoring.emplace_back(stars[i].x, stars[i].y);
  const double match_radius = 4.0 * scale_deg;
  const CatGrid grid = CatGrid::build(plane, match_radius);
  const double r2 = match_radius * match_radius;

  std::size_t best_count = 0;
  const Candidate* best = nullptr;
  for (const Candidate& c : candidates) {
    const std::size_t count = count_inliers(c.affine, scoring, grid, plane, r2);
    if (!best || count > best_count) {
      best = &c;
      best_count = count;
    }
  }
  if (best_count < std::min<std::size_t>(6, 2 * n / 3))
    return std::unexpected(Error::solve("best candidate matched only " +
                                        std::to_string(best_count) + " of " + std::to_string(n) +
                                        " stars"));
  auto solution = refine_to_solution(best->affine, stars, plane, match_radius, grid, plane_wcs,
                                     hint.sip_order, width, height);
  if (!solution) return std::unexpected(std::move(solution.error()));
  const double log_chance = log_chance_match(*solution, stars, plane, match_radius, width, height);
  return SearchOutcome{std::move(*solution), log_chance,
                       prior_trials * static_cast<double>(candidates.size())};
}

std::expected<Solution, Error> solve_search(std::span<const detect::DetectedStar> stars,
                                            const catalog::StarCatalog& catalog,
                                            const SolveHint& hint, std::uint32_t width,
                                            std::uint32_t height, double prior_trials) {
  auto found = triangle_search(stars, catalog, hint, width, height, prior_trials);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!found->beyond_chance())
    return std::unexpected(Error::solve("best candidate matched only " +
                                        std::to_string(found->solution.matched_stars) + " of " +
                                        std::to_string(stars.size()) + " stars"));
  return std::move(found->solution);
}

std::expected<Solution, Error> solve(std::span<const detect::DetectedStar> stars,
                                     const catalog::StarCatalog& catalog, const SolveHint& hint_in,
                                     std::uint32_t width, std::uint32_t height) {
  SolveHint hint = hint_in;
  if (hint.radius_deg > kMaxSearchRadiusDeg) hint.radius_deg = kMaxSearchRadiusDeg;
  const double j = hint.field_radius(width, height);
  const double jq = std::max(j, 0.05);
  if (hint.radius_deg >= jq) {
    SolveHint quick = hint;
    quick.radius_deg = 0.0;
    auto s = solve_search(stars, catalog, quick, width, height);
    if (s && s->matched_stars > 11 && s->rms_arcsec < 2.0 * hint.scale_arcsec_px) return s;
  }
  // Each later pass also counts the passes before it among its chance-match trials.
  auto full = solve_search(stars, catalog, hint, width, height, 2.0);
  if (full) return full;
  const RankRobustTables tables = RankRobustTables::build(stars, width, height);
  auto fallback = solve_rank_robust(stars, catalog, hint, width, height, tables, 3.0);
  if (fallback) return fallback;
  return std::unexpected(Error::solve(full.error().message() + "; " + fallback.error().message()));
}

}  // namespace quorb::solve
