// Cone searches over an in-memory star list.
#include "quorb/catalog/memory_catalog.hpp"

#include <algorithm>
#include <cmath>

#include "quorb_base/angles.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb::catalog {
namespace {
using quorb_base::kDegToRad;
using quorb_base::kRadToDeg;
}  // namespace

// The sort puts NaN magnitudes last and -0.0 before 0.0, as total_less orders them; equal
// magnitudes keep their given order. all_brighter_than and cone_search both depend on this
// ascending order to stop early.
MemoryCatalog::MemoryCatalog(std::vector<CatalogStar> stars) : stars_(std::move(stars)) {
  std::stable_sort(stars_.begin(), stars_.end(), [](const CatalogStar& a, const CatalogStar& b) {
    return quorb_base::total_less(a.mag, b.mag);
  });
  // trig_ is filled after sorting, so trig_[i] belongs to stars_[i]. Any reordering of stars_ must
  // rebuild it.
  trig_.reserve(stars_.size());
  for (const CatalogStar& s : stars_)
    trig_.push_back({std::sin(s.dec * kDegToRad), std::cos(s.dec * kDegToRad)});
}

std::vector<CatalogStar> MemoryCatalog::cone_search(double ra, double dec, double radius_deg,
                                                    std::uint64_t limit) const {
  std::vector<CatalogStar> out;
  if (limit == 0) return out;
  const double ra0 = ra * kDegToRad;
  const double sin_dec0 = std::sin(dec * kDegToRad);
  const double cos_dec0 = std::cos(dec * kDegToRad);
  // The separation is never less than the declination difference; stars far outside the band
  // are passed over without the full formula. The margin covers rounding of the formula.
  const bool banded = std::fabs(dec) <= 90.0 && std::isfinite(radius_deg);
  // With radius 1 the band is 1.000001, so a star at declination 21.5 is skipped for a centre at
  // 20.
  const double band = radius_deg + 1e-6;
  for (std::size_t i = 0; i < stars_.size(); ++i) {
    const CatalogStar& s = stars_[i];
    // A declination outside ±90 is a point over the pole, where the declination difference is no
    // lower bound, so such stars always get the full formula.
    if (banded && std::fabs(s.dec) <= 90.0 && std::fabs(s.dec - dec) > band) continue;
    const double delta = s.ra * kDegToRad - ra0;
    const double sd = trig_[i].first;
    const double cd = trig_[i].second;
    // This is the atan2 form of the great-circle separation, which keeps precision near 0 and near
    // 180 degrees, where acos of a dot product loses it.
    const double t1 = cos_dec0 * sd - sin_dec0 * cd * std::cos(delta);
    const double t2 = std::sin(delta) * cd;
    const double sn = std::sqrt(t1 * t1 + t2 * t2);
    const double cs = sd * sin_dec0 + cd * cos_dec0 * std::cos(delta);
    const double separation = std::atan2(sn, cs) * kRadToDeg;
    // The edge is included. A NaN radius fails every comparison, so nothing is returned.
    if (radius_deg >= separation) {
      out.push_back(s);
      // stars_ is ascending, so the first `limit` matches are the brightest ones.
      if (out.size() >= limit) break;
    }
  }
  return out;
}

std::vector<CatalogStar> MemoryCatalog::all_brighter_than(float mag) const {
  std::vector<CatalogStar> out;
  for (const CatalogStar& s : stars_) {
    // The negated test also stops on a NaN limit or at the NaN stars, which sort last, so NaN
    // magnitudes are never returned.
    if (!(s.mag <= mag)) break;
    out.push_back(s);
  }
  return out;
}

}  // namespace quorb::catalog
