// Triangle matching of image and catalog stars over a grid of sub-fields, candidate scoring, and
// the passes of the hinted solve.
#include "quorb/solve/hinted.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>

#include "quorb/solve/rank_robust.hpp"
#include "quorb/solve/refine.hpp"
#include "quorb/solve/triangle_row.hpp"
#include "quorb_base/expected.hpp"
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
// The score up to which a sub-field's candidates are offered first while fewer than
// kMaxCandidates are kept (a matter of speed only).
constexpr double kFirstSweepScore = 0.002;

using Point = std::pair<double, double>;

// std::fmin without the library call: the lesser of two numbers, the number when the other is
// NaN, y when they are equal.
inline double lesser(double x, double y) noexcept {
  return x < y || std::isnan(y) ? x : y;
}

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

// dist[a * n + b] for a < b: the side between points a and b.
void side_lengths(std::span<const Point> points, std::vector<double>& dist) {
  const std::size_t n = points.size();
  dist.assign(n * n, 0.0);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b)
      dist[a * n + b] =
          std::hypot(points[a].first - points[b].first, points[a].second - points[b].second);
}

// The row kernel's triangles for sides that may be NaN or -0: the sides sorted stably by the
// total order, longest first.
std::size_t triangle_row_total_order(const double* opposite_i, const double* opposite_j,
                                     double side_ij, std::uint32_t i, std::uint32_t j,
                                     std::uint32_t k_begin, std::uint32_t k_end,
                                     const TriangleRowOut& out) noexcept {
  std::size_t kept = 0;
  for (std::uint32_t k = k_begin; k < k_end; ++k) {
    std::array<std::pair<double, std::uint32_t>, 3> sides{
        {{opposite_i[k], i}, {opposite_j[k], j}, {side_ij, k}}};
    // Stable insertion sort, longest first.
    for (std::size_t m = 1; m < 3; ++m)
      for (std::size_t q = m; q > 0 && quorb_base::total_less(sides[q - 1].first, sides[q].first);
           --q)
        std::swap(sides[q - 1], sides[q]);
    const double longest = sides[0].first, middle = sides[1].first, shortest = sides[2].first;
    if (longest <= 0.0 || shortest / longest < 0.12) continue;
    out.first[kept] = sides[0].second;
    out.second[kept] = sides[1].second;
    out.third[kept] = sides[2].second;
    out.mid_ratio[kept] = middle / longest;
    out.min_ratio[kept] = shortest / longest;
    out.longest[kept] = longest;
    ++kept;
  }
  return kept;
}

// Calls visit_row(out, kept) for each pair i < j of `points` in lexicographic order, with the
// `kept` valid triangles (i, j, k) in order of k in the arrays of `out` (see TriangleRowOut);
// `dist` holds the `side_lengths` of the points.
template <typename VisitRow>
void for_each_triangle_row(std::span<const Point> points, const std::vector<double>& dist,
                           VisitRow&& visit_row) {
  const std::size_t n = points.size();
  // Sides between finite points are never NaN, and never -0: the row kernel orders them with <
  // and >=, as the total order does.
  const bool finite = std::all_of(points.begin(), points.end(), [](const Point& p) {
    return std::isfinite(p.first) && std::isfinite(p.second);
  });
  const TriangleRowFn row = finite ? triangle_row_kernel() : &triangle_row_total_order;
  const std::size_t room = n + kTriangleRowSlack;
  std::vector<std::uint32_t> vertices(3 * room);
  std::vector<double> values(3 * room);
  const TriangleRowOut out{vertices.data(), vertices.data() + room, vertices.data() + 2 * room,
                           values.data(),   values.data() + room,   values.data() + 2 * room};
  const auto size = static_cast<std::uint32_t>(n);
  for (std::uint32_t i = 0; i < size; ++i) {
    for (std::uint32_t j = i + 1; j < size; ++j) {
      const std::size_t kept =
          row(dist.data() + std::size_t{j} * n, dist.data() + std::size_t{i} * n,
              dist[std::size_t{i} * n + j], i, j, j + 1, size, out);
      visit_row(out, kept);
    }
  }
}

