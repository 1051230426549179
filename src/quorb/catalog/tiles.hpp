// Star tile catalogs: memory-mapped "QUORBST1" (row records) and "QUORBST2" (columns) files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quorb/catalog/grid.hpp"
#include "quorb/catalog/star_catalog.hpp"
#include "quorb_base/io_error.hpp"
#include "quorb_base/mapped_file.hpp"

namespace quorb::catalog::tiles {

using quorb_base::IoError;

/// Where one tile's stars lie in the file.
struct TileEntry {
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
};

/// An opened star tile file, immutable after opening. The file stays mapped read-only until the
/// catalog is dropped. Every tile's stars are known to lie inside the file once it is open.
class TileCatalog final : public StarCatalog {
 public:
  /// Opens and checks the header and the tile index: the tiles holding stars must lie after the
  /// index and inside the file, in tile order without overlapping, and their star counts must
  /// add up to the header total when it is known. The tile data are read only by the queries.
  [[nodiscard]] static std::expected<TileCatalog, IoError> open(const std::filesystem::path& path);

  [[nodiscard]] std::vector<CatalogStar> cone_search(double ra, double dec, double radius_deg,
                                                     std::uint64_t limit) const override;
  /// The total from the header, as stored.
  [[nodiscard]] std::uint64_t star_count() const override { return total_; }
  /// Stars of magnitude at most `mag`, tile by tile (not sorted as a whole).
  [[nodiscard]] std::vector<CatalogStar> all_brighter_than(float mag) const override;

  [[nodiscard]] const Grid& grid() const noexcept { return grid_; }
  /// The version 2 header text (empty for version 1), not interpreted.
  [[nodiscard]] const std::string& header_text() const noexcept { return header_text_; }
  /// Header bytes 12 to 19 as stored, not interpreted.
  [[nodiscard]] const std::array<std::uint8_t, 8>& reserved() const noexcept { return reserved_; }
  [[nodiscard]] std::uint64_t data_start() const noexcept { return data_start_; }
  [[nodiscard]] bool columnar() const noexcept { return columnar_; }
  [[nodiscard]] const std::vector<TileEntry>& index() const noexcept { return index_; }

 private:
  TileCatalog(std::shared_ptr<const quorb_base::MappedFile> file, Grid grid)
      : file_(std::move(file)), grid_(std::move(grid)) {}

  // Calls `visit(star)` for the stars of one tile in stored order until it returns false.
  template <typename Visit>
  void read_tile(std::uint32_t tile, Visit&& visit) const;

  std::shared_ptr<const quorb_base::MappedFile> file_;
  Grid grid_;
  std::string header_text_;
  std::vector<TileEntry> index_;
  std::array<std::uint8_t, 8> reserved_{};
  std::uint64_t total_ = 0;
  std::uint64_t data_start_ = 0;
  bool columnar_ = false;
};

}  // namespace quorb::catalog::tiles
