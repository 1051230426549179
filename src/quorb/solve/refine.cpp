// Three matching and refitting rounds, the linear solution about the field centre, and the SIP
// stage with its checks and model comparison.
#include "quorb/solve/refine.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "quorb_base/angles.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb::solve {
namespace {

using quorb_base::kDegToRad;
using quorb_base::kRadToDeg;

// x^n by binary exponentiation; a negative power is the reciprocal of the positive one.
double powi(double x, int n) noexcept {
  // Square-and-multiply: n = 5 (binary 101) gives r = x, then x^2, then x^4, and r = x * x^4. n =
  // 0 returns 1.
  const bool negative = n < 0;
  unsigned k = negative ? static_cast<unsigned>(-n) : static_cast<unsigned>(n);
  double r = 1.0;
  while (true) {
    if (k & 1u) r *= x;
    k /= 2;
    if (k == 0) break;
    x *= x;
  }
  return negative ? 1.0 / r : r;
}

// An image pixel position and its catalog star's standard coordinates on the centre plane.
struct FitPoint {
  double x, y, xi, eta;
};

// A FitPoint plus the catalog star's ra and dec, which the arcsecond residuals need.
struct SkyPair {
  double x, y, xi, eta, ra, dec;
};

using PointPairs = std::vector<std::pair<std::pair<double, double>, std::pair<double, double>>>;

// Fits the affine map from pixel positions to centre-plane standard coordinates.
std::optional<Affine> fit_points(const std::vector<FitPoint>& points) {
  PointPairs pairs;
  pairs.reserve(points.size());
  for (const FitPoint& p : points) pairs.push_back({{p.x, p.y}, {p.xi, p.eta}});
  return Affine::fit(pairs);
}

// A missing term returns terms.size(), which entry then reads as 0.
std::size_t term_index(const std::vector<wcs::Term>& terms, unsigned p, unsigned q) {
  for (std::size_t i = 0; i < terms.size(); ++i)
    if (terms[i].first == p && terms[i].second == q) return i;
  return terms.size();
}

// Out-of-range indices read as 0, so an absent term contributes nothing.
double entry(const std::vector<double>& c, std::size_t i) {
  return i < c.size() ? c[i] : 0.0;
}

// The first-pass state of the SIP stage and the values a pass reads.
struct SipContext {
  std::span<const detect::DetectedStar> stars;
  // These are references to refine_to_solution's arguments and locals, so a context must not
  // outlive that call.
  const std::vector<PlaneStar>& plane_stars;
  const wcs::Wcs& centre_plane;
  const wcs::Wcs& linear;
  std::uint8_t sip_order;
  std::uint32_t width, height;
};

// The accepted solution together with the matched points that the next pass fits.
struct Accepted {
  Solution solution;
  std::vector<FitPoint> points;
};

// The candidate of steps 1 to 13, none when a test fails.
std::optional<wcs::Wcs> fit_sip(const SipContext& ctx, const wcs::Wcs& current,
                                const std::vector<FitPoint>& points, std::uint8_t& order_out) {
  // The order is capped at 5 and lowered until there are at least three points per coefficient of
  // the full polynomial. For example, 25 points with order 4 asked need 45, then 30 at order 3,
  // then 18 at order 2, which passes; below order 3 a shortfall gives none.
  unsigned n = std::min<unsigned>(ctx.sip_order, 5);
  while (points.size() < 3 * ((n + 1) * (n + 2) / 2)) {
    if (n < 3) return std::nullopt;
    --n;
  }
  const auto order = static_cast<std::uint8_t>(n);
  const double cd11 = current.cd[0][0], cd12 = current.cd[0][1];
  const double cd21 = current.cd[1][0], cd22 = current.cd[1][1];
  const double det = cd11 * cd22 - cd12 * cd21;
  if (std::fabs(det) < 1e-18) return std::nullopt;
  const double w = ctx.width, h = ctx.height;
  const double diag = std::max(std::hypot(w, h), 1.0);
  // Pixel offsets are divided by the diagonal so their powers stay near 1 and the normal matrix
  // stays well conditioned; rescale_coefficients undoes this scaling.
  const double s = 1.0 / diag;

  const std::vector<wcs::Term> full = wcs::Sip::inverse_terms(order);
  std::vector<std::vector<double>> rows;
  std::vector<double> tx, ty;
  rows.reserve(points.size());
  for (const FitPoint& fp : points) {
    // Scaled offsets from the current reference pixel; each row holds u^p v^q for every term.
    const double u = (fp.x - current.crpix[0]) * s;
    const double v = (fp.y - current.crpix[1]) * s;
    std::vector<double> row;
    row.reserve(full.size());
    for (const auto& [p, q] : full) row.push_back(powi(u, p) * powi(v, q));
    rows.push_back(std::move(row));
    // The standard coordinates are taken back through the inverse of CD to intermediate pixel
    // offsets, then scaled by s, so a distortion-free field fits the identity.
    tx.push_back((cd22 * fp.xi - cd12 * fp.eta) / det * s);
    ty.push_back((cd11 * fp.eta - cd21 * fp.xi) / det * s);
  }
  // Each axis is a separate least-squares fit over the same rows.
  auto cx_raw = solve_least_squares(rows, tx);
  if (!cx_raw) return std::nullopt;
  auto cx = rescale_coefficients(*cx_raw, full, s);
  if (!cx) return std::nullopt;
  auto cy_raw = solve_least_squares(rows, ty);
  if (!cy_raw) return std::nullopt;
  auto cy = rescale_coefficients(*cy_raw, full, s);
  if (!cy) return std::nullopt;

  const std::size_t i00 = term_index(full, 0, 0), i10 = term_index(full, 1, 0),
                    i01 = term_index(full, 0, 1);
  const double c00x = entry(*cx, i00), c10x = entry(*cx, i10), c01x = entry(*cx, i01);
  const double c00y = entry(*cy, i00), c10y = entry(*cy, i10), c01y = entry(*cy, i01);
  const double det_l = c10x * c01y - c10y * c01x;
  // The targets come from the current CD, so a sound fit keeps its linear part within 5% of the
  // identity; a larger change rejects the candidate.
  if (std::fabs(det_l) < 1e-12 || std::fabs(c10x - 1.0) > 0.05 || std::fabs(c10y) > 0.05 ||
      std::fabs(c01x) > 0.05 || std::fabs(c01y - 1.0) > 0.05)
    return std::nullopt;
  // The offset solves L * off = constant term, with L the fitted 2 x 2 linear part, so moving
  // crpix by -off removes the constant. A shift over 32 pixels rejects the candidate.
  const double off_x = (c01y * c00x - c01x * c00y) / det_l;
  const double off_y = (-c10y * c00x + c10x * c00y) / det_l;
  if (std::hypot(off_x, off_y) > 32.0) return std::nullopt;

  wcs::Sip sip;
  sip.order = order;
  for (const auto& [p, q] : wcs::Sip::forward_terms(order)) {
    const std::size_t i = term_index(full, p, q);
    const double fx = entry(*cx, i), fy = entry(*cy, i);
    // The forward coefficients are multiplied by the inverse of L, and L is folded into the new CD
    // (CD times L), so the SIP polynomials carry only the remainder.
    sip.a.push_back((c01y * fx - c01x * fy) / det_l);
    sip.b.push_back((c10x * fy - c10y * fx) / det_l);
  }
  wcs::Wcs cand;
  cand.crval = current.crval;
  cand.crpix = {current.crpix[0] - off_x, current.crpix[1] - off_y};
  cand.cd = {{{cd11 * c10x + cd12 * c10y, cd11 * c01x + cd12 * c01y},
              {cd21 * c10x + cd22 * c10y, cd21 * c01x + cd22 * c01y}}};

  // The distortion at each field corner must be finite and within 2% of the diagonal; for example,
  // 100 px for a 4000 x 3000 field.
  const std::array<std::pair<double, double>, 4> corners{
      {{0.0, 0.0}, {w - 1.0, 0.0}, {w - 1.0, h - 1.0}, {0.0, h - 1.0}}};
  for (const auto& [cx0, cy0] : corners) {
    const auto [du, dv] = sip.forward(cx0 - cand.crpix[0], cy0 - cand.crpix[1]);
    if (!std::isfinite(du) || !std::isfinite(dv) || std::fabs(du) > 0.02 * diag ||
        std::fabs(dv) > 0.02 * diag)
      return std::nullopt;
  }

  // The inverse polynomial is fitted on a 12 x 12 grid of samples spanning the field. Each
  // sample's distorted position (big_u, big_v) is the input, and the step back to (u, v) is the
  // target.
  const std::vector<wcs::Term> inverse = wcs::Sip::inverse_terms(order);
  std::vector<std::vector<double>> inv_rows;
  std::vector<double> tu, tv;
  auto sample = [&](int i, int j) {
    const double u = j * (w - 1.0) / 11.0 - cand.crpix[0];
    const double v = i * (h - 1.0) / 11.0 - cand.crpix[1];
    return std::pair{u, v};
  };
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 12; ++j) {
      const auto [u, v] = sample(i, j);
      const auto [du, dv] = sip.forward(u, v);
      const double big_u = u + du, big_v = v + dv;
      std::vector<double> row;
      row.reserve(inverse.size());
      for (const auto& [p, q] : inverse) row.push_back(powi(big_u * s, p) * powi(big_v * s, q));
      inv_rows.push_back(std::move(row));
      tu.push_back((u - big_u) * s);
      tv.push_back((v - big_v) * s);
    }
  }
  // The inverse fit uses the same scaling and rescaling as the forward fit.
  auto ap_raw = solve_least_squares(inv_rows, tu);
  if (!ap_raw) return std::nullopt;
  auto ap = rescale_coefficients(*ap_raw, inverse, s);
  if (!ap) return std::nullopt;
  auto bp_raw = solve_least_squares(inv_rows, tv);
  if (!bp_raw) return std::nullopt;
  auto bp = rescale_coefficients(*bp_raw, inverse, s);
  if (!bp) return std::nullopt;
  sip.ap = std::move(*ap);
  sip.bp = std::move(*bp);

  // The forward-then-inverse round trip must return within 0.1 px at all 144 samples.
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 12; ++j) {
      const auto [u, v] = sample(i, j);
      const auto [du, dv] = sip.forward(u, v);
      const double big_u = u + du, big_v = v + dv;
      const auto [d_u, d_v] = sip.inverse(big_u, big_v);
      // A NaN miss fails the test as well.
      if (!(std::hypot(big_u + d_u - u, big_v + d_v - v) <= 0.1)) return std::nullopt;
    }
  }
  cand.sip = std::move(sip);
  // Reports the order actually used, which can be below the one asked.
  order_out = order;
  return cand;
}

