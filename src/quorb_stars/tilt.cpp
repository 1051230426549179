// The 3 x 3 grid and triangle tilt analyses.
#include "quorb_stars/tilt.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "quorb_base/angles.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_stars::tilt {
namespace {

using quorb_base::kRadToDeg;

// fmod into [0, 360) as the analyses define it: negatives raised by 360, zeros made positive.
double wrap_degrees(double v) {
  // fmod keeps the sign of v, so -30 becomes -30 and is raised to 330; 720.5 becomes 0.5.
  double t = std::fmod(v, 360.0);
  if (t < 0.0) t += 360.0;
  // -0.0 also compares equal to 0.0, so this stores +0.0 and no negative zero is returned.
  if (t == 0.0) t = 0.0;
  return t;
}

// Column c spans [c·w/3, (c+1)·w/3), half-open, so a star on a shared edge lands in exactly one
// cell. With w = 300, 100.0 goes to column 1 and 99.999 to column 0.
CellStats cell_stats(std::span<const StarSample> stars, std::size_t row, std::size_t col, double w,
                     double h) {
  const double c = static_cast<double>(col), r = static_cast<double>(row);
  const double x_lo = (c * w) / 3.0, x_hi = ((c + 1.0) * w) / 3.0;
  const double y_lo = (r * h) / 3.0, y_hi = ((r + 1.0) * h) / 3.0;
  CellStats cell;
  cell.row = row;
  cell.col = col;
  std::vector<double> hfr, ecc;
  double s = 0.0, cs = 0.0, e = 0.0;
  for (const StarSample& st : stars) {
    // The negated conjunction also rejects NaN positions, which fall in no cell.
    if (!(st.x >= x_lo && st.x < x_hi && st.y >= y_lo && st.y < y_hi)) continue;
    ++cell.star_count;
    hfr.push_back(st.hfr);
    ecc.push_back(st.eccentricity);
    // Directions are averaged on doubled angles, so theta and theta + pi count as the same axis.
    // Only stars with a theta and positive eccentricity contribute, each weighted by its
    // eccentricity.
    if (st.theta && st.eccentricity > 0.0) {
      s += st.eccentricity * std::sin(2.0 * *st.theta);
      cs += st.eccentricity * std::cos(2.0 * *st.theta);
      e += st.eccentricity;
    }
  }
  const double resultant = std::hypot(s, cs);
  // No mean direction when the weighted vectors cancel; for example, 0 and pi/2 double to opposite
  // directions.
  if (e > 0.0 && resultant > 1e-9) {
    double theta = std::atan2(s, cs) * 0.5;
    // Halving the atan2 result gives (-pi/2, pi/2]; negative values are lifted by pi, so results
    // lie in [0, pi).
    if (theta < 0.0) theta += std::numbers::pi;
    cell.mean_theta = theta;
    // Coherence is 1 for aligned stars; two equal weights at 0.3 and 0.5 give cos(0.2).
    cell.theta_coherence = resultant / e;
  }
  cell.median_hfr = quorb_stats::median_f64(hfr);
  cell.median_eccentricity = quorb_stats::median_f64(ecc);
  return cell;
}

}  // namespace

GridAnalysis analyze_grid(std::span<const StarSample> stars, std::size_t width,
                          std::size_t height) {
  GridAnalysis g;
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) g.cells[r * 3 + c] = cell_stats(stars, r, c, w, h);
  }
  TiltSummary& s = g.summary;
  // Cell 4 is the centre. Cells 0, 2, 6 and 8 map to the corners in kCornerNames order.
  s.center_hfr = g.cells[4].median_hfr;
  constexpr std::size_t kCornerCells[4] = {0, 2, 6, 8};
  for (std::size_t i = 0; i < 4; ++i) s.corners[i] = g.cells[kCornerCells[i]].median_hfr;
  std::vector<double> cell_medians;
  for (const CellStats& c : g.cells) {
    if (c.median_hfr) cell_medians.push_back(*c.median_hfr);
  }
  // mean_hfr is the median of the non-empty cell medians.
  s.mean_hfr = quorb_stats::median_f64(cell_medians);
  const bool corners_full =
      std::all_of(s.corners.begin(), s.corners.end(), [](const auto& v) { return v.has_value(); });
  if (corners_full && s.mean_hfr && *s.mean_hfr > 0.0) {
    std::array<std::size_t, 4> order = {0, 1, 2, 3};
    // A stable sort keeps the lower corner index first among equal HFRs, so ties favour the lower
    // index as best.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return quorb_base::total_less(*s.corners[a], *s.corners[b]);
    });
    s.best_corner = order.front();
    s.worst_corner = order.back();
    // Corners 2, 3, 2 and 2.5 with mean_hfr 2.5 give (3 - 2) / 2.5 · 100 = 40.
    s.tilt_percent = (*s.corners[order.back()] - *s.corners[order.front()]) / *s.mean_hfr * 100.0;
  }
  if (corners_full && s.center_hfr && *s.center_hfr > 0.0) {
    const double sum = *s.corners[0] + *s.corners[1] + *s.corners[2] + *s.corners[3];
    // Those corners with a centre of 2 give (9.5 / 4 / 2 - 1) · 100 = 18.75.
    s.curvature_percent = (sum * 0.25 / *s.center_hfr - 1.0) * 100.0;
  }
  return g;
}

