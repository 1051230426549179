// Distance matching of detected stars against the Gaia and Hipparcos stars of the field.
#include "quorb_parallax/match.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "quorb_base/angles.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb_parallax::field {
namespace {

using quorb_base::kDegToRad;

// Parallax in milliarcseconds to parsecs, kept only when positive and at least five times its
// error; plx 10 with error 0.1 gives 100 pc, while plx 2 with error 1 gives nothing.
std::optional<double> good_parallax_distance(const std::optional<double>& plx,
                                             const std::optional<double>& error) {
  if (plx && error && *plx > 0.0 && *plx >= 5.0 * *error) return 1000.0 / *plx;
  return std::nullopt;
}

// Haversine formula, which stays accurate at the few-arcsecond separations it is used for.
double separation_arcsec(double ra0, double dec0, double ra1, double dec1) {
  const double d0 = dec0 * kDegToRad;
  const double d1 = dec1 * kDegToRad;
  const double s_dec = std::sin((d1 - d0) / 2.0);
  const double s_ra = std::sin((ra1 - ra0) * kDegToRad / 2.0);
  const double h = s_dec * s_dec + std::cos(d1) * std::cos(d0) * s_ra * s_ra;
  return 2.0 * std::asin(std::sqrt(h)) / kDegToRad * 3600.0;
}

}  // namespace

// floor puts -1 in cell -1 and 15.9 in cell 0, so negative coordinates do not share cell 0 with
// positive ones.
std::pair<std::int64_t, std::int64_t> Grid::key(double x, double y) noexcept {
  return {quorb_base::saturating_cast<std::int64_t>(std::floor(x / kCell)),
          quorb_base::saturating_cast<std::int64_t>(std::floor(y / kCell))};
}

// Cells within ceil(radius / 16) of the centre cell cover the whole circle; a radius of 4.8 gives
// 1, a 3×3 block.
std::int64_t Grid::reach(double radius) noexcept {
  return quorb_base::saturating_cast<std::int64_t>(std::ceil(radius / kCell));
}

Grid::Grid(std::span<const std::pair<double, double>> positions) {
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const auto [x, y] = positions[i];
    // Failed projections arrive as NaN and are left out, so they never become candidates.
    if (!std::isfinite(x) || !std::isfinite(y)) continue;
    cells_[key(x, y)].push_back(static_cast<std::uint32_t>(i));
  }
}

