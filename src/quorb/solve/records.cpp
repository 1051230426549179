// Tangent-plane projection, exact and least-squares affine fits, the plane-star grid and matching.
#include "quorb/solve/records.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb::solve {

// Half the pixel diagonal times degrees per pixel, widened by the tolerance. For example, a 4000 x
// 3000 field has a diagonal of 5000 and a half-diagonal of 2500 px; at 1 arcsec/px with tolerance
// 0.1 this gives 1.1 * 2500 / 3600 ≈ 0.764 degrees.
double SolveHint::field_radius(std::uint32_t width, std::uint32_t height) const noexcept {
  return (1.0 + scale_tolerance) *
         (std::hypot(static_cast<double>(width), static_cast<double>(height)) * 0.5) * scale_deg();
}

// With crpix at the origin and an identity cd, the pixel coordinates world_to_pixel returns are
// the standard coordinates themselves.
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
    // A star with no projection is dropped, so an index into the result is not a catalog index;
    // the star itself travels along in PlaneStar.
    if (auto p = plane.world_to_pixel(s.ra, s.dec)) out.push_back({p->first, p->second, s});
  }
  return out;
}

std::optional<std::array<double, 3>> solve3(const std::array<std::array<double, 3>, 3>& matrix,
                                            const std::array<double, 3>& rhs) {
  // Builds the augmented 3 x 4 matrix, with the right-hand side in column 3.
  std::array<std::array<double, 4>, 3> m{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m[r][c] = matrix[r][c];
    m[r][3] = rhs[r];
  }
  // Gauss-Jordan elimination with partial pivoting: column i is cleared from every other row, so
  // the matrix ends diagonal and each unknown is its row's last entry over its diagonal.
  for (int i = 0; i < 3; ++i) {
    int p = i;
    double best = std::fabs(m[i][i]);
    for (int r = i + 1; r < 3; ++r) {
      // The >= makes the lowest of several equal-magnitude rows the pivot.
      if (std::fabs(m[r][i]) >= best) {
        best = std::fabs(m[r][i]);
        p = r;
      }
    }
    // The singularity test is an absolute 1e-30 on the pivot, not relative to the matrix's scale.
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
  // Each output coordinate has three unknowns, so fewer than three pairs cannot determine them.
  if (pairs.size() < 3) return std::nullopt;
  // Running sums for the normal equations of the design rows (x, y, 1); they are accumulated in
  // one pass for both output coordinates.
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
  // Both axes share this normal matrix; only the right-hand sides differ. For example, the pairs
  // (0,0)->2, (1,0)->3, (0,1)->2 for X give the matrix [[1,0,1],[0,1,1],[1,1,3]] and the
  // right-hand side (3,2,7), which solve to a=1, b=0, c=2.
  const std::array<std::array<double, 3>, 3> normal{{{sxx, sxy, sx}, {sxy, syy, sy}, {sx, sy, n}}};
  auto abc = solve3(normal, {sxX, syX, sX});
  auto def = solve3(normal, {sxY, syY, sY});
  if (!abc || !def) return std::nullopt;
  return Affine{(*abc)[0], (*abc)[1], (*abc)[2], (*def)[0], (*def)[1], (*def)[2]};
}

CatGrid CatGrid::build(const std::vector<PlaneStar>& stars, double cell) {
  CatGrid g;
  g.cell_ = cell;
  // With no stars the grid stays non-dense with no slots, so near returns at once and empty() is
  // true.
  if (stars.empty()) return g;
  std::vector<Key> keys;
  keys.reserve(stars.size());
  // Finds the bounding box of the occupied keys; it decides between dense and hashed numbering.
  std::int64_t x0 = INT64_MAX, x1 = INT64_MIN, y0 = INT64_MAX, y1 = INT64_MIN;
  for (const PlaneStar& s : stars) {
    const Key k = g.key(s.x, s.y);
    keys.push_back(k);
    x0 = std::min<std::int64_t>(x0, k.first);
    x1 = std::max<std::int64_t>(x1, k.first);
    y0 = std::min<std::int64_t>(y0, k.second);
    y1 = std::max<std::int64_t>(y1, k.second);
  }
  // nx and ny are tested alone before their product, because two spans of up to 2^32 each would
  // overflow the 64-bit product.
  constexpr std::int64_t kMaxDenseCells = std::int64_t{1} << 20;
  const std::int64_t nx = x1 - x0 + 1, ny = y1 - y0 + 1;
  // Star indices and cell numbers are stored as uint32_t, and UINT32_MAX is reserved as kNone.
  if (stars.size() >= UINT32_MAX) throw std::length_error("too many plane stars for the grid");
  // The cell of each star, numbered densely or in order of first occupation.
  std::vector<std::uint32_t> cells(stars.size());
  std::size_t n_cells = 0;
  if (nx <= kMaxDenseCells && ny <= kMaxDenseCells && nx * ny <= kMaxDenseCells) {
    g.dense_ = true;
    g.x0_ = x0;
    g.y0_ = y0;
    g.nx_ = nx;
    g.ny_ = ny;
    // Dense numbering runs x-major: c = (kx - x0) * ny + (ky - y0). Every cell of the box gets a
    // start_ entry, including empty ones.
    n_cells = static_cast<std::size_t>(nx * ny);
    for (std::size_t i = 0; i < keys.size(); ++i)
      cells[i] = static_cast<std::uint32_t>((keys[i].first - x0) * ny + (keys[i].second - y0));
  } else {
    // The capacity is a power of two, at least 64 and at least twice the star count, so the
    // open-addressed table is never more than half full; for example, 100 stars give 256 slots.
    std::size_t capacity = 64;
    while (capacity < 2 * stars.size()) capacity *= 2;
    // Each shift keeps the top bits of the hash: log2 bits index a slot, log2+5 bits index bits_
    // (32 bits per slot), and log2+7 bits index halo_ (128 per slot). The vector sizes match these
    // ranges.
    const int log2 = std::countr_zero(capacity);
    g.slots_.assign(capacity, Slot{});
    g.bits_.assign(capacity / 2, 0);
    g.halo_.assign(capacity * 2, 0);
    g.slot_shift_ = 64 - log2;
    g.bit_shift_ = 64 - (log2 + 5);
    g.halo_shift_ = 64 - (log2 + 7);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Only the first star of a cell claims the slot and takes the next cell number, so cells are
      // numbered in order of first occupation.
      const std::uint64_t h = hash(keys[i]);
      Slot& slot = g.slots_[g.slot_of(keys[i], h)];
      if (slot.cell == kNone) {
        slot.key = keys[i];
        slot.cell = static_cast<std::uint32_t>(n_cells++);
        set(g.bits_, g.bit_shift_, h);
        // The keys whose neighbourhood holds this cell.
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
          for (std::int64_t dy = -1; dy <= 1; ++dy) {
            const std::int64_t kx = keys[i].first - dx, ky = keys[i].second - dy;
            // Keys outside the int32 range can never be queried, so they are not marked.
            if (kx < INT32_MIN || kx > INT32_MAX || ky < INT32_MIN || ky > INT32_MAX) continue;
            set(g.halo_, g.halo_shift_,
                hash({static_cast<std::int32_t>(kx), static_cast<std::int32_t>(ky)}));
          }
        }
      }
      cells[i] = slot.cell;
    }
  }
  // This is a counting sort: each star adds one to start_[c + 1], and a prefix sum then turns the
  // counts into each cell's first position.
  g.start_.assign(n_cells + 1, 0);
  for (const std::uint32_t c : cells) ++g.start_[c + 1];
  for (std::size_t c = 1; c < g.start_.size(); ++c) g.start_[c] += g.start_[c - 1];
  g.items_.resize(stars.size());
  // Placing advances each cell's start to its end; shifting by one restores the starts.
  for (std::size_t i = 0; i < cells.size(); ++i)
    g.items_[g.start_[cells[i]]++] = static_cast<std::uint32_t>(i);
  for (std::size_t c = g.start_.size() - 1; c > 0; --c) g.start_[c] = g.start_[c - 1];
  g.start_[0] = 0;
  return g;
}