// Projects each catalog star through the candidate, keeps those within an 8 px margin of the
// field, and takes its nearest image star by a full scan. It then keeps matches within 4 px and
// assigns them one to one, nearest first.
std::vector<SkyPair> match_sky_pairs(const SipContext& ctx, const wcs::Wcs& cand) {
  struct Record {
    double distance;
    std::uint32_t image;
    std::uint32_t plane;
  };
  const double w = ctx.width, h = ctx.height;
  std::vector<Record> records;
  for (std::size_t k = 0; k < ctx.plane_stars.size(); ++k) {
    const catalog::CatalogStar& cs = ctx.plane_stars[k].star;
    auto px = cand.world_to_pixel(cs.ra, cs.dec);
    if (!px) continue;
    const auto [x, y] = *px;
    if (x > w + 8.0 || y > h + 8.0 || x < -8.0 || y < -8.0) continue;
    std::optional<std::pair<double, std::uint32_t>> best;
    for (std::size_t i = 0; i < ctx.stars.size(); ++i) {
      const double d = std::hypot(ctx.stars[i].x - x, ctx.stars[i].y - y);
      // total_less gives NaN distances a fixed order; among equal distances the lowest image index
      // stays.
      if (!best || quorb_base::total_less(d, best->first))
        best = {d, static_cast<std::uint32_t>(i)};
    }
    if (best && best->first <= 4.0)
      records.push_back({best->first, best->second, static_cast<std::uint32_t>(k)});
  }
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return quorb_base::total_less(a.distance, b.distance);
  });
  std::vector<bool> image_taken(ctx.stars.size(), false);
  std::vector<bool> plane_taken(ctx.plane_stars.size(), false);
  std::vector<SkyPair> out;
  for (const Record& r : records) {
    if (image_taken[r.image] || plane_taken[r.plane]) continue;
    const catalog::CatalogStar& cs = ctx.plane_stars[r.plane].star;
    auto std_coords = ctx.centre_plane.world_to_pixel(cs.ra, cs.dec);
    // A star with no projection onto the centre plane is skipped without claiming its image star,
    // which a later record can still take.
    if (!std_coords) continue;
    image_taken[r.image] = true;
    plane_taken[r.plane] = true;
    out.push_back({ctx.stars[r.image].x, ctx.stars[r.image].y, std_coords->first,
                   std_coords->second, cs.ra, cs.dec});
  }
  return out;
}

