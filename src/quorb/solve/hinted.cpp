// Triangle matching of image and catalog stars over a grid of sub-fields, candidate scoring, and
// the passes of the hinted solve.
#include "quorb/solve/hinted.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "quorb/solve/internal/text.hpp"
#include "quorb/solve/rank_robust.hpp"
#include "quorb/solve/refine.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb::solve {
namespace {

constexpr std::size_t kMinStars = 4;
constexpr std::size_t kTriangleStars = 24;
constexpr std::size_t kPerCell = 4;
constexpr std::size_t kSubFieldStars = 100;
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

// Candidates of one image triangle against the sorted catalog triangles of a sub-field.
void match_triangle(const Triangle& t, const std::vector<Triangle>& cat, double scale_deg,
                    double tolerance, std::vector<Candidate>& out) {
  auto it = std::lower_bound(
      cat.begin(), cat.end(), t.mid_ratio - kRatioWindow,
      [](const Triangle& c, double v) { return quorb_base::total_less(c.mid_ratio, v); });
  const double upper = t.mid_ratio + kRatioWindow;
  for (; it != cat.end() && it->mid_ratio <= upper; ++it) {
    const Triangle& c = *it;
    if (!(std::fabs(t.min_ratio - c.min_ratio) <= kRatioWindow)) continue;
    if (!(std::fabs(c.longest_side / t.longest_side / scale_deg - 1.0) <= tolerance)) continue;
    const std::array<std::array<double, 3>, 3> m{
        {{t.vertices[0].first, t.vertices[0].second, 1.0},
         {t.vertices[1].first, t.vertices[1].second, 1.0},
         {t.vertices[2].first, t.vertices[2].second, 1.0}}};
    auto abc = solve3(m, {c.vertices[0].first, c.vertices[1].first, c.vertices[2].first});
    if (!abc) continue;
    auto def = solve3(m, {c.vertices[0].second, c.vertices[1].second, c.vertices[2].second});
    if (!def) continue;
    const Affine a{(*abc)[0], (*abc)[1], (*abc)[2], (*def)[0], (*def)[1], (*def)[2]};
    const double s1 = std::hypot(a.a, a.d), s2 = std::hypot(a.b, a.e);
    if (!(s1 > 0.0) || !(s2 > 0.0)) continue;
    if (!(std::fabs(a.a * a.b + a.d * a.e) / (s1 * s2) <= 0.06)) continue;
    if (!(std::fabs(s1 / s2 - 1.0) <= 0.06)) continue;
    if (!(std::fabs(std::sqrt(s1 * s2) / scale_deg - 1.0) <= tolerance)) continue;
    const double score =
        std::fmax(std::fabs(t.mid_ratio - c.mid_ratio), std::fabs(t.min_ratio - c.min_ratio));
    out.push_back({score, a});
  }
}

}  // namespace

std::vector<Triangle> triangles(std::span<const Point> points) {
  std::vector<Triangle> out;
  const std::size_t n = points.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      for (std::size_t k = j + 1; k < n; ++k) {
        const Point& pi = points[i];
        const Point& pj = points[j];
        const Point& pk = points[k];
        // Side lengths with the vertex opposite each.
        std::array<std::pair<double, const Point*>, 3> sides{{
            {std::hypot(pj.first - pk.first, pj.second - pk.second), &pi},
            {std::hypot(pi.first - pk.first, pi.second - pk.second), &pj},
            {std::hypot(pi.first - pj.first, pi.second - pj.second), &pk},
        }};
        std::stable_sort(sides.begin(), sides.end(), [](const auto& a, const auto& b) {
          return quorb_base::total_less(b.first, a.first);
        });
        const double longest = sides[0].first, middle = sides[1].first, shortest = sides[2].first;
        if (longest <= 0.0 || shortest / longest < 0.12) continue;
        out.push_back(Triangle{{*sides[0].second, *sides[1].second, *sides[2].second},
                               middle / longest,
                               shortest / longest,
                               longest});
      }
    }
  }
  return out;
}

std::expected<Solution, Error> solve_search(std::span<const detect::DetectedStar> stars,
                                            const catalog::StarCatalog& catalog,
                                            const SolveHint& hint, std::uint32_t width,
                                            std::uint32_t height) {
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
                                        " catalog stars within " + internal::fixed(r, 2) +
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
    std::vector<Triangle> cat_triangles = triangles(sub);
    std::stable_sort(cat_triangles.begin(), cat_triangles.end(),
                     [](const Triangle& a, const Triangle& b) {
                       return quorb_base::total_less(a.mid_ratio, b.mid_ratio);
                     });
    for (const Triangle& t : image_triangles)
      match_triangle(t, cat_triangles, scale_deg, hint.scale_tolerance, candidates);
  }
  if (candidates.empty())
    return std::unexpected(Error::solve("no plausible triangle correspondences found"));
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     return quorb_base::total_less(a.score, b.score);
                   });
  if (candidates.size() > kMaxCandidates) candidates.resize(kMaxCandidates);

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
  return refine_to_solution(best->affine, stars, plane, match_radius, grid, plane_wcs,
                            hint.sip_order, width, height);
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
  auto full = solve_search(stars, catalog, hint, width, height);
  if (full) return full;
  const RankRobustTables tables = RankRobustTables::build(stars, width, height);
  auto fallback = solve_rank_robust(stars, catalog, hint, width, height, tables);
  if (fallback) return fallback;
  return std::unexpected(Error::solve(full.error().message() + "; " + fallback.error().message()));
}

}  // namespace quorb::solve
