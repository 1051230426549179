// Quads of catalog stars probed against the image pair table, verified, then refined.
#include "quorb/solve/rank_robust.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "quorb/solve/refine.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb::solve {
namespace {

// The pair table is built from only the first 2500 stars, because pair count grows as n(n-1)/2. At
// the limit that is 3,123,750 pairs. The grid still takes every star.
constexpr std::size_t kMaxTableStars = 2500;
// With fewer image stars than this, the search fails before the catalog is queried.
constexpr std::size_t kMinStars = 30;
// Only the first 100 projected catalog stars form quads, and only they are checked when a probe is
// verified.
constexpr std::size_t kQuadStars = 100;
// Each centre star yields at most four quads, so 100 centres fill exactly 400.
constexpr std::size_t kMaxQuads = 400;

using Point = std::pair<double, double>;
using Quad = std::array<Point, 4>;

// For each centre among the first m stars, the quads pair it with three of its four nearest
// neighbours, leaving each neighbour out in turn. One neighbour missing from the image therefore
// still leaves a matching quad. For example, m = 8 gives 32 quads.
std::vector<Quad> make_quads(const std::vector<PlaneStar>& plane, std::size_t m) {
  std::vector<Quad> quads;
  for (std::size_t c = 0; c < m && quads.size() < kMaxQuads; ++c) {
    std::vector<std::pair<double, std::size_t>> others;
    others.reserve(m);
    for (std::size_t k = 0; k < m; ++k) {
      if (k == c) continue;
      others.emplace_back(std::hypot(plane[k].x - plane[c].x, plane[k].y - plane[c].y), k);
    }
    // This happens only when m is below 5.
    if (others.size() < 4) continue;
    // A stable sort under a total order keeps equal distances in index order, so the neighbour
    // choice is deterministic.
    std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) {
      return quorb_base::total_less(a.first, b.first);
    });
    auto pt = [&](std::size_t i) { return Point{plane[i].x, plane[i].y}; };
    const Point cp = pt(c), n0 = pt(others[0].second), n1 = pt(others[1].second),
                n2 = pt(others[2].second), n3 = pt(others[3].second);
    for (const Quad& q :
         {Quad{cp, n1, n2, n3}, Quad{cp, n0, n2, n3}, Quad{cp, n0, n1, n3}, Quad{cp, n0, n1, n2}}) {
      if (quads.size() >= kMaxQuads) break;
      quads.push_back(q);
    }
  }
  return quads;
}

}  // namespace

// Flooring sends negatives downward: -0.01 gives cell -1, and -5.01 gives -2.
ImageGrid::Key ImageGrid::key(double x, double y) noexcept {
  return {quorb_base::saturating_cast<std::int64_t>(std::floor(x / kCell)),
          quorb_base::saturating_cast<std::int64_t>(std::floor(y / kCell))};
}

// The slot index, the cell bit and the halo bit are taken from the high 32 bits, the low bits, and
// the bits from 16 upward respectively.
std::uint64_t ImageGrid::hash(const Key& k) noexcept {
  std::uint64_t h = (static_cast<std::uint64_t>(k.first) * 0x9E3779B97F4A7C15ull) ^
                    (static_cast<std::uint64_t>(k.second) * 0xC2B2AE3D27D4EB4Full);
  h ^= h >> 31;
  return h * 0xD6E8FEB86659FD93ull;
}

// Linear probing ends at the key's slot or at an empty one, which is what an absent key returns.
// The search terminates because `add` keeps the table at most half full.
std::size_t ImageGrid::slot_of(const Key& k, std::uint64_t h) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = static_cast<std::size_t>(h >> 32) & mask;
  while (slots_[s].head != kNone && slots_[s].key != k) s = (s + 1) & mask;
  return s;
}

namespace {

bool test_bit(const std::vector<std::uint64_t>& bits, std::size_t b) noexcept {
  return (bits[b / 64] >> (b % 64)) & 1u;
}
void set_bit(std::vector<std::uint64_t>& bits, std::size_t b) noexcept {
  bits[b / 64] |= std::uint64_t{1} << (b % 64);
}
// bits_ holds slots/2 words (slots*32 bits) and halo_ holds slots*2 words (slots*128 bits). Both
// counts are powers of two, so the masks address exactly the bitmap.
std::size_t bit_of(std::uint64_t h, std::size_t slots) noexcept {
  return static_cast<std::size_t>(h) & (slots * 32 - 1);
}
std::size_t halo_bit_of(std::uint64_t h, std::size_t slots) noexcept {
  return static_cast<std::size_t>(h >> 16) & (slots * 128 - 1);
}
// The neighbour of k by (dx, dy), wrapping at the extremes of the key range as `hit` does.
ImageGrid::Key shifted(const ImageGrid::Key& k, std::int64_t dx, std::int64_t dy) noexcept {
  // Adding in unsigned arithmetic makes the wrap defined instead of a signed overflow.
  return {static_cast<std::int64_t>(static_cast<std::uint64_t>(k.first) + dx),
          static_cast<std::int64_t>(static_cast<std::uint64_t>(k.second) + dy)};
}

}  // namespace