// Collects every visited index; the visitor never stops early.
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
                          const std::vector<PlaneStar>& stars, double r2, std::size_t need) {
  // left counts the points not yet examined, which the early stop needs.
  std::size_t count = 0, left = points.size();
  for (const auto& [x, y] : points) {
    --left;
    const auto [X, Y] = affine.apply(x, y);
    bool hit = false;
    // The visitor returns false once a star within r2 is found, so the search of this point's
    // neighbourhood stops at the first hit.
    grid.near(grid.key(X, Y), [&](std::uint32_t j) {
      const double dx = stars[j].x - X, dy = stars[j].y - Y;
      if (dx * dx + dy * dy <= r2) hit = true;
      return !hit;
    });
    if (hit) ++count;
    // The loop stops when even a hit on every remaining point could not reach need; for example,
    // with need 10, count 3 and left 5, 8 < 10 stops it. With need 0 the test is never true.
    if (count + left < need) break;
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
    // Only the 3 x 3 cells around the key are searched, so a star farther than one grid cell from
    // the point may be missed when radius exceeds the grid's cell size.
    grid.near(grid.key(X, Y), [&](std::uint32_t j) {
      const double dx = stars[j].x - X, dy = stars[j].y - Y;
      const double d2 = dx * dx + dy * dy;
      // The strict < keeps the first-visited star among equally near ones.
      if (d2 <= r2 && (!best || d2 < best->d2)) best = Record{d2, static_cast<std::uint32_t>(i), j};
      return true;
    });
    if (best) records.push_back(*best);
  }
  // The stable sort by total order keeps equal distances in image order and gives NaN a fixed
  // place.
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return quorb_base::total_less(a.d2, b.d2);
  });
  // Greedy one-to-one assignment: nearest pairs claim their image and plane stars first, and a
  // later record that reuses either star is dropped rather than sent to its next-nearest star.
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