Matches match_distances(std::span<const quorb_stars::peak_star_detection::PeakStar> detected,
                        std::span<const GaiaDistance> gaia,
                        std::span<const HipparcosStar> hipparcos, double scale_arcsec_px,
                        const quorb::wcs::Wcs& wcs) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::pair<double, double>> projected;
  projected.reserve(gaia.size());
  for (const GaiaDistance& g : gaia) {
    // Stars the WCS cannot project get NaN, so indices still line up with gaia.
    projected.push_back(wcs.world_to_pixel(g.ra, g.dec).value_or(std::pair{kNaN, kNaN}));
  }
  const Grid grid(projected);
  std::vector<std::optional<std::pair<double, double>>> hip_pixels;
  hip_pixels.reserve(hipparcos.size());
  for (const HipparcosStar& h : hipparcos) hip_pixels.push_back(wcs.world_to_pixel(h.ra, h.dec));
  // Marks Gaia stars already taken, so earlier detected stars get first pick.
  std::vector<std::uint8_t> used(gaia.size(), 0);

  const double quotient = 2.0 / scale_arcsec_px;
  // Base radius in pixels is 2 / scale with a floor of 2: scale 0.5 gives 4, and 1.5 gives 2. The
  // NaN check is needed because std::max(NaN, 2.0) returns NaN.
  const double base = std::isnan(quotient) ? 2.0 : std::max(quotient, 2.0);

  Matches out;
  out.stars.reserve(detected.size());
  for (const auto& star : detected) {
    // Radius of a disc with the detected area; area 50 gives 3.99 (small), and 51 gives 4.03
    // (large).
    const double r = std::sqrt(static_cast<double>(star.area) / std::numbers::pi);
    const double radius = 0.25 * r + base;
    const bool large = r >= 4.0;

    std::optional<std::uint32_t> best;
    double best_key = 0.0;
    grid.near(star.x, star.y, radius, [&](std::uint32_t i) {
      if (used[i] != 0) return;
      const double d = std::hypot(projected[i].first - star.x, projected[i].second - star.y);
      // The grid hands over whole cells, so the real distance is checked here; the negated test
      // also rejects NaN positions.
      if (!(d <= radius)) return;
      // Large stars prefer the brightest candidate (lowest magnitude), and small ones the nearest.
      const double k = large ? static_cast<double>(gaia[i].phot_g_mean_mag) : d;
      // The strict comparison keeps the first candidate met on a tie, in the grid's visiting
      // order.
      if (!best || quorb_base::total_less(k, best_key)) {
        best = i;
        best_key = k;
      }
    });

    std::optional<std::size_t> hip;
    // Only large stars look at Hipparcos, scanned linearly for the nearest one within the same
    // radius.
    if (large) {
      double hip_distance = 0.0;
      for (std::size_t j = 0; j < hipparcos.size(); ++j) {
        if (!hip_pixels[j]) continue;
        const double d = std::hypot(hip_pixels[j]->first - star.x, hip_pixels[j]->second - star.y);
        if (!(d <= radius)) continue;
        if (!hip || quorb_base::total_less(d, hip_distance)) {
          hip = j;
          hip_distance = d;
        }
      }
      // A Hipparcos star more than 3 magnitudes brighter than the chosen Gaia star drops the Gaia
      // match, which then stays free for later stars; 9.0 + 3 < 12.5 drops it, but 9.6 + 3 does
      // not.
      if (best && hip && hipparcos[*hip].hp_mag &&
          *hipparcos[*hip].hp_mag + 3.0F < gaia[*best].phot_g_mean_mag) {
        best.reset();
      }
    }
    // Deferred so the Hipparcos parallax is used only when the earlier sources give nothing.
    const auto hip_distance = [&]() -> std::optional<double> {
      if (!hip) return std::nullopt;
      return good_parallax_distance(hipparcos[*hip].parallax, hipparcos[*hip].parallax_error);
    };

    std::optional<double> distance;
    if (best) {
      // The Gaia star is counted and taken even if no distance follows from it.
      used[*best] = 1;
      ++out.gaia_matches;
      const GaiaDistance& g = gaia[*best];
      // Fallback order: Gaia r_med_geo, then the Gaia parallax, then the first Hipparcos star in
      // catalogue order within 5 arcseconds with a good parallax, and finally, for large stars,
      // the nearby Hipparcos star.
      distance = g.r_med_geo;
      if (!distance) distance = good_parallax_distance(g.parallax, g.parallax_error);
      if (!distance) {
        for (const HipparcosStar& h : hipparcos) {
          // This search compares sky positions, so it also reaches Hipparcos stars whose
          // projection failed, and it runs for small stars too.
          if (!(separation_arcsec(g.ra, g.dec, h.ra, h.dec) < 5.0)) continue;
          if (auto d = good_parallax_distance(h.parallax, h.parallax_error)) {
            distance = d;
            break;
          }
        }
      }
      if (!distance && large) distance = hip_distance();
    } else if (large) {
      distance = hip_distance();
    }
    // unmatched records only that no distance was found here.
    out.stars.push_back({star.x, star.y, distance, !distance.has_value()});
  }
  return out;
}

std::optional<double> median_distance_near(std::span<const scene::Star> stars, double width,
                                           double height, double x, double y) {
  // A fifth of the diagonal; a 1000×800 image gives about 256 px.
  const double near = std::hypot(width, height) / 5.0;
  std::vector<double> found;
  for (const scene::Star& s : stars) {
    if (!s.distance_pc) continue;
    if (!(std::hypot(s.x - x, s.y - y) <= near)) continue;
    found.push_back(*s.distance_pc);
  }
  if (found.empty()) return std::nullopt;
  std::sort(found.begin(), found.end(), quorb_base::TotalLess{});
  // size / 2 picks the upper middle of an even count: four values give index 2.
  return found[found.size() / 2];
}

}  // namespace quorb_parallax::field
