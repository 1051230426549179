// Opening, checking and querying memory-mapped star tile files.
#include "quorb/catalog/tiles.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <queue>
#include <string>
#include <utility>

#include "quorb_base/angles.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb::catalog::tiles {
namespace {

using quorb_base::kDegToRad;

// Both versions start with the magic, the u32 band count at 8, 8 reserved bytes at 12 and the u64
// total at 20. Version 1's index starts at 28.
constexpr std::size_t kMinLength = 28;
constexpr std::uint32_t kMaxBands = 4096;

std::uint16_t le16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) noexcept {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Uses the same linear scaling as the other tile files: 0 and 4294967295 map to the ends of each
// range, and a G code of 0 gives -3.0.
CatalogStar decode(std::uint32_t ra_code, std::uint32_t dec_code, std::uint16_t mag_code) noexcept {
  return CatalogStar{
      static_cast<double>(ra_code) / 4294967295.0 * 360.0,
      static_cast<double>(dec_code) / 4294967295.0 * 180.0 - 90.0,
      static_cast<float>(mag_code) / 1000.0f - 3.0f,
  };
}

// As the priority_queue comparator, "less" puts the faintest star (NaN first) on top, so it is the
// first one evicted.
struct FaintestOnTop {
  bool operator()(const CatalogStar& a, const CatalogStar& b) const noexcept {
    return quorb_base::total_less(a.mag, b.mag);
  }
};

void sort_by_magnitude(std::vector<CatalogStar>& stars) {
  std::stable_sort(stars.begin(), stars.end(), [](const CatalogStar& a, const CatalogStar& b) {
    return quorb_base::total_less(a.mag, b.mag);
  });
}

// The tiles holding stars must lie between the end of the index and the end of the file, in
// tile order and without overlapping, and their counts must add up to a known total: damage to
// the index is then reported at open instead of showing up as missing or invented stars. Empty
// tiles are not looked at, so a writer may give them any offset.
[[nodiscard]] std::expected<void, IoError> check_index(const std::vector<TileEntry>& index,
                                                       std::uint64_t data_start,
                                                       std::uint64_t length, std::uint64_t total) {
  std::uint64_t sum = 0;
  std::uint64_t previous = 0;
  std::uint64_t previous_start = 0;
  std::uint64_t previous_end = data_start;
  bool any = false;
  for (std::uint64_t t = 0; t < index.size(); ++t) {
    const TileEntry& e = index[t];
    if (e.count == 0) continue;
    // Both layouts use 10 bytes per star: rows of u32, u32 and u16, or the same fields as three
    // columns.
    const std::uint64_t bytes = 10 * static_cast<std::uint64_t>(e.count);
    const std::string tile = "tile " + std::to_string(t);
    if (e.offset < data_start)
      return std::unexpected(IoError::invalid_data(tile + " starts inside the tile index"));
    // Checking offset against length first keeps length - offset from wrapping.
    if (e.offset > length || bytes > length - e.offset)
      return std::unexpected(IoError::invalid_data(tile + " runs past the end of the file"));
    // Example: a tile at 200 after one at 300 is out of order. A tile at 120 after one at 100 with
    // 3 stars (ending at 130) overlaps it.
    if (any && e.offset < previous_start)
      return std::unexpected(IoError::invalid_data(tile + " out of order"));
    if (e.offset < previous_end)
      return std::unexpected(
          IoError::invalid_data(tile + " overlaps tile " + std::to_string(previous)));
    previous = t;
    previous_start = e.offset;
    previous_end = e.offset + bytes;
    any = true;
    sum += e.count;
  }
  // A header total of 0 turns the sum check off.
  if (total != 0 && sum != total)
    return std::unexpected(IoError::invalid_data("tile star counts sum to " + std::to_string(sum) +
                                                 " but the header total is " +
                                                 std::to_string(total)));
  return {};
}

}  // namespace

std::expected<TileCatalog, IoError> TileCatalog::open(const std::filesystem::path& path) {
  QUORB_ASSIGN_OR_RETURN(std::shared_ptr<const quorb_base::MappedFile> mapped,
                         quorb_base::MappedFile::open(path));
  const std::size_t length = mapped->size();
  if (length < kMinLength)
    return std::unexpected(IoError::invalid_data("file too short for a quorb star tile file"));
  const auto* p = reinterpret_cast<const std::uint8_t*>(mapped->bytes().data());

  // QUORBST1 stores 10-byte star records; QUORBST2 stores columns and adds header text.
  bool columnar = false;
  if (std::memcmp(p, "QUORBST1", 8) == 0) {
    columnar = false;
  } else if (std::memcmp(p, "QUORBST2", 8) == 0) {
    columnar = true;
  } else {
    return std::unexpected(IoError::invalid_data("not a quorb star tile file"));
  }
  const std::uint32_t bands = le32(p + 8);
  if (bands == 0 || bands > kMaxBands)
    return std::unexpected(
        IoError::invalid_data("implausible band count " + std::to_string(bands)));
  Grid grid(bands);
  std::string header_text;
  std::uint64_t index_start = 28;
  if (columnar) {
    if (length < 30) return std::unexpected(IoError::invalid_data("truncated header"));
    const std::uint16_t m = le16(p + 28);
    // In version 2 the text length is at 28 and the text starts at 30. Its end rounds up to 8 to
    // give the index start; a length of 3 gives 40.
    if (length < 30 + static_cast<std::size_t>(m))
      return std::unexpected(IoError::invalid_data("truncated header"));
    header_text =
        quorb_base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(p + 30), m));
    index_start = (30 + static_cast<std::uint64_t>(m) + 7) / 8 * 8;
  }
  const std::uint64_t n_tiles = grid.n_tiles();
  // Each index entry is a u64 offset and a u32 count.
  const std::uint64_t data_start = index_start + 12 * n_tiles;
  if (length < data_start) return std::unexpected(IoError::invalid_data("truncated index"));

  std::vector<TileEntry> index;
  index.reserve(n_tiles);
  for (std::uint64_t t = 0; t < n_tiles; ++t) {
    const std::uint8_t* e = p + index_start + 12 * t;
    index.push_back(TileEntry{le64(e), le32(e + 8)});
  }
  const std::uint64_t total = le64(p + 20);
  QUORB_TRY(check_index(index, data_start, length, total));

  // The catalog is built only after every check has passed.
  TileCatalog cat(std::move(mapped), std::move(grid));
  cat.index_ = std::move(index);
  std::memcpy(cat.reserved_.data(), p + 12, 8);
  cat.total_ = total;
  cat.header_text_ = std::move(header_text);
  cat.data_start_ = data_start;
  cat.columnar_ = columnar;
  return cat;
}