double log_binomial_tail(std::uint64_t k, std::uint64_t n, double p) noexcept {
  // k > n cannot happen, so the probability is 0 and its log is minus infinity.
  if (k > n) return -std::numeric_limits<double>::infinity();
  // No number for p is no evidence against chance.
  if (k == 0 || std::isnan(p) || p >= 1.0) return 0.0;
  // Reached only with 0 < k and p not above 0 (p <= 0), where P(X >= k) is zero.
  if (!(p > 0.0)) return -std::numeric_limits<double>::infinity();
  // Terms by the ratio of neighbours, log P(X = i + 1) - log P(X = i) = log((n - i) / (i + 1))
  // + log(p / (1 - p)), from log P(X = 0) = n log(1 - p); log-sum-exp from k on. Past the mode
  // the terms fall geometrically, so the sum stops once they are e^-60 below the largest.
  const double odds = std::log(p) - std::log1p(-p);
  const double mean = static_cast<double>(n) * p;
  double term = static_cast<double>(n) * std::log1p(-p);
  // Steps the log term up from i = 0 to i = k; for example, k = 1, n = 1, p = 0.5 gives log 0.5.
  for (std::uint64_t i = 0; i < k; ++i)
    term += std::log(static_cast<double>(n - i)) - std::log(static_cast<double>(i + 1)) + odds;
  // The sum is kept relative to top, the largest term seen, so the exponentials never overflow.
  double top = term, sum = 1.0;  // sum of exp(term_i - top)
  for (std::uint64_t i = k; i < n; ++i) {
    term += std::log(static_cast<double>(n - i)) - std::log(static_cast<double>(i + 1)) + odds;
    if (term > top) {
      // A new maximum rescales the sum so far by exp(old top - new top) before adding the new term
      // as 1.
      sum = sum * std::exp(top - term) + 1.0;
      top = term;
    } else {
      sum += std::exp(term - top);
      if (term < top - 60.0 && static_cast<double>(i) > mean) break;
    }
  }
  // The min clamps a result that rounding pushed just above log 1 = 0.
  return std::min(0.0, top + std::log(sum));
}