// Calls visit(vertices, middle / longest, shortest / longest, longest) for every valid triangle
// of `points` (i < j < k in lexicographic order), vertices ordered by the side opposite them,
// longest side first.
template <typename Visit>
void for_each_triangle(std::span<const Point> points, Visit&& visit) {
  std::vector<double> dist;
  side_lengths(points, dist);
  for_each_triangle_row(points, dist, [&](const TriangleRowOut& out, std::size_t kept) {
    for (std::size_t t = 0; t < kept; ++t)
      visit(std::array<std::uint32_t, 3>{out.first[t], out.second[t], out.third[t]},
            out.mid_ratio[t], out.min_ratio[t], out.longest[t]);
  });
}

// Where a candidate comes in the order of discovery: by sub-field, then image triangle, then the
// catalog triangle's middle ratio in total order and its generation order (the order of the
// stably sorted catalog triangles). Candidates may be offered in any order.
struct Discovery {
  // Sub-field index << 32 | image triangle index.
  std::uint64_t place;
  std::int64_t mid;
  std::uint32_t generation;
  friend bool operator<(const Discovery& a, const Discovery& b) noexcept {
    if (a.place != b.place) return a.place < b.place;
    if (a.mid != b.mid) return a.mid < b.mid;
    return a.generation < b.generation;
  }
};

// The best kMaxCandidates candidates by score, ties in discovery order: what a stable sort of
// every candidate by score cut to kMaxCandidates keeps, without holding the rest.
class BestCandidates {
 public:
  [[nodiscard]] bool full() const noexcept { return heap_.size() >= kMaxCandidates; }
  // Whether a candidate of `score` offered now may be kept (so far): one of an equal score may
  // still come before the worst kept.
  [[nodiscard]] bool admits(double score) const noexcept {
    return !full() || quorb_base::total_order_key(score) <= heap_.front().key;
  }
  // The largest difference of ratios a kept candidate may still have: the worst kept score
  // once full.
  [[nodiscard]] double window(double full_window) const noexcept {
    if (!full()) return full_window;
    return lesser(full_window, heap_.front().score);
  }
  // The worst kept score, once full.
  [[nodiscard]] double worst() const noexcept { return heap_.front().score; }
  void add(double score, const Discovery& order, const Affine& affine) {
    Ranked r{quorb_base::total_order_key(score), order, score, 0};
    if (!full()) {
      r.slot = static_cast<std::uint32_t>(affines_.size());
      affines_.push_back(affine);
      heap_.push_back(r);
      std::push_heap(heap_.begin(), heap_.end(), Worse{});
    } else if (worse(r, heap_.front())) {
      // The new candidate takes the worst kept one's place and slot, then sinks to its level.
      r.slot = heap_.front().slot;
      affines_[r.slot] = affine;
      const std::size_t n = heap_.size();
      std::size_t at = 0;
      for (std::size_t child = 1; child < n; child = 2 * at + 1) {
        if (child + 1 < n && worse(heap_[child], heap_[child + 1])) ++child;
        if (!worse(r, heap_[child])) break;
        heap_[at] = heap_[child];
        at = child;
      }
      heap_[at] = r;
    }
  }
  // The kept candidates, best first.
  [[nodiscard]] std::vector<Candidate> take() {
    std::sort_heap(heap_.begin(), heap_.end(), Worse{});
    std::vector<Candidate> out;
    out.reserve(heap_.size());
    for (const Ranked& r : heap_) out.push_back({r.score, affines_[r.slot]});
    heap_.clear();
    affines_.clear();
    return out;
  }

 private:
  struct Ranked {
    std::int64_t key;
    Discovery order;
    double score;
    // Where the candidate's transform is kept.
    std::uint32_t slot;
  };
  // Score in total order, then discovery order; the heap keeps the worst kept on top.
  static bool worse(const Ranked& a, const Ranked& b) noexcept {
    return a.key < b.key || (a.key == b.key && a.order < b.order);
  }
  // `worse` as a type, so the heap operations inline it.
  struct Worse {
    bool operator()(const Ranked& a, const Ranked& b) const noexcept { return worse(a, b); }
  };
  std::vector<Ranked> heap_;
  std::vector<Affine> affines_;
};

