// The declination-band tile grid shared by the star, photometry and star-distance catalog files.
#pragma once

#include <cstdint>
#include <vector>

namespace quorb::catalog {

/// Bands of equal declination height from the south pole, each cut into tiles of equal right
/// ascension width; tiles are numbered band by band.
class Grid {
 public:
  /// A grid of `band_count` bands; callers validate band_count >= 1.
  explicit Grid(std::uint32_t band_count);

  [[nodiscard]] std::uint32_t band_count() const noexcept { return band_count_; }
  [[nodiscard]] const std::vector<std::uint32_t>& tiles_per_band() const noexcept {
    return tiles_per_band_;
  }
  [[nodiscard]] const std::vector<std::uint32_t>& first_tile() const noexcept {
    return first_tile_;
  }
  /// Total tile count.
  [[nodiscard]] std::uint32_t n_tiles() const noexcept;
  /// The tile holding the position (ra, dec), degrees.
  [[nodiscard]] std::uint32_t tile_of(double ra, double dec) const noexcept;
  /// Tiles that may hold stars within `radius` degrees of (ra, dec), band by band, no repeats.
  [[nodiscard]] std::vector<std::uint32_t> cone_tiles(double ra, double dec, double radius) const;

 private:
  std::uint32_t band_count_;
  std::vector<std::uint32_t> tiles_per_band_;
  std::vector<std::uint32_t> first_tile_;
};

}  // namespace quorb::catalog