// Sum of squared sky separations, in arcsec^2, between each pixel's mapped position and its
// catalog star.
double squared_residuals(const wcs::Wcs& w, const std::vector<SkyPair>& pairs) {
  double sum = 0.0;
  for (const SkyPair& p : pairs) {
    const auto [ra, dec] = w.pixel_to_world(p.x, p.y);
    const double sep = separation_arcsec(ra, dec, p.ra, p.dec);
    sum += sep * sep;
  }
  return sum;
}

// One pass of the SIP stage; none when it stops.
std::optional<Accepted> sip_pass(const SipContext& ctx, const Solution& current,
                                 const std::vector<FitPoint>& points) {
  std::uint8_t n = 0;
  auto cand = fit_sip(ctx, current.wcs, points, n);
  if (!cand) return std::nullopt;
  std::vector<SkyPair> pairs = match_sky_pairs(ctx, *cand);
  const std::size_t count = pairs.size();
  // The candidate must keep at least 6 matches and no fewer than the points it was fitted on.
  if (count < 6 || count < points.size()) return std::nullopt;
  const double t = static_cast<double>((n + 1) * (n + 2));
  const double s_sip = squared_residuals(*cand, pairs);
  const double s_lin = squared_residuals(ctx.linear, pairs);
  // Each model's squared residual is divided by its degrees of freedom: two coordinates per pair,
  // less t terms for SIP and 6 for linear. fit_sip required at least 1.5 t points, and count is no
  // smaller, so 2 * count - t is positive; for example, count 40 at order 3 gives 60 against 74.
  const double r_sip = s_sip / (2.0 * static_cast<double>(count) - t);
  const double r_lin = s_lin / (2.0 * static_cast<double>(count) - 6.0);
  // SIP must strictly beat the linear solution per degree of freedom, on the same pairs.
  if (!std::isfinite(r_sip) || r_sip >= r_lin) return std::nullopt;
  Accepted acc;
  // The reported RMS is the root mean square of the separations, in arcsec.
  acc.solution = Solution{std::move(*cand), count, std::sqrt(s_sip / static_cast<double>(count))};
  acc.points.reserve(count);
  for (const SkyPair& p : pairs) acc.points.push_back({p.x, p.y, p.xi, p.eta});
  return acc;
}

}  // namespace