// The row operations `solve3` makes on an image triangle's matrix, replayed on each right-hand
// side: the same operations in the same order, so the same results bit for bit.
class Elimination {
 public:
  explicit Elimination(const Triangle& t) {
    std::array<std::array<double, 3>, 3> m{{{t.vertices[0].first, t.vertices[0].second, 1.0},
                                            {t.vertices[1].first, t.vertices[1].second, 1.0},
                                            {t.vertices[2].first, t.vertices[2].second, 1.0}}};
    for (int i = 0; i < 3; ++i) {
      int p = i;
      double best = std::fabs(m[i][i]);
      for (int r = i + 1; r < 3; ++r) {
        if (std::fabs(m[r][i]) >= best) {
          best = std::fabs(m[r][i]);
          p = r;
        }
      }
      if (best < 1e-30) {
        singular_ = true;
        return;
      }
      std::swap(m[i], m[p]);
      pivot_[i] = p;
      for (int q = 0; q < 3; ++q) {
        if (q == i) continue;
        const double factor = m[q][i] / m[i][i];
        factor_[i][q] = factor;
        for (int c = 0; c < 3; ++c) m[q][c] -= factor * m[i][c];
      }
    }
    for (int r = 0; r < 3; ++r) diagonal_[r] = m[r][r];
  }

  [[nodiscard]] bool singular() const noexcept { return singular_; }
  [[nodiscard]] std::array<double, 3> solve(std::array<double, 3> v) const noexcept {
    for (int i = 0; i < 3; ++i) {
      std::swap(v[i], v[pivot_[i]]);
      for (int q = 0; q < 3; ++q)
        if (q != i) v[q] -= factor_[i][q] * v[i];
    }
    return {v[0] / diagonal_[0], v[1] / diagonal_[1], v[2] / diagonal_[2]};
  }

 private:
  bool singular_ = false;
  std::array<int, 3> pivot_{};
  std::array<std::array<double, 3>, 3> factor_{};
  std::array<double, 3> diagonal_{};
};

// The longest catalog sides that can pass an image triangle's scale test, widened beyond its
// rounding (the exact test still decides), and the same bounds for the sides rounded to float:
// within the normal range of float a side rounds by less than a part in 10^7.
struct SideBounds {
  SideBounds(const Triangle& t, double scale_deg, double tolerance) {
    const double expected = t.longest_side * scale_deg;
    if (std::isnormal(expected) && expected > 1e-250 && tolerance >= 0.0 && tolerance < 1.0) {
      shortest = expected * (1.0 - tolerance) * (1.0 - 1e-9);
      longest = expected * (1.0 + tolerance) * (1.0 + 1e-9);
    }
    if (shortest > 1e-30 && longest < 1e30) {
      shortest_rounded = shortest * (1.0 - 1e-6);
      longest_rounded = longest * (1.0 + 1e-6);
    }
  }
  double shortest = -std::numeric_limits<double>::infinity();
  double longest = std::numeric_limits<double>::infinity();
  double shortest_rounded = -std::numeric_limits<double>::infinity();
  double longest_rounded = std::numeric_limits<double>::infinity();
};

// An image triangle with the elimination of its vertex matrix and the bounds of the catalog sides
// it can match.
struct ImageTriangle {
  Triangle shape;
  Elimination elimination;
  SideBounds bounds;
};

// The cells an image triangle's match looks at for a window of ratios: rows row0 .. row1 and
// columns column0 .. column1. A kept candidate's shortest-side ratio differs by at most the
// window too (the score is the larger difference); these cells hold every such entry, as cell
// coordinates never decrease with the ratio. A narrower window gives a part of these cells.
struct CellRect {
  CellRect(const Triangle& t, double window)
      : row0(catalog_row(t.min_ratio - window - 1e-9)),
        row1(catalog_row(t.min_ratio + window + 1e-9)),
        column0(catalog_column(t.mid_ratio - window)),
        column1(catalog_column(t.mid_ratio + window)) {}
  std::size_t row0, row1, column0, column1;
};

// Whether a match of the image triangle can look at any catalog triangle.
bool can_match(const ImageTriangle& image) noexcept {
  return !std::isnan(image.shape.mid_ratio) && !std::isnan(image.shape.min_ratio) &&
         !image.elimination.singular();
}

