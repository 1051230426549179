// Small constructed star fields for the solver tests: image stars, catalog stars placed through
// a known pixel-to-plane map, and a catalog that records the cone searches made of it.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "quorb/catalog/memory_catalog.hpp"
#include "quorb/detect.hpp"
#include "quorb/solve/records.hpp"

namespace quorb::solve::test_support {

using Pixel = std::pair<double, double>;

/// Hint centre of the constructed fields, degrees.
inline constexpr double kRa = 150.0;
inline constexpr double kDec = 30.0;

inline detect::DetectedStar image_star(const Pixel& p) {
  return {p.first, p.second, 1.0, 1.0f, 1};
}

inline std::vector<detect::DetectedStar> image_stars(const std::vector<Pixel>& pixels) {
  std::vector<detect::DetectedStar> out;
  for (const Pixel& p : pixels) out.push_back(image_star(p));
  return out;
}

/// The catalog star at tangent-plane coordinates (x, y), degrees, about (kRa, kDec).
inline catalog::CatalogStar sky_star(double x, double y, float mag) {
  const auto [ra, dec] = tangent_plane_wcs(kRa, kDec).pixel_to_world(x, y);
  return {ra, dec, mag};
}

/// Pixel-to-plane map of the constructed fields: `scale_deg` per pixel about `centre`, after the
/// 2 x 2 matrix `m` (identity by default).
struct PlaneMap {
  double scale_deg = 1.0 / 3600.0;
  Pixel centre{1500.0, 1000.0};
  std::array<std::array<double, 2>, 2> m{{{1.0, 0.0}, {0.0, 1.0}}};

  [[nodiscard]] catalog::CatalogStar star(const Pixel& p, float mag = 10.0f) const {
    const double u = p.first - centre.first, v = p.second - centre.second;
    return sky_star(scale_deg * (m[0][0] * u + m[0][1] * v),
                    scale_deg * (m[1][0] * u + m[1][1] * v), mag);
  }
  [[nodiscard]] std::vector<catalog::CatalogStar> stars(const std::vector<Pixel>& pixels,
                                                        float mag = 10.0f) const {
    std::vector<catalog::CatalogStar> out;
    for (const Pixel& p : pixels) out.push_back(star(p, mag));
    return out;
  }
};

/// A memory catalog that records the arguments of every cone search.
class RecordingCatalog final : public catalog::StarCatalog {
 public:
  struct Cone {
    double ra, dec, radius_deg;
    std::uint64_t limit;
  };

  explicit RecordingCatalog(std::vector<catalog::CatalogStar> stars) : inner_(std::move(stars)) {}

  [[nodiscard]] std::vector<catalog::CatalogStar> cone_search(double ra, double dec,
                                                              double radius_deg,
                                                              std::uint64_t limit) const override {
    cones_.push_back({ra, dec, radius_deg, limit});
    return inner_.cone_search(ra, dec, radius_deg, limit);
  }
  [[nodiscard]] std::uint64_t star_count() const override { return inner_.star_count(); }
  [[nodiscard]] std::vector<catalog::CatalogStar> all_brighter_than(float mag) const override {
    return inner_.all_brighter_than(mag);
  }
  [[nodiscard]] const std::vector<Cone>& cones() const noexcept { return cones_; }

 private:
  catalog::MemoryCatalog inner_;
  // Tests call the solvers from one thread.
  mutable std::vector<Cone> cones_;
};

/// The third vertex of a triangle with the longest side from (0, 0) to (longest, 0) and the other
/// two sides `from_first` (to the origin) and `from_second`.
inline Pixel third_vertex(double longest, double from_first, double from_second) {
  const double x =
      (longest * longest + from_first * from_first - from_second * from_second) / (2.0 * longest);
  return {x, std::sqrt(from_first * from_first - x * x)};
}

}  // namespace quorb::solve::test_support
