// The reference star catalog interface shared by every plate solver, and its star record.
#pragma once

#include <cstdint>
#include <vector>

namespace quorb::catalog {

/// One reference star.
struct CatalogStar {
  /// Right ascension and declination, degrees.
  double ra = 0.0;
  double dec = 0.0;
  /// Magnitude; smaller is brighter.
  float mag = 0.0f;

  friend bool operator==(const CatalogStar&, const CatalogStar&) = default;
};

/// A read-only reference catalog. Every operation may run on any number of threads at once.
class StarCatalog {
 public:
  virtual ~StarCatalog() = default;

  /// At most `limit` of the brightest stars within `radius_deg` of (ra, dec), brightest first.
  [[nodiscard]] virtual std::vector<CatalogStar> cone_search(double ra, double dec,
                                                             double radius_deg,
                                                             std::uint64_t limit) const = 0;
  /// How many stars the catalog holds; 0 when unknown.
  [[nodiscard]] virtual std::uint64_t star_count() const = 0;
  /// Every star whose magnitude is at most `mag`.
  [[nodiscard]] virtual std::vector<CatalogStar> all_brighter_than(float mag) const = 0;
};

}  // namespace quorb::catalog