// The float at or below x, and at or above x.
float float_at_or_below(double x) noexcept {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) > x) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}
float float_at_or_above(double x) noexcept {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// For each cell, the bins of rounded longest sides that some image triangle's match can look
// at there with a window of ratios: the bins of the rounded bounds of every image triangle whose
// window reaches the cell, and all bins between. A catalog triangle whose bin its cell does not
// keep is never looked at while the window is at most that wide, so the index leaves it out.
class CellSideBins {
 public:
  explicit CellSideBins(const std::vector<ImageTriangle>& image) : masks_(kCatalogCells, 0) {
    float top = 0.0f;
    std::vector<std::pair<float, float>> rounded;
    for (const ImageTriangle& t : image) {
      if (!can_match(t)) continue;
      rounded.emplace_back(float_at_or_below(t.bounds.shortest_rounded),
                           float_at_or_above(t.bounds.longest_rounded));
      reach_.push_back({&t.shape, 0});
      top = std::max(top, rounded.back().second);
    }
    // The top bin holds the highest side any image triangle looks for.
    base_ = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(top) >> 20) - 63;
    for (std::size_t r = 0; r < reach_.size(); ++r) {
      // Bounds at or below 0 reach bin 0, the bin of every side that rounds to at most 0.
      const auto [lowest, highest] = rounded[r];
      const std::uint32_t low = catalog_side_bin(lowest > 0.0f ? lowest : 0.0f, base_);
      const std::uint32_t high = catalog_side_bin(highest, base_);
      if (low <= high)
        reach_[r].bins = (~std::uint64_t{0} >> (63 - high)) & (~std::uint64_t{0} << low);
    }
  }

  // The bins of every cell for a window of ratios.
  [[nodiscard]] CatalogSideBins fill(double window) {
    std::fill(masks_.begin(), masks_.end(), 0);
    for (const Reach& r : reach_) {
      const CellRect rect(*r.shape, window);
      for (std::size_t row = rect.row0; row <= rect.row1; ++row) {
        std::uint64_t* const cells = masks_.data() + row * kCatalogColumns;
        for (std::size_t column = rect.column0; column <= rect.column1; ++column)
          cells[column] |= r.bins;
      }
    }
    return {masks_.data(), base_};
  }

 private:
  struct Reach {
    const Triangle* shape;
    std::uint64_t bins;
  };
  std::vector<Reach> reach_;
  std::vector<std::uint64_t> masks_;
  std::int32_t base_ = 0;
};

// Whether a candidate's transform is plausible: axes of positive lengths s1 = hypot(a, d) and
// s2 = hypot(b, e), at right angles within about 3.4°, of equal scale, and of the hinted scale.
bool plausible(const Affine& a, double scale_deg, double tolerance) noexcept {
  const double s1 = std::hypot(a.a, a.d), s2 = std::hypot(a.b, a.e);
  if (!(s1 > 0.0) || !(s2 > 0.0)) return false;
  if (!(std::fabs(a.a * a.b + a.d * a.e) / (s1 * s2) <= 0.06)) return false;
  if (!(std::fabs(s1 / s2 - 1.0) <= 0.06)) return false;
  return std::fabs(std::sqrt(s1 * s2) / scale_deg - 1.0) <= tolerance;
}

// The catalog triangles of a sub-field (at most 256 points), placed by cell of their ratios
// (`catalog_cell`: rows of the shortest-side ratio, columns of the middle-side ratio), so an
// image triangle looks only at the few runs of cells its ratio window touches. Only the
// triangles that some image triangle can look at are kept, by their cell and the bin of their
// longest side (`CellSideBins`). The entries keep only the vertices and a rounded longest side;
// the exact sides and ratios come back from the side table, as the same divisions of the same
// sides. Matches go to the candidates in no particular order, each with its place in the order
// of a scan over all triangles stably sorted by middle ratio (`Discovery`). The index is rebuilt
// for each sub-field and sweep, reusing its storage.
class TriangleIndex {
 public:
  // The two sweeps over the image triangles: the candidates up to a score, then the others.
  enum class Sweep { kUpToSplit, kAboveSplit };