// visit returns false to abandon the rest of the tile.
template <typename Visit>
void TileCatalog::read_tile(std::uint32_t tile, Visit&& visit) const {
  const TileEntry& e = index_[tile];
  // The offset of an empty tile is not checked at open and may point anywhere.
  if (e.count == 0) return;
  const std::uint8_t* base =
      reinterpret_cast<const std::uint8_t*>(file_->bytes().data()) + e.offset;
  for (std::uint32_t i = 0; i < e.count; ++i) {
    CatalogStar s;
    if (columnar_) {
      // Columns: ra at 4i, dec after count u32 values, and magnitude after 2 × count u32 values.
      s = decode(le32(base + 4 * std::size_t{i}),
                 le32(base + 4 * std::size_t{e.count} + 4 * std::size_t{i}),
                 le16(base + 8 * std::size_t{e.count} + 2 * std::size_t{i}));
    } else {
      const std::uint8_t* r = base + 10 * std::size_t{i};
      s = decode(le32(r), le32(r + 4), le16(r + 8));
    }
    if (!visit(s)) return;
  }
}

std::vector<CatalogStar> TileCatalog::cone_search(double ra, double dec, double radius_deg,
                                                  std::uint64_t limit) const {
  if (limit == 0) return {};
  const double ra0 = ra * kDegToRad;
  const double sin_dec0 = std::sin(dec * kDegToRad);
  const double cos_dec0 = std::cos(dec * kDegToRad);
  // With cosines, c >= cos_r means the star is inside the radius, edge included. A radius of 180
  // or more skips the test.
  const double cos_r = std::cos(radius_deg * kDegToRad);
  const bool everything = radius_deg >= 180.0;
  std::vector<CatalogStar> storage;
  // The heap briefly holds limit + 1 before a pop. The 8192 cap keeps a huge limit from reserving
  // a huge buffer.
  storage.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(limit, 8192) + 1));
  std::priority_queue<CatalogStar, std::vector<CatalogStar>, FaintestOnTop> heap(
      FaintestOnTop{}, std::move(storage));
  for (std::uint32_t tile : grid_.cone_tiles(ra, dec, radius_deg)) {
    read_tile(tile, [&](const CatalogStar& s) {
      // Once the heap is full, the first star not strictly brighter than the faintest kept one
      // ends the tile, which relies on brightest-first storage. A tie with the top is dropped, so
      // earlier-read stars win.
      if (heap.size() >= limit && !quorb_base::total_less(s.mag, heap.top().mag)) return false;
      if (!everything) {
        const double sd = s.dec * kDegToRad;
        const double c =
            std::cos(s.ra * kDegToRad - ra0) * (cos_dec0 * std::cos(sd)) + sin_dec0 * std::sin(sd);
        // The negated test also rejects a NaN distance.
        if (!(c >= cos_r)) return true;
      }
      heap.push(s);
      // Popping evicts the faintest star, so the heap keeps the brightest `limit` stars seen so
      // far.
      if (heap.size() > limit) heap.pop();
      return true;
    });
  }
  std::vector<CatalogStar> out;
  out.reserve(heap.size());
  // The heap drains faintest first, so the result is re-sorted ascending afterwards.
  while (!heap.empty()) {
    out.push_back(heap.top());
    heap.pop();
  }
  sort_by_magnitude(out);
  return out;
}

std::vector<CatalogStar> TileCatalog::all_brighter_than(float mag) const {
  std::vector<CatalogStar> out;
  // A NaN limit matches nothing.
  if (std::isnan(mag)) return out;
  for (std::uint32_t t = 0; t < index_.size(); ++t) {
    read_tile(t, [&](const CatalogStar& s) {
      // Each tile stops at its first fainter star. The result is in tile order, sorted only within
      // each tile.
      if (!(s.mag <= mag)) return false;
      out.push_back(s);
      return true;
    });
  }
  return out;
}

}  // namespace quorb::catalog::tiles
