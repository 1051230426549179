// The "QUORBPH1" photometry tile file: Gaia G magnitudes and BP-RP colours in declination-band
// tiles, memory-mapped and read only, with its cone selection.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quorb/catalog/grid.hpp"
#include "quorb_base/io_error.hpp"
#include "quorb_base/mapped_file.hpp"

namespace quorb::catalog::photometry {

using quorb_base::IoError;

/// The invalid-data error carrying `message`.
[[nodiscard]] IoError invalid(std::string message);

/// Where one tile's stars lie: byte offset from the file start and star count.
struct PhotometryTile {
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
};

/// One star selected from the file.
struct PhotometryStar {
  bool color_present = false;  ///< the stored colour code was not -32768
  float bp_rp = 0.0f;          ///< magnitudes
  double ra = 0.0;             ///< degrees, at the catalog's epoch
  double dec = 0.0;
  float g = 0.0f;                   ///< G magnitude
  bool astrometry_reliable = true;  ///< flag bit 0 clear
};

/// An opened photometry tile file; every tile is known to lie inside the file once it is open.
class PhotometryCatalog {
 public:
  /// Maps `path` and checks the header and the tile index, bounding every size by the file
  /// length before reading or reserving.
  [[nodiscard]] static std::expected<PhotometryCatalog, IoError> open(
      const std::filesystem::path& path);

  /// The stars of G magnitude at most `max_mag` within `radius_deg` of (ra, dec), degrees:
  /// grouped by tile in the grid's cone order and brightest first within a tile.
  [[nodiscard]] std::vector<PhotometryStar> cone(double ra, double dec, double radius_deg,
                                                 float max_mag) const;

  [[nodiscard]] const Grid& grid() const noexcept { return grid_; }
  [[nodiscard]] const std::vector<PhotometryTile>& index() const noexcept { return index_; }
  [[nodiscard]] const std::string& header_text() const noexcept { return header_text_; }
  [[nodiscard]] const std::array<std::uint8_t, 16>& reserved() const noexcept { return reserved_; }

 private:
  PhotometryCatalog(std::shared_ptr<const quorb_base::MappedFile> file, Grid grid)
      : file_(std::move(file)), grid_(std::move(grid)) {}

  std::shared_ptr<const quorb_base::MappedFile> file_;
  Grid grid_;
  std::vector<PhotometryTile> index_;
  std::string header_text_;
  std::array<std::uint8_t, 16> reserved_{};
};

}  // namespace quorb::catalog::photometry