// Bits are only ever set. A collision therefore produces a needless probe, never a missed star.
void ImageGrid::mark(const Key& k, std::uint64_t h) noexcept {
  set_bit(bits_, bit_of(h, slots_.size()));
  // The cells whose neighbourhood holds k.
  for (std::int64_t dx = -1; dx <= 1; ++dx)
    for (std::int64_t dy = -1; dy <= 1; ++dy)
      set_bit(halo_, halo_bit_of(hash(shifted(k, -dx, -dy)), slots_.size()));
}

// Bit positions depend on the slot count, so both bitmaps are rebuilt along with the slots. Star
// indices do not change, so next_ and positions_ stay as they are.
void ImageGrid::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
  bits_.assign(slots_.size() / 2, 0);
  halo_.assign(slots_.size() * 2, 0);
  for (const Slot& o : old) {
    if (o.head == kNone) continue;
    const std::uint64_t h = hash(o.key);
    slots_[slot_of(o.key, h)] = o;
    mark(o.key, h);
  }
}

void ImageGrid::add(double x, double y) {
  // Capacity is checked before it is known whether the cell is new. With 64 slots, the 33rd call
  // grows the table to 128 even if its cell already exists.
  if (2 * (occupied_ + 1) > slots_.size()) grow();
  const Key k = key(x, y);
  const std::uint64_t h = hash(k);
  Slot& slot = slots_[slot_of(k, h)];
  if (slot.head == kNone) {
    slot.key = k;
    ++occupied_;
    mark(k, h);
  }
  // New stars are linked at the head, so each cell's chain runs newest first.
  const auto index = static_cast<std::uint32_t>(positions_.size());
  next_.push_back(slot.head);
  slot.head = index;
  positions_.emplace_back(x, y);
}

bool ImageGrid::hit(double x, double y, double radius) const {
  // Returning early here also keeps `slot_of` from masking with an empty table.
  if (positions_.empty()) return false;
  const Key k = key(x, y);
  const double r2 = radius * radius;
  // A clear halo bit means no star lies in any of the nine cells around k.
  if (!test_bit(halo_, halo_bit_of(hash(k), slots_.size()))) return false;
  // The 3 x 3 scan is exact only for radii up to kCell. The search uses 2.5 and 3.75.
  for (std::int64_t dx = -1; dx <= 1; ++dx) {
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
      // Wrapping at the extremes of the key range only probes a cell that cannot be near.
      const Key cell = shifted(k, dx, dy);
      const std::uint64_t h = hash(cell);
      if (!test_bit(bits_, bit_of(h, slots_.size()))) continue;
      for (std::uint32_t i = slots_[slot_of(cell, h)].head; i != kNone; i = next_[i]) {
        const double ex = positions_[i].first - x, ey = positions_[i].second - y;
        if (ex * ex + ey * ey <= r2) return true;
      }
    }
  }
  return false;
}

RankRobustTables RankRobustTables::build(std::span<const detect::DetectedStar> stars,
                                         std::uint32_t width, std::uint32_t height) {
  RankRobustTables t;
  for (const detect::DetectedStar& s : stars) t.grid.add(s.x, s.y);
  // The grid above takes every star, while points and pairs use only the first n.
  const std::size_t n = std::min(stars.size(), kMaxTableStars);
  t.points.assign(t.grid.positions().begin(),
                  t.grid.positions().begin() + static_cast<std::ptrdiff_t>(n));
  const double diag = std::hypot(static_cast<double>(width), static_cast<double>(height));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const double d = std::hypot(t.points[i].first - t.points[j].first,
                                  t.points[i].second - t.points[j].second);
      // Pairs must be longer than 8 pixels and no longer than the diagonal. A 6 x 8 image, with a
      // diagonal of 10, keeps a pair of length 10 but drops one of 8.
      if (d > 8.0 && d <= diag)
        t.pairs.push_back(
            {static_cast<float>(d), static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)});
    }
  }
  // Sorting by length lets the search bound each quad's window by binary search under the same
  // order.
  std::stable_sort(t.pairs.begin(), t.pairs.end(), [](const StarPair& a, const StarPair& b) {
    return quorb_base::total_less(a.length, b.length);
  });
  return t;
}

