// Tangent-plane projection, exact and least-squares affine fits, the plane-star grid and matching.
#include "quorb/solve/records.hpp"

#include <algorithm>
#include <cmath>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb::solve {

double SolveHint::field_radius(std::uint32_t width, std::uint32_t height) const noexcept {
  return (1.0 + scale_tolerance) *
         (std::hypot(static_cast<double>(width), static_cast<double>(height)) * 0.5) * scale_deg();
}

wcs::Wcs tangent_plane_wcs(double ra, double dec) {
  wcs::Wcs w;
  w.crval = {ra, dec};
  w.crpix = {0.0, 0.0};
  w.cd = {{{1.0, 0.0}, {0.0, 1.0}}};
  return w;
}

std::vector<PlaneStar> project(const std::vector<catalog::CatalogStar>& stars,
                               const wcs::Wcs& plane) {
  std::vector<PlaneStar> out;
  out.reserve(stars.size());
  for (const catalog::CatalogStar& s : stars) {
    if (auto p = plane.world_to_pixel(s.ra, s.dec)) out.push_back({p->first, p->second, s});
  }
  return out;
}

std::optional<std::array<double, 3>> solve3(const std::array<std::array<double, 3>, 3>& matrix,
                                            const std::array<double, 3>& rhs) {
  std::array<std::array<double, 4>, 3> m{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m[r][c] = matrix[r][c];
    m[r][3] = rhs[r];
  }
  for (int i = 0; i < 3; ++i) {
    int p = i;
    double best = std::fabs(m[i][i]);
    for (int r = i + 1; r < 3; ++r) {
      if (std::fabs(m[r][i]) >= best) {
        best = std::fabs(m[r][i]);
        p = r;
      }
    }
    if (best < 1e-30) return std::nullopt;
    std::swap(m[i], m[p]);
    for (int q = 0; q < 3; ++q) {
      if (q == i) continue;
      const double factor = m[q][i] / m[i][i];
      for (int c = 0; c < 4; ++c) m[q][c] -= factor * m[i][c];
    }
  }
  return std::array<double, 3>{m[0][3] / m[0][0], m[1][3] / m[1][1], m[2][3] / m[2][2]};
}

std::optional<Affine> Affine::fit(
    const std::vector<std::pair<std::pair<double, double>, std::pair<double, double>>>& pairs) {
  if (pairs.size() < 3) return std::nullopt;
  double sxx = 0, sxy = 0, sx = 0, syy = 0, sy = 0, n = 0;
  double sxX = 0, syX = 0, sX = 0, sxY = 0, syY = 0, sY = 0;
  for (const auto& [p, q] : pairs) {
    const auto [x, y] = p;
    const auto [X, Y] = q;
    sxx += x * x;
    sxy += x * y;
    sx += x;
    syy += y * y;
    sy += y;
    n += 1.0;
    sxX += x * X;
    syX += y * X;
    sX += X;
    sxY += x * Y;
    syY += y * Y;
    sY += Y;
  }
  const std::array<std::array<double, 3>, 3> normal{{{sxx, sxy, sx}, {sxy, syy, sy}, {sx, sy, n}}};
  auto abc = solve3(normal, {sxX, syX, sX});
  auto def = solve3(normal, {sxY, syY, sY});
  if (!abc || !def) return std::nullopt;
  return Affine{(*abc)[0], (*abc)[1], (*abc)[2], (*def)[0], (*def)[1], (*def)[2]};
}