// Takes atan2 of the cross-product and dot-product terms (the Vincenty form), which stays accurate
// for both tiny and near-antipodal separations.
double separation_arcsec(double ra1, double dec1, double ra2, double dec2) noexcept {
  const double d_ra = ra2 * kDegToRad - ra1 * kDegToRad;
  const double d1 = dec1 * kDegToRad, d2 = dec2 * kDegToRad;
  const double t1 = std::cos(d2) * std::sin(d_ra);
  const double t2 = std::cos(d1) * std::sin(d2) - std::sin(d1) * std::cos(d2) * std::cos(d_ra);
  const double y = std::sqrt(t1 * t1 + t2 * t2);
  const double x = std::sin(d1) * std::sin(d2) + std::cos(d1) * std::cos(d2) * std::cos(d_ra);
  return std::atan2(y, x) * kRadToDeg * 3600.0;
}

// Forms the normal equations A^T A x = A^T b, then uses Gaussian elimination with partial pivoting
// and back substitution.
std::optional<std::vector<double>> solve_least_squares(const std::vector<std::vector<double>>& rows,
                                                       const std::vector<double>& targets) {
  if (rows.empty()) return std::nullopt;
  // The column count comes from the first row; every row is read with that many entries.
  const std::size_t u = rows.front().size();
  std::vector<std::vector<double>> m(u, std::vector<double>(u + 1, 0.0));
  const std::size_t obs = std::min(rows.size(), targets.size());
  for (std::size_t k = 0; k < obs; ++k) {
    const std::vector<double>& row = rows[k];
    for (std::size_t c = 0; c < u; ++c) {
      for (std::size_t e = 0; e < u; ++e) m[c][e] += row[c] * row[e];
      m[c][u] += row[c] * targets[k];
    }
  }
  for (std::size_t col = 0; col < u; ++col) {
    std::size_t p = col;
    double best = std::fabs(m[col][col]);
    for (std::size_t r = col + 1; r < u; ++r) {
      if (std::fabs(m[r][col]) >= best) {
        best = std::fabs(m[r][col]);
        p = r;
      }
    }
    // An absolute pivot threshold of 1e-12 marks the system singular.
    if (best < 1e-12) return std::nullopt;
    std::swap(m[col], m[p]);
    for (std::size_t r = col + 1; r < u; ++r) {
      const double factor = m[r][col] / m[col][col];
      for (std::size_t c = col; c <= u; ++c) m[r][c] -= factor * m[col][c];
    }
  }
  std::vector<double> x(u, 0.0);
  for (std::size_t i = u; i-- > 0;) {
    double acc = m[i][u];
    for (std::size_t c = i + 1; c < u; ++c) acc -= m[i][c] * x[c];
    x[i] = acc / m[i][i];
  }
  // A non-finite unknown rejects the whole fit.
  for (double v : x)
    if (!std::isfinite(v)) return std::nullopt;
  return x;
}