double log_chance_match(const Solution& solution, std::span<const detect::DetectedStar> stars,
                        const std::vector<PlaneStar>& plane_stars, double radius_deg,
                        std::uint32_t width, std::uint32_t height) {
  const double w = width, h = height;
  const auto& cd = solution.wcs.cd;
  // The square root of |det cd| is the mean degrees per pixel.
  const double scale_deg = std::sqrt(std::fabs(cd[0][0] * cd[1][1] - cd[0][1] * cd[1][0]));
  double radius_px = radius_deg / scale_deg;
  // The distortion fit matches within 4 pixels and has more free terms.
  double terms = 6.0;
  if (solution.wcs.sip) {
    radius_px = std::fmax(radius_px, 4.0);
    // Twice the coefficient count of one axis's order-n polynomial; for example, order 3 gives 20,
    // against the 6 of an affine fit.
    terms = static_cast<double>((solution.wcs.sip->order + 1) * (solution.wcs.sip->order + 2));
  }
  // The residual RMS in pixels, widened for the terms the fit spent on the matches (a fit of
  // barely more pairs than terms hides chance residuals).
  const double coords = 2.0 * static_cast<double>(solution.matched_stars);
  // The arcsecond RMS is converted to pixels and scaled by sqrt(coords / (coords - terms)); for
  // example, 10 stars (20 coordinates) and 6 terms widen it by sqrt(20/14) ≈ 1.195. Without spare
  // coordinates the match radius stands in.
  const double rms_px = coords > terms ? solution.rms_arcsec / 3600.0 / scale_deg *
                                             std::sqrt(coords / (coords - terms))
                                       : radius_px;
  const double radius = std::fmin(radius_px, std::fmax(3.0 * rms_px, kMinChanceRadiusPx));
  // A zero or NaN radius, or an empty field, returns 0, meaning no evidence against chance.
  if (!(radius > 0.0) || !(w * h > 0.0)) return 0.0;

  std::vector<PlaneStar> inside;
  for (const PlaneStar& s : plane_stars) {
    const auto px = solution.wcs.world_to_pixel(s.star.ra, s.star.dec);
    // Only catalog stars that land inside the pixel field count towards K.
    if (px && px->first >= 0.0 && px->first < w && px->second >= 0.0 && px->second < h)
      inside.push_back({px->first, px->second, s.star});
  }
  std::vector<std::pair<double, double>> image;
  image.reserve(stars.size());
  for (const detect::DetectedStar& s : stars) image.emplace_back(s.x, s.y);
  // A grid cell equal to the radius lets the 3 x 3 search reach every star within the radius. The
  // identity affine works because both the image and the grid are in pixels, and the default need
  // of 0 gives the full count.
  const CatGrid grid = CatGrid::build(inside, radius);
  const std::size_t near =
      count_inliers(Affine{1.0, 0.0, 0.0, 0.0, 1.0, 0.0}, image, grid, inside, radius * radius);

  constexpr double kMaxChance = 0.999;
  // p = K pi r^2 / (w h). The cap keeps p below 1, where log_binomial_tail would return 0.
  const double chance =
      static_cast<double>(inside.size()) * std::numbers::pi * radius * radius / (w * h);
  return log_binomial_tail(near, image.size(), chance < kMaxChance ? chance : kMaxChance);
}

bool beyond_chance(double log_chance, double trials) noexcept {
  // Compares log(P * trials) with log(1e-9), with trials below 1 counted as 1. For example, a log
  // chance of -30 and 1000 trials give -23.09 < -20.72, so the result is beyond chance.
  return log_chance + std::log(std::fmax(trials, 1.0)) < std::log(kMaxChanceOdds);
}

}  // namespace quorb::solve