  // `sides`: the longest sides each cell keeps.
  void build(const std::vector<Point>& points, const CatalogSideBins& sides) {
    points_ = &points;
    n_ = points.size();
    side_lengths(points, dist_);
    const std::size_t n = n_;
    const std::size_t most = n < 3 ? 0 : n * (n - 1) * (n - 2) / 6;
    if (capacity_ < most + kTriangleRowSlack) {
      capacity_ = most + kTriangleRowSlack;
      generated_ = std::make_unique_for_overwrite<CatalogTriangle[]>(capacity_);
      generated_cells_ = std::make_unique_for_overwrite<CatalogCell[]>(capacity_);
      entries_ = std::make_unique_for_overwrite<CatalogTriangle[]>(capacity_);
    }
    // Generation, in generation order, counting the triangles of each cell.
    cell_start_.assign(kCatalogCells + 1, 0);
    std::uint32_t* const count = cell_start_.data() + 1;
    std::size_t total = 0;
    const bool finite = std::all_of(points.begin(), points.end(), [](const Point& p) {
      return std::isfinite(p.first) && std::isfinite(p.second);
    });
    if (finite) {
      // Sides between finite points are never NaN, and never -0: the row kernel orders them
      // with < and >=, as the total order does.
      const CatalogRowFn row = catalog_row_kernel();
      const auto size = static_cast<std::uint32_t>(n);
      for (std::uint32_t i = 0; i < size; ++i) {
        for (std::uint32_t j = i + 1; j < size; ++j) {
          CatalogCell* const cells = generated_cells_.get() + total;
          const std::size_t kept =
              row(dist_.data() + std::size_t{j} * n, dist_.data() + std::size_t{i} * n,
                  dist_[std::size_t{i} * n + j], i, j, j + 1, size, sides, generated_.get() + total,
                  cells);
          for (std::size_t t = 0; t < kept; ++t) ++count[cells[t]];
          total += kept;
        }
      }
    } else {
      for_each_triangle_row(points, dist_, [&](const TriangleRowOut& out, std::size_t kept) {
        for (std::size_t t = 0; t < kept; ++t) {
          const double mid = out.mid_ratio[t], min = out.min_ratio[t];
          // Ratios that are not numbers never fall inside a window.
          if (std::isnan(mid) || std::isnan(min)) continue;
          const CatalogCell cell = catalog_cell(min, mid);
          const auto rounded = static_cast<float>(out.longest[t]);
          if (!(sides.masks[cell] >> catalog_side_bin(rounded, sides.base) & 1)) continue;
          generated_[total] = {rounded, out.first[t] | out.second[t] << 8 | out.third[t] << 16};
          generated_cells_[total] = cell;
          ++count[cell];
          ++total;
        }
      });
    }
    // A counting sort by cell; the order within a cell does not matter: matches are sorted.
    for (std::size_t c = 0; c < kCatalogCells; ++c) cell_start_[c + 1] += cell_start_[c];
    std::uint32_t* const next = cell_start_.data();
    for (std::size_t t = 0; t < total; ++t) entries_[next[generated_cells_[t]]++] = generated_[t];
    // Placing advanced each cell's start to its end; shifting by one restores the starts.
    for (std::size_t c = kCatalogCells; c > 0; --c) cell_start_[c] = cell_start_[c - 1];
    cell_start_[0] = 0;
  }

  // The window of ratios a match looks at now. Entries outside the narrowed window score no
  // better than the worst kept; the margin covers the rounding of the window's ends.
  static double window(const BestCandidates& best) noexcept {
    return lesser(kRatioWindow, best.window(kRatioWindow) + 1e-12);
  }

