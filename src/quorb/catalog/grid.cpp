// Band layout of the tile grid and the tiles a cone touches.
#include "quorb/catalog/grid.hpp"

#include <algorithm>
#include <cmath>

#include "quorb_base/angles.hpp"
#include "quorb_base/numeric_cast.hpp"

namespace quorb::catalog {
namespace {

using quorb_base::kDegToRad;
using quorb_base::kRadToDeg;

}  // namespace

Grid::Grid(std::uint32_t band_count) : band_count_(band_count) {
  const double h = 180.0 / band_count;
  tiles_per_band_.reserve(band_count);
  first_tile_.reserve(band_count);
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < band_count; ++i) {
    const double c = (i + 0.5) * h - 90.0;
    const double x = std::max(std::cos(c * kDegToRad), 1e-6);
    const double tiles = std::max(std::ceil(x * 360.0 / h), 1.0);
    const auto p = quorb_base::saturating_cast<std::uint32_t>(tiles);
    first_tile_.push_back(sum);
    tiles_per_band_.push_back(p);
    sum += p;
  }
}

// Reads back(), so it needs at least one band.
std::uint32_t Grid::n_tiles() const noexcept {
  return first_tile_.back() + tiles_per_band_.back();
}

// The clamp puts dec = 90 (band index band_count) into the last band. The final % p keeps k below
// p when the wrapped ra divided by w reaches p. For example, in Grid(180) dec 0.5 gives band 90,
// and with 1-degree tiles ra 10.3 gives that band's tile 10.
std::uint32_t Grid::tile_of(double ra, double dec) const noexcept {
  const double bf = std::floor((dec + 90.0) / 180.0 * band_count_);
  const auto b = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(quorb_base::saturating_cast<std::int64_t>(bf), 0,
                               static_cast<std::int64_t>(band_count_) - 1));
  const std::uint32_t p = tiles_per_band_[b];
  const double w = 360.0 / p;
  const auto k = quorb_base::saturating_cast<std::uint32_t>(
                     std::floor(quorb_base::wrap_degrees_upto_360(ra) / w)) %
                 p;
  return first_tile_[b] + k;
}

std::vector<std::uint32_t> Grid::cone_tiles(double ra, double dec, double r) const {
  std::vector<std::uint32_t> out;
  const double n = band_count_;
  const double h = 180.0 / n;
  // NaN comparisons fail, so a NaN dec leaves the full declination range.
  const double lo = (dec - r > -90.0) ? dec - r : -90.0;
  const double hi = (dec + r < 90.0) ? dec + r : 90.0;
  const std::int64_t last_index = static_cast<std::int64_t>(band_count_) - 1;
  const std::int64_t first_band = std::clamp<std::int64_t>(
      quorb_base::saturating_cast<std::int64_t>((lo + 90.0) / 180.0 * n), 0, last_index);
  const std::int64_t last_band = std::clamp<std::int64_t>(
      quorb_base::saturating_cast<std::int64_t>((hi + 90.0) / 180.0 * n), 0, last_index);
  // A negative radius can put hi below lo, giving no bands.
  if (last_band < first_band) return out;
  for (std::int64_t b = first_band; b <= last_band; ++b) {
    const std::uint32_t p = tiles_per_band_[static_cast<std::size_t>(b)];
    const std::uint32_t f = first_tile_[static_cast<std::size_t>(b)];
    // j is the band edge farthest from the equator, where a cone spans the most right ascension.
    // It is capped at 89.999 so cos(j) stays positive.
    const double edge_lo = static_cast<double>(b) * h - 90.0;
    const double edge_hi = static_cast<double>(b + 1) * h - 90.0;
    const double j = std::min(std::max(std::fabs(edge_lo), std::fabs(edge_hi)), 89.999);
    // r / cos(J) understates the right-ascension reach of a cone near a pole, and a cone that
    // holds a pole reaches every right ascension: widen to the exact bound asin(sin r / cos J),
    // and to the whole band when the cone holds a pole.
    double lr = r / std::cos(j * kDegToRad);
    const double reach = std::sin(r * kDegToRad) / std::cos(j * kDegToRad);
    if (std::fabs(dec) + r >= 90.0 || r >= 90.0 || reach >= 1.0) {
      lr = 180.0;
    } else if (reach > 0.0) {
      lr = std::max(lr, std::asin(reach) * kRadToDeg);
    }
    auto whole_band = [&] {
      for (std::uint32_t i = 0; i < p; ++i) out.push_back(f + i);
    };
    // In the band holding a pole that the cone reaches, every right ascension is in range.
    if (lr >= 180.0 || (hi >= 90.0 && b == last_band) || (lo <= -90.0 && b == first_band)) {
      whole_band();
      continue;
    }
    const double w = 360.0 / p;
    // One extra tile covers the partial tile at the start. In band 90 of Grid(180), ra 0.2 with lr
    // about 0.4 gives start tile 359 and count ceil(0.8) + 1 = 2, so the tiles are 359 and 0,
    // wrapping past ra 0.
    const std::uint32_t start =
        quorb_base::saturating_cast<std::uint32_t>(quorb_base::wrap_degrees_upto_360(ra - lr) / w) %
        p;
    const std::uint32_t count_raw =
        quorb_base::saturating_cast<std::uint32_t>(std::ceil(2.0 * lr / w));
    const std::uint64_t count = static_cast<std::uint64_t>(count_raw) + 1;
    // Taking the whole band here keeps the modular loop below from listing any tile twice.
    if (count >= p) {
      whole_band();
      continue;
    }
    for (std::uint64_t i = 0; i < count; ++i)
      out.push_back(f + static_cast<std::uint32_t>((start + i) % p));
  }
  return out;
}

}  // namespace quorb::catalog
