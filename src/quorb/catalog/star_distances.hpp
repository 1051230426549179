// The star-distance tile file "QUORBDI1": Gaia-based stars with position, magnitude, distance
// and a Hipparcos flag, on the declination-band tile grid. Read only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorb/catalog/grid.hpp"
#include "quorb_base/io_error.hpp"
#include "quorb_base/mapped_file.hpp"

namespace quorb::catalog::star_distances {

using quorb_base::IoError;

/// The reader's format error: an invalid-data error whose text is `message`.
[[nodiscard]] IoError invalid(std::string message);

/// One decoded star.
struct DistanceStar {
  std::optional<double> distance;  ///< parsecs
  double ra = 0.0;                 ///< degrees
  double dec = 0.0;                ///< degrees
  float magnitude = 0.0F;          ///< Gaia G
  bool hipparcos = false;          ///< the distance comes from Hipparcos
};

/// An opened, validated star-distance file; immutable, mapped until dropped.
class StarDistanceCatalog {
 public:
  struct TileEntry {
    std::uint64_t offset = 0;
    std::uint32_t count = 0;
  };

  /// Maps and validates the file: header, band count, index, and every tile's bytes.
  [[nodiscard]] static std::expected<StarDistanceCatalog, IoError> open(
      const std::filesystem::path& path);

  /// The faintest Gaia G magnitude the file holds.
  [[nodiscard]] float max_mag() const noexcept { return max_mag_; }
  [[nodiscard]] const std::string& header_text() const noexcept { return header_text_; }
  [[nodiscard]] const std::array<std::byte, 16>& reserved() const noexcept { return reserved_; }
  [[nodiscard]] const Grid& grid() const noexcept { return grid_; }
  [[nodiscard]] const std::vector<TileEntry>& index() const noexcept { return index_; }

  /// The stars within `radius` degrees of (ra, dec) (edge included) that are no fainter than
  /// `mag_limit`, in tile order, then storage order; neither sorted nor deduplicated.
  [[nodiscard]] std::vector<DistanceStar> cone(double ra, double dec, double radius,
                                               float mag_limit) const;

 private:
  StarDistanceCatalog(std::shared_ptr<const quorb_base::MappedFile> map, Grid grid)
      : map_(std::move(map)), grid_(std::move(grid)) {}

  std::shared_ptr<const quorb_base::MappedFile> map_;
  Grid grid_;
  std::vector<TileEntry> index_;
  std::string header_text_;
  std::array<std::byte, 16> reserved_{};
  float max_mag_ = 0.0F;
};

}  // namespace quorb::catalog::star_distances