  // Offers the candidates of one image triangle, the one at `place` (see Discovery), to `best`:
  // those of a score up to `split` or, for the second sweep, those above it.
  void match(const ImageTriangle& image, std::uint64_t place, double split, Sweep sweep,
             double scale_deg, double tolerance, BestCandidates& best) const {
    const Triangle& t = image.shape;
    if (!can_match(image)) return;
    // Every score up to `split` lies in a window of its size.
    double window = TriangleIndex::window(best);
    if (sweep == Sweep::kUpToSplit) window = lesser(window, split + 1e-12);
    const double lower = t.mid_ratio - window, upper = t.mid_ratio + window;
    const CellRect rect(t, window);
    const SideBounds& bounds = image.bounds;
    const double shortest_side = bounds.shortest, longest_side = bounds.longest;
    const double shortest_rounded = bounds.shortest_rounded;
    const double longest_rounded = bounds.longest_rounded;
    std::array<std::uint32_t, 64> near;
    for (std::size_t row = rect.row0; row <= rect.row1; ++row) {
      const std::uint32_t* const start = cell_start_.data() + row * kCatalogColumns;
      for (std::uint32_t from = start[rect.column0], end = start[rect.column1 + 1]; from < end;) {
        // The entries whose rounded side can pass, found without a branch per entry.
        const std::uint32_t to = std::min<std::uint32_t>(end, from + near.size());
        std::size_t count = 0;
        for (std::uint32_t e = from; e < to; ++e) {
          const double rounded = entries_[e].longest;
          near[count] = e;
          count += static_cast<std::size_t>(rounded >= shortest_rounded) &
                   static_cast<std::size_t>(rounded <= longest_rounded);
        }
        from = to;
        for (std::size_t m = 0; m < count; ++m) {
          Found found;
          if (consider(entries_[near[m]], t, lower, upper, shortest_side, longest_side, split,
                       sweep, scale_deg, tolerance, best, found))
            offer(found, image, place, scale_deg, tolerance, best);
        }
      }
    }
  }

 private:
  // A triangle that passed the window and scale tests, with its score and generation order.
  struct Found {
    double mid;
    double score;
    std::uint32_t order;
    std::array<std::uint8_t, 3> vertices;
  };
  // Whether entry `e` matches image triangle `t` within the window [lower, upper] of middle
  // ratios, is of the sweep and `best` admits it; if so, sets `found`.
  bool consider(const CatalogTriangle& e, const Triangle& t, double lower, double upper,
                double shortest_side, double longest_side, double split, Sweep sweep,
                double scale_deg, double tolerance, const BestCandidates& best,
                Found& found) const {
    const std::array<std::uint8_t, 3> v{static_cast<std::uint8_t>(e.vertices),
                                        static_cast<std::uint8_t>(e.vertices >> 8),
                                        static_cast<std::uint8_t>(e.vertices >> 16)};
    const double longest = side(v[1], v[2]);
    if (longest < shortest_side || longest > longest_side) return false;
    const double mid = side(v[0], v[2]) / longest;
    if (!(mid >= lower && mid <= upper)) return false;
    const double min = side(v[0], v[1]) / longest;
    if (!(std::fabs(t.min_ratio - min) <= kRatioWindow)) return false;
    // Both differences are numbers: the larger is what fmax gives.
    const double dmid = std::fabs(t.mid_ratio - mid), dmin = std::fabs(t.min_ratio - min);
    const double score = dmid < dmin ? dmin : dmid;
    if ((score <= split) != (sweep == Sweep::kUpToSplit)) return false;
    if (!best.admits(score)) return false;
    if (!(std::fabs(longest / t.longest_side / scale_deg - 1.0) <= tolerance)) return false;
    found = {mid, score, generation(v), v};
    return true;
  }

  // Offers `found`, a match of image triangle `image` at `place`, to `best` when its transform
  // is plausible. The order of discovery goes with it, so the order of offers does not matter.
  void offer(const Found& found, const ImageTriangle& image, std::uint64_t place, double scale_deg,
             double tolerance, BestCandidates& best) const {
    const std::vector<Point>& points = *points_;
    const Point &c0 = points[found.vertices[0]], &c1 = points[found.vertices[1]],
                &c2 = points[found.vertices[2]];
    const auto abc = image.elimination.solve({c0.first, c1.first, c2.first});
    const auto def = image.elimination.solve({c0.second, c1.second, c2.second});
    const Affine a{abc[0], abc[1], abc[2], def[0], def[1], def[2]};
    if (!plausible(a, scale_deg, tolerance)) return;
    best.add(found.score, {place, quorb_base::total_order_key(found.mid), found.order}, a);
  }

  // The side between two vertices.
  [[nodiscard]] double side(std::size_t a, std::size_t b) const noexcept {
    return a < b ? dist_[a * n_ + b] : dist_[b * n_ + a];
  }
  // Triangles are generated in lexicographic order of their sorted vertex indices.
  static std::uint32_t generation(const std::array<std::uint8_t, 3>& v) noexcept {
    std::uint32_t a = v[0], b = v[1], c = v[2];
    if (a > b) std::swap(a, b);
    if (b > c) std::swap(b, c);
    if (a > b) std::swap(a, b);
    return a << 16 | b << 8 | c;
  }

