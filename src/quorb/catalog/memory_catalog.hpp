// A star catalog held in memory, for tests and synthetic fields.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "quorb/catalog/star_catalog.hpp"

namespace quorb::catalog {

/// A fixed list of stars in ascending magnitude order.
class MemoryCatalog final : public StarCatalog {
 public:
  /// Sorts `stars` by magnitude (stable, IEEE total order); no other check.
  explicit MemoryCatalog(std::vector<CatalogStar> stars);

  [[nodiscard]] std::vector<CatalogStar> cone_search(double ra, double dec, double radius_deg,
                                                     std::uint64_t limit) const override;
  [[nodiscard]] std::uint64_t star_count() const override { return stars_.size(); }
  /// The leading stars of magnitude at most `mag`, brightest first.
  [[nodiscard]] std::vector<CatalogStar> all_brighter_than(float mag) const override;

  [[nodiscard]] const std::vector<CatalogStar>& stars() const noexcept { return stars_; }

 private:
  std::vector<CatalogStar> stars_;
  // (sin, cos) of each star's declination, in the order of stars_.
  std::vector<std::pair<double, double>> trig_;
};

}  // namespace quorb::catalog