std::expected<TriangleTiltSummary, Error> analyze_triangle(std::span<const StarSample> stars,
                                                           std::size_t width, std::size_t height,
                                                           double angle_degrees) {
  if (!std::isfinite(angle_degrees))
    return std::unexpected(Error(Error::Kind::kTriangleAngleNotFinite));
  TriangleTiltSummary t;
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  t.angle_degrees = wrap_degrees(angle_degrees);
  // For a 1000 x 1000 frame, the inner radius is about 176.78 and the outer radius is 500.
  t.inner_radius_pixels = 0.25 * std::hypot(w * 0.5, h * 0.5);
  t.outer_radius_pixels = 0.5 * static_cast<double>(std::min(width, height));
  // When the inner radius reaches the outer one, there is no ring and only centre stars are
  // counted.
  const bool annulus = t.outer_radius_pixels > t.inner_radius_pixels;
  std::vector<double> centre, ring;
  std::array<std::vector<double>, 3> sectors;
  for (const StarSample& s : stars) {
    if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.hfr) || !(s.hfr > 0.0))
      continue;
    if (!(s.x >= 0.0 && s.x < w && s.y >= 0.0 && s.y < h)) continue;
    const double dx = s.x - w * 0.5, dy = s.y - h * 0.5;
    const double r = std::hypot(dx, dy);
    if (r < t.inner_radius_pixels) {
      centre.push_back(s.hfr);
      continue;
    }
    if (!annulus || r > t.outer_radius_pixels) continue;
    // The angle is measured from straight up (smaller y) towards +x: up gives 0, right 90 and down
    // 180.
    const double a = wrap_degrees(std::atan2(dx, -dy) * kRadToDeg);
    double d = std::fmod(a - t.angle_degrees, 360.0);
    if (d < 0.0) d += 360.0;
    // Shifting by 60 centres each 120-degree sector on its axis, with half-open edges. At angle 0,
    // a star at 90 degrees has rel 150 and falls in index 1 (sector 2).
    double rel = std::fmod(d + 60.0, 360.0);
    if (rel < 0.0) rel += 360.0;
    const auto i = std::min<std::size_t>(static_cast<std::size_t>(std::floor(rel / 120.0)), 2);
    ring.push_back(s.hfr);
    sectors[i].push_back(s.hfr);
  }
  t.center.star_count = centre.size();
  t.center.median_hfr = quorb_stats::median_f64(centre);
  bool enough = true;
  for (std::size_t k = 0; k < 3; ++k) {
    TriangleTiltSector& sec = t.sectors[k];
    sec.sector = static_cast<std::uint8_t>(k + 1);
    sec.axis_angle_degrees = wrap_degrees(t.angle_degrees + 120.0 * static_cast<double>(k));
    sec.star_count = sectors[k].size();
    enough = enough && sec.star_count >= t.minimum_stars_per_region;
    sec.median_hfr = quorb_stats::median_f64(sectors[k]);
  }
  t.overall_median_hfr = quorb_stats::median_f64(ring);
  t.ready = annulus && enough && t.overall_median_hfr && *t.overall_median_hfr > 0.0;
  if (t.ready) {
    const double m1 = *t.sectors[0].median_hfr, m2 = *t.sectors[1].median_hfr,
                 m3 = *t.sectors[2].median_hfr;
    // Ties go to the lower sector: 3 wins only if strictly below both others, and 2 only if
    // strictly below 1. All-equal medians give 1 as both best and worst.
    const std::uint8_t best = m3 < std::min(m1, m2) ? 3 : (m2 < m1 ? 2 : 1);
    const std::uint8_t worst = m3 > std::max(m1, m2) ? 3 : (m2 > m1 ? 2 : 1);
    t.best_sector = best;
    t.worst_sector = worst;
    // Sector medians 2, 2 and 3 with an overall median of 2 give 50 percent.
    t.tilt_percent = (*t.sectors[worst - 1].median_hfr - *t.sectors[best - 1].median_hfr) /
                     *t.overall_median_hfr * 100.0;
  }
  return t;
}

}  // namespace quorb_stars::tilt
