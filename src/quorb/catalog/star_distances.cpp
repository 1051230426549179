// Opening and cone reads of the star-distance tile file.
#include "quorb/catalog/star_distances.hpp"

#include <cmath>
#include <cstring>
#include <string_view>

#include "quorb_base/angles.hpp"
#include "quorb_base/bytes.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb::catalog::star_distances {
namespace {

using quorb_base::kDegToRad;

// The fixed header is the magic, the u32 band count at 8, 16 reserved bytes at 12, a float max_mag
// at 28 and the u16 text length at 32.
constexpr std::uint64_t kFixedHeader = 34;
constexpr std::uint64_t kEntryBytes = 12;
// A tile stores columns: n u32 ra, n u32 dec, n u16 magnitude, n u16 distance code and n u8 flags,
// which is 13 bytes per star.
constexpr std::uint64_t kStarBytes = 13;

// Forwards to load_le for std::byte pointers, reading little-endian.
template <typename T>
T load(const std::byte* p) noexcept {
  return quorb_base::load_le<T>(p);
}

}  // namespace

IoError invalid(std::string message) {
  return IoError::invalid_data(std::move(message));
}

std::expected<StarDistanceCatalog, IoError> StarDistanceCatalog::open(
    const std::filesystem::path& path) {
  QUORB_ASSIGN_OR_RETURN(auto map, quorb_base::MappedFile::open(path));
  const std::span<const std::byte> bytes = map->bytes();
  const std::uint64_t length = bytes.size();
  const std::byte* p = bytes.data();
  if (length < kFixedHeader || std::memcmp(p, "QUORBDI1", 8) != 0) {
    return std::unexpected(invalid("not a QUORBDI1 star distance catalog"));
  }
  const auto n_bands = load<std::uint32_t>(p + 8);
  if (n_bands < 1 || n_bands > 10000) {
    return std::unexpected(invalid("star distance catalog has an invalid band count"));
  }
  const auto text_len = load<std::uint16_t>(p + 32);
  if (length < kFixedHeader + text_len) {
    return std::unexpected(invalid("star distance catalog header is truncated"));
  }
  StarDistanceCatalog catalog(map, Grid(n_bands));
  std::memcpy(catalog.reserved_.data(), p + 12, 16);
  catalog.max_mag_ = load<float>(p + 28);
  catalog.header_text_ = quorb_base::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(p + kFixedHeader), text_len));

  // Example: a text length of 3 ends the header at 37, so the index starts at 40.
  const std::uint64_t index_start = (kFixedHeader + text_len + 7) / 8 * 8;
  const std::uint64_t n_tiles = catalog.grid_.n_tiles();
  const std::uint64_t index_end = index_start + kEntryBytes * n_tiles;
  if (length < index_end) {
    return std::unexpected(invalid("star distance catalog index is truncated"));
  }
  catalog.index_.reserve(n_tiles);
  for (std::uint64_t t = 0; t < n_tiles; ++t) {
    const std::byte* e = p + index_start + kEntryBytes * t;
    TileEntry entry{load<std::uint64_t>(e), load<std::uint32_t>(e + 8)};
    // A u32 count times 13 fits in 64 bits; only the add below can overflow.
    const std::uint64_t size = kStarBytes * entry.count;
    const std::optional<std::uint64_t> end = quorb_base::limits::checked_add(entry.offset, size);
    if (!end) return std::unexpected(invalid("star distance catalog tile overflows"));
    // Every tile is checked, empty ones included, so a zero-count tile must still point at or past
    // the index end.
    if (entry.offset < index_end || *end > length) {
      return std::unexpected(invalid("star distance catalog tile lies outside the file"));
    }
    catalog.index_.push_back(entry);
  }
  return catalog;
}

std::vector<DistanceStar> StarDistanceCatalog::cone(double ra, double dec, double radius,
                                                    float mag_limit) const {
  std::vector<DistanceStar> out;
  const double sin_dec0 = std::sin(dec * kDegToRad);
  const double cos_dec0 = std::cos(dec * kDegToRad);
  // Comparing against the radius's cosine keeps the edge and avoids an acos for each star.
  const double cos_radius = std::cos(radius * kDegToRad);
  const std::byte* base = map_->bytes().data();
  for (const std::uint32_t tile : grid_.cone_tiles(ra, dec, radius)) {
    const TileEntry& entry = index_[tile];
    const std::uint64_t c = entry.count;
    const std::byte* data = base + entry.offset;
    for (std::uint64_t k = 0; k < c; ++k) {
      const float magnitude =
          static_cast<float>(load<std::uint16_t>(data + 8 * c + 2 * k)) / 1000.0F - 3.0F;
      // Stars within a tile are expected brightest first: the first fainter one ends the tile, and
      // brighter stars stored after it are skipped.
      if (magnitude > mag_limit) break;
      const double star_ra =
          static_cast<double>(load<std::uint32_t>(data + 4 * k)) / 4294967295.0 * 360.0;
      const double star_dec =
          static_cast<double>(load<std::uint32_t>(data + 4 * c + 4 * k)) / 4294967295.0 * 180.0 -
          90.0;
      const double sd = star_dec * kDegToRad;
      // Equality does not skip, so a star on the edge is kept. A NaN centre makes the comparison
      // false, so every star read is kept.
      if (cos_radius > std::sin(sd) * sin_dec0 +
                           std::cos(sd) * cos_dec0 * std::cos((star_ra - ra) * kDegToRad)) {
        continue;
      }
      const auto code = load<std::uint16_t>(data + 10 * c + 2 * k);
      DistanceStar star;
      // Code 0 means no distance. Codes 1 to 65535 map logarithmically onto 10^0 to 10^5 parsecs:
      // code 1 gives 1 pc and code 65535 gives 100000 pc.
      if (code != 0) {
        star.distance = std::pow(10.0, static_cast<double>(code - 1) / 65534.0 * 5.0);
      }
      star.ra = star_ra;
      star.dec = star_dec;
      star.magnitude = magnitude;
      // Only bit 0 is read, so flags 0xFE still mean "not Hipparcos".
      star.hipparcos = (std::to_integer<std::uint8_t>(data[12 * c + k]) & 1U) != 0;
      out.push_back(star);
    }
  }
  return out;
}

}  // namespace quorb::catalog::star_distances