  const std::vector<Point>* points_ = nullptr;
  std::size_t n_ = 0;
  std::vector<double> dist_;
  // The triangles in generation order with their cells, then placed cell by cell; cell c holds
  // entries_[cell_start_[c] .. cell_start_[c + 1]). The storage is kept from sub-field to
  // sub-field.
  std::size_t capacity_ = 0;
  std::unique_ptr<CatalogTriangle[]> generated_;
  std::unique_ptr<CatalogCell[]> generated_cells_;
  std::unique_ptr<CatalogTriangle[]> entries_;
  std::vector<std::uint32_t> cell_start_;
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
  std::vector<ImageTriangle> image_triangles;
  for (const Triangle& t : triangles(tri_stars))
    image_triangles.push_back({t, Elimination(t), SideBounds(t, scale_deg, hint.scale_tolerance)});

  BestCandidates best_candidates;

  CellSideBins side_bins(image_triangles);
  TriangleIndex cat_index;
  const SubFieldIndex index(plane, j);
  const std::vector<Point> centres = offsets(hint.radius_deg, jq);
  for (std::size_t s = 0; s < centres.size(); ++s) {
    const std::vector<Point> sub =
        index.select(centres[s].first, centres[s].second, kSubFieldStars);
    if (sub.size() < 3) continue;
    // Until the best are known to be good, the candidates of low score go first, so that the
    // window narrows early; the others follow unless none of them can be kept any more.
    const double split =
        best_candidates.full() ? std::numeric_limits<double>::infinity() : kFirstSweepScore;
    const auto sweep = [&](TriangleIndex::Sweep which) {
      // Windows only narrow as candidates are kept: the one of now bounds the sweep's.
      double window = TriangleIndex::window(best_candidates);
      if (which == TriangleIndex::Sweep::kUpToSplit) window = lesser(window, split + 1e-12);
      cat_index.build(sub, side_bins.fill(window));
      for (std::size_t t = 0; t < image_triangles.size(); ++t)
        cat_index.match(image_triangles[t], std::uint64_t{s} << 32 | t, split, which, scale_deg,
                        hint.scale_tolerance, best_candidates);
    };
    sweep(TriangleIndex::Sweep::kUpToSplit);
    if (!best_candidates.full() || !(best_candidates.worst() <= split))
      sweep(TriangleIndex::Sweep::kAboveSplit);
  }
  const std::vector<Candidate> candidates = best_candidates.take();

  if (candidates.empty())
    return std::unexpected(Error::solve("no plausible triangle correspondences found"));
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
    const std::size_t count =
        count_inliers(c.affine, scoring, grid, plane, r2, best ? best_count + 1 : 0);
    if (!best || count > best_count) {
      best = &c;
      best_count = count;
    }
  }

  if (best_count < std::min<std::size_t>(6, 2 * n / 3))
    return std::unexpected(Error::solve("best candidate matched only " +
                                        std::to_string(best_count) + " of " + std::to_string(n) +
                                        " stars"));
  QUORB_ASSIGN_OR_RETURN(Solution solution,
                         refine_to_solution(best->affine, stars, plane, match_radius, grid,
                                            plane_wcs, hint.sip_order, width, height));

  const double log_chance = log_chance_match(solution, stars, plane, match_radius, width, height);

  return SearchOutcome{std::move(solution), log_chance,
                       prior_trials * static_cast<double>(candidates.size())};
}

std::expected<Solution, Error> solve_search(std::span<const detect::DetectedStar> stars,
                                            const catalog::StarCatalog& catalog,
                                            const SolveHint& hint, std::uint32_t width,
                                            std::uint32_t height, double prior_trials) {
  QUORB_ASSIGN_OR_RETURN(SearchOutcome found,
                         triangle_search(stars, catalog, hint, width, height, prior_trials));
  if (!found.beyond_chance())
    return std::unexpected(Error::solve("best candidate matched only " +
                                        std::to_string(found.solution.matched_stars) + " of " +
                                        std::to_string(stars.size()) + " stars"));
  return std::move(found.solution);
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