CatGrid CatGrid::build(const std::vector<PlaneStar>& stars, double cell) {
  CatGrid g;
  g.cell_ = cell;
  if (stars.empty()) return g;
  std::vector<Key> keys;
  keys.reserve(stars.size());
  std::int64_t x0 = INT64_MAX, x1 = INT64_MIN, y0 = INT64_MAX, y1 = INT64_MIN;
  for (const PlaneStar& s : stars) {
    const Key k = g.key(s.x, s.y);
    keys.push_back(k);
    x0 = std::min<std::int64_t>(x0, k.first);
    x1 = std::max<std::int64_t>(x1, k.first);
    y0 = std::min<std::int64_t>(y0, k.second);
    y1 = std::max<std::int64_t>(y1, k.second);
  }
  constexpr std::int64_t kMaxDenseCells = std::int64_t{1} << 20;
  const std::int64_t nx = x1 - x0 + 1, ny = y1 - y0 + 1;
  if (nx <= kMaxDenseCells && ny <= kMaxDenseCells && nx * ny <= kMaxDenseCells &&
      stars.size() < UINT32_MAX) {
    g.dense_ = true;
    g.x0_ = x0;
    g.y0_ = y0;
    g.nx_ = nx;
    g.ny_ = ny;
    g.start_.assign(static_cast<std::size_t>(nx * ny) + 1, 0);
    auto cell_of = [&](const Key& k) {
      return static_cast<std::size_t>((k.first - x0) * ny + (k.second - y0));
    };
    for (const Key& k : keys) ++g.start_[cell_of(k) + 1];
    for (std::size_t c = 1; c < g.start_.size(); ++c) g.start_[c] += g.start_[c - 1];
    g.items_.resize(stars.size());
    // Placing advances each cell's start to its end; shifting by one restores the starts.
    for (std::size_t i = 0; i < keys.size(); ++i)
      g.items_[g.start_[cell_of(keys[i])]++] = static_cast<std::uint32_t>(i);
    for (std::size_t c = g.start_.size() - 1; c > 0; --c) g.start_[c] = g.start_[c - 1];
    g.start_[0] = 0;
    return g;
  }
  for (std::size_t i = 0; i < stars.size(); ++i)
    g.cells_[keys[i]].push_back(static_cast<std::uint32_t>(i));
  return g;
}

CatGrid::Key CatGrid::key(double x, double y) const noexcept {
  return {quorb_base::saturating_cast<std::int32_t>(x / cell_),
          quorb_base::saturating_cast<std::int32_t>(y / cell_)};
}

std::vector<std::uint32_t> CatGrid::near(Key k) const {
  std::vector<std::uint32_t> out;
  near(k, [&](std::uint32_t j) {
    out.push_back(j);
    return true;
  });
  return out;
}

std::size_t count_inliers(const Affine& affine,
                          const std::vector<std::pair<double, double>>& points, const CatGrid& grid,
                          const std::vector<PlaneStar>& stars, double r2) {
  std::size_t count = 0;
  for (const auto& [x, y] : points) {
    const auto [X, Y] = affine.apply(x, y);
    bool hit = false;
    grid.near(grid.key(X, Y), [&](std::uint32_t j) {
      const double dx = stars[j].x - X, dy = stars[j].y - Y;
      if (dx * dx + dy * dy <= r2) hit = true;
      return !hit;
    });
    if (hit) ++count;
  }
  return count;
}

std::vector<MatchedPair> match_pairs(const Affine& affine,
                                     const std::vector<std::pair<double, double>>& image,
                                     const std::vector<PlaneStar>& stars, const CatGrid& grid,
                                     double radius) {
  struct Record {
    double d2;
    std::uint32_t i;
    std::uint32_t j;
  };
  const double r2 = radius * radius;
  std::vector<Record> records;
  for (std::size_t i = 0; i < image.size(); ++i) {
    const auto [X, Y] = affine.apply(image[i].first, image[i].second);
    std::optional<Record> best;
    grid.near(grid.key(X, Y), [&](std::uint32_t j) {
      const double dx = stars[j].x - X, dy = stars[j].y - Y;
      const double d2 = dx * dx + dy * dy;
      if (d2 <= r2 && (!best || d2 < best->d2)) best = Record{d2, static_cast<std::uint32_t>(i), j};
      return true;
    });
    if (best) records.push_back(*best);
  }
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return quorb_base::total_less(a.d2, b.d2);
  });
  std::vector<bool> image_taken(image.size(), false), plane_taken(stars.size(), false);
  std::vector<MatchedPair> out;
  for (const Record& r : records) {
    if (image_taken[r.i] || plane_taken[r.j]) continue;
    image_taken[r.i] = true;
    plane_taken[r.j] = true;
    out.push_back({image[r.i].first, image[r.i].second, r.j});
  }
  return out;
}

}  // namespace quorb::solve