std::optional<std::vector<double>> rescale_coefficients(const std::vector<double>& coefficients,
                                                        const std::vector<wcs::Term>& terms,
                                                        double s) {
  const std::size_t n = std::min(coefficients.size(), terms.size());
  std::vector<double> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A fit in scaled units has t s = sum c' (u s)^p (v s)^q, so c = c' s^(p+q-1). For example,
    // with s = 1/5000 a constant is multiplied by 5000 and a quadratic coefficient is divided by
    // 5000.
    const double v = coefficients[i] * powi(s, terms[i].first + terms[i].second - 1);
    if (!std::isfinite(v)) return std::nullopt;
    out.push_back(v);
  }
  return out;
}

std::expected<Solution, Error> refine_to_solution(const Affine& affine,
                                                  std::span<const detect::DetectedStar> stars,
                                                  const std::vector<PlaneStar>& plane_stars,
                                                  double radius, const CatGrid& grid,
                                                  const wcs::Wcs& plane_wcs, std::uint8_t sip_order,
                                                  std::uint32_t width, std::uint32_t height) {
  std::vector<std::pair<double, double>> image;
  image.reserve(stars.size());
  for (const detect::DetectedStar& s : stars) image.emplace_back(s.x, s.y);

  Affine a = affine;
  std::vector<MatchedPair> matches;
  // Each of the three rounds matches with the latest affine map and then refits on those matches;
  // fewer than 6 matches fails the refinement.
  for (int iteration = 0; iteration < 3; ++iteration) {
    matches = match_pairs(a, image, plane_stars, grid, radius);
    if (matches.size() < 6)
      return std::unexpected(
          Error::solve("refinement collapsed to " + std::to_string(matches.size()) + " matches"));
    PointPairs pairs;
    pairs.reserve(matches.size());
    for (const MatchedPair& m : matches)
      pairs.push_back({{m.x, m.y}, {plane_stars[m.plane_index].x, plane_stars[m.plane_index].y}});
    auto fitted = Affine::fit(pairs);
    if (!fitted) return std::unexpected(Error::solve("degenerate least-squares system"));
    a = *fitted;
  }

  // The image centre is mapped to the sky, and a new tangent plane is placed there for the final
  // fit.
  const auto [u, v] = a.apply(width * 0.5, height * 0.5);
  const auto [ra_c, dec_c] = plane_wcs.pixel_to_world(u, v);
  const wcs::Wcs centre_plane = tangent_plane_wcs(ra_c, dec_c);
  std::vector<FitPoint> points;
  points.reserve(matches.size());
  // Matches whose catalog star has no projection onto the centre plane are left out of the points
  // but not out of the RMS below.
  for (const MatchedPair& m : matches) {
    const catalog::CatalogStar& cs = plane_stars[m.plane_index].star;
    if (auto p = centre_plane.world_to_pixel(cs.ra, cs.dec))
      points.push_back({m.x, m.y, p->first, p->second});
  }
  auto fin = fit_points(points);
  if (!fin) return std::unexpected(Error::solve("degenerate final fit"));
  const double det = fin->a * fin->e - fin->b * fin->d;
  if (std::fabs(det) < 1e-30)
    return std::unexpected(Error::solve("solution transform is singular"));
  wcs::Wcs linear;
  linear.crval = {ra_c, dec_c};
  linear.cd = {{{fin->a, fin->b}, {fin->d, fin->e}}};
  // CRPIX is the pixel where the affine map gives (0, 0), solved by Cramer's rule from a x + b y +
  // c = 0 and d x + e y + f = 0.
  linear.crpix = {(fin->b * fin->f - fin->c * fin->e) / det,
                  (fin->c * fin->d - fin->a * fin->f) / det};
  double sum = 0.0;
  for (const MatchedPair& m : matches) {
    const catalog::CatalogStar& cs = plane_stars[m.plane_index].star;
    const auto [ra, dec] = linear.pixel_to_world(m.x, m.y);
    const double sep = separation_arcsec(ra, dec, cs.ra, cs.dec);
    sum += sep * sep;
  }
  Solution solution{linear, matches.size(), std::sqrt(sum / static_cast<double>(matches.size()))};
  // An order below 2 returns the linear solution.
  if (sip_order < 2) return solution;

  const SipContext ctx{stars, plane_stars, centre_plane, linear, sip_order, width, height};
  // At most two SIP passes run, each fitting on the previous accepted matches; the first failure
  // keeps the last accepted solution.
  for (int pass = 0; pass < 2; ++pass) {
    auto accepted = sip_pass(ctx, solution, points);
    if (!accepted) break;
    solution = std::move(accepted->solution);
    points = std::move(accepted->points);
  }
  return solution;
}

}  // namespace quorb::solve