std::expected<Solution, Error> solve_rank_robust(std::span<const detect::DetectedStar> stars,
                                                 const catalog::StarCatalog& catalog,
                                                 const SolveHint& hint, std::uint32_t width,
                                                 std::uint32_t height,
                                                 const RankRobustTables& tables,
                                                 double prior_trials) {
  if (stars.size() < kMinStars)
    return std::unexpected(Error::solve("only " + std::to_string(stars.size()) +
                                        " stars; rank-robust matching needs at least " +
                                        std::to_string(kMinStars)));
  const double scale_deg = hint.scale_deg();
  // The cone radius is half the image diagonal in degrees at the largest allowed scale, plus the
  // hint radius.
  const double r = std::hypot(static_cast<double>(width), static_cast<double>(height)) * 0.5 *
                       scale_deg * (1.0 + hint.scale_tolerance) +
                   hint.radius_deg;
  const std::vector<catalog::CatalogStar> cone = catalog.cone_search(hint.ra, hint.dec, r, 400);
  if (cone.size() < 8)
    return std::unexpected(Error::solve("only " + std::to_string(cone.size()) +
                                        " catalog stars within " + quorb_base::format_fixed(r, 2) +
                                        "° of the hint"));
  const wcs::Wcs plane_wcs = tangent_plane_wcs(hint.ra, hint.dec);
  const std::vector<PlaneStar> plane = project(cone, plane_wcs);
  // The catalog grid cell is four pixels expressed in degrees.
  const CatGrid grid = CatGrid::build(plane, 4.0 * scale_deg);

  const std::size_t m = std::min(plane.size(), kQuadStars);
  const std::vector<Quad> quads = make_quads(plane, m);
  // Each probe costs 1, and a probe that passes the inner-star test costs m more.
  std::uint64_t budget = kProbeBudget;
  std::uint64_t probes = 0;
  const double w = width, h = height;
  // The margin is in pixels; a verified star must lie within it of an image star.
  const double margin = 3.75;

  for (const Quad& quad : quads) {
    static constexpr std::array<std::pair<int, int>, 6> kSides{
        {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};
    // Among the six sides, ties keep the earlier one.
    double longest = 0.0;
    std::pair<int, int> side{0, 1};
    for (const auto& [i, j] : kSides) {
      const double d = std::hypot(quad[j].first - quad[i].first, quad[j].second - quad[i].second);
      if (d > longest) {
        longest = d;
        side = {i, j};
      }
    }
    const Point pa = quad[side.first], pb = quad[side.second];
    std::array<Point, 2> inner{};
    for (int k = 0, n = 0; k < 4; ++k)
      if (k != side.first && k != side.second) inner[n++] = quad[k];
    const double dd = longest;
    // lo and hi bound the longest side's length in pixels, from degrees through arcseconds at the
    // extreme scales, padded by 2.5 pixels. For example, 0.01° at 1 arcsec/px with 0.2 tolerance
    // gives 36/1.2-2.5 = 27.5 and 36/0.8+2.5 = 47.5. lo never drops below 8, the table's shortest
    // pair.
    const auto lo = static_cast<float>(
        std::max(8.0, dd * 3600.0 / ((1.0 + hint.scale_tolerance) * hint.scale_arcsec_px) - 2.5));
    const auto hi = static_cast<float>(
        dd * 3600.0 / ((1.0 - std::min(hint.scale_tolerance, 0.9)) * hint.scale_arcsec_px) + 2.5);
    // Clamping lo to 8 can lift it above hi for very short sides.
    if (lo > hi) continue;
    const auto first = std::lower_bound(
        tables.pairs.begin(), tables.pairs.end(), lo,
        [](const StarPair& p, float v) { return quorb_base::total_less(p.length, v); });
    const auto last = std::upper_bound(
        first, tables.pairs.end(), hi,
        [](float v, const StarPair& p) { return quorb_base::total_less(v, p.length); });

    // Each pair in the window gives four probes: two orientations times two handednesses.
    for (auto it = first; it != last; ++it) {
      for (int orientation = 0; orientation < 2; ++orientation) {
        const Point u = orientation == 0 ? tables.points[it->first] : tables.points[it->second];
        const Point v = orientation == 0 ? tables.points[it->second] : tables.points[it->first];
        for (int mirrored = 0; mirrored < 2; ++mirrored) {
          // The budget is checked before the probe is counted, so the error fires once fewer than
          // 2 units remain.
          if (budget < 2)
            return std::unexpected(Error::solve("rank-robust search exhausted its " +
                                                std::to_string(kProbeBudget) + "-probe budget"));
          budget -= 1;
          ++probes;
          const double sign = mirrored ? -1.0 : 1.0;
          const double dx = pb.first - pa.first;
          // The mirrored case flips y, and sign repeats that flip for every mapped point.
          const double dy = mirrored ? pa.second - pb.second : pb.second - pa.second;
          const double o = dx * dx + dy * dy;
          // A longest side below 1e-12 cannot define a transform.
          if (o < 1e-24) continue;
          const double ddx = v.first - u.first, ddy = v.second - u.second;
          // p and q are the scaled rotation (v-u)/(pb-pa) taken as a complex division. Together
          // with tx and ty, the map sends pa to u and pb to v.
          const double p = (dx * ddx + dy * ddy) / o;
          const double q = (dx * ddy - dy * ddx) / o;
          const double ay = sign * pa.second;
          const double tx = u.first - (p * pa.first - q * ay);
          const double ty = u.second - (q * pa.first + p * ay);
          auto map = [&](const Point& s) {
            const double sy = sign * s.second;
            return Point{p * s.first - q * sy + tx, q * s.first + p * sy + ty};
          };
          const Point i0 = map(inner[0]), i1 = map(inner[1]);
          // Both inner quad stars must land within 2.5 pixels of an image star before the costlier
          // check below.
          if (!tables.grid.hit(i0.first, i0.second, 2.5) ||
              !tables.grid.hit(i1.first, i1.second, 2.5))
            continue;
          // The charge is capped at what remains, so the budget cannot wrap.
          budget -= std::min<std::uint64_t>(budget, m);
          std::size_t inside = 0, hits = 0;
          for (std::size_t k = 0; k < m; ++k) {
            const Point s = map({plane[k].x, plane[k].y});
            if (s.first >= -margin && s.first < w + margin && s.second >= -margin &&
                s.second < h + margin) {
              ++inside;
              if (tables.grid.hit(s.first, s.second, margin)) ++hits;
            }
          }
          // Two thirds of the catalog stars landing inside the image are required, held between 4
          // and 10. With 30 inside the need is 10, and with 5 inside it is 4.
          const std::size_t need = std::clamp<std::size_t>(2 * inside / 3, 4, 10);
          if (hits < need) continue;
          // The pixel-to-plane affine is recovered by inverting the map at three plane points.
          // Each solve3 call fits one plane coordinate as a*x+b*y+c over the mapped pixels.
          const Point s0 = map({0.0, 0.0}), s1 = map({0.01, 0.0}), s2 = map({0.0, 0.01});
          const std::array<std::array<double, 3>, 3> mat{
              {{s0.first, s0.second, 1.0}, {s1.first, s1.second, 1.0}, {s2.first, s2.second, 1.0}}};
          auto abc = solve3(mat, {0.0, 0.01, 0.0});
          auto def = solve3(mat, {0.0, 0.0, 0.01});
          if (!abc || !def) continue;
          const Affine affine{(*abc)[0], (*abc)[1], (*abc)[2], (*def)[0], (*def)[1], (*def)[2]};
          auto refined = refine_to_solution(affine, stars, plane, 4.0 * scale_deg, grid, plane_wcs,
                                            hint.sip_order, width, height);
          // A refined solution is accepted only with at least 12 matches, an RMS under two pixels'
          // worth of arcseconds, and a chance test that counts every probe so far times
          // prior_trials.
          if (refined && refined->matched_stars >= 12 &&
              refined->rms_arcsec < 2.0 * hint.scale_arcsec_px &&
              beyond_chance(
                  log_chance_match(*refined, stars, plane, 4.0 * scale_deg, width, height),
                  prior_trials * static_cast<double>(probes)))
            return refined;
        }
      }
    }
  }
  // Every quad has been tried within budget.
  return std::unexpected(Error::solve("rank-robust search found no verified transform"));
}

}  // namespace quorb::solve
