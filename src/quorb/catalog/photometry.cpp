// Opening and checking photometry tile files and selecting the stars of a cone.
#include "quorb/catalog/photometry.hpp"

#include <cmath>
#include <cstring>
#include <string_view>

#include "quorb_base/angles.hpp"
#include "quorb_base/bytes.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/input_limits.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb::catalog::photometry {
namespace {

using quorb_base::load_le;
using quorb_base::limits::checked_add;
using quorb_base::limits::checked_mul;
using quorb_base::limits::checked_round_up;

// The fixed header is laid out as the 8-byte magic, the u32 band count at 8, 16 reserved bytes at
// 12 and the u16 text length at 28.
constexpr std::uint64_t kFixedHeader = 30;
constexpr std::uint32_t kMaxBands = 10000;
// Each index entry is a u64 offset followed by a u32 count.
constexpr std::uint64_t kEntryBytes = 12;
// A tile stores columns: n u32 ra, n u32 dec, n u16 G, n i16 colour and n u8 flags, which is 13n
// bytes.
constexpr std::uint64_t kStarBytes = 13;
constexpr std::int16_t kMissingColor = -32768;

}  // namespace

IoError invalid(std::string message) {
  return IoError::invalid_data(std::move(message));
}

std::expected<PhotometryCatalog, IoError> PhotometryCatalog::open(
    const std::filesystem::path& path) {
  QUORB_ASSIGN_OR_RETURN(std::shared_ptr<const quorb_base::MappedFile> mapped,
                         quorb_base::MappedFile::open(path));
  const std::uint64_t length = mapped->size();
  const auto* p = reinterpret_cast<const unsigned char*>(mapped->bytes().data());
  // The length check comes first, so memcmp never reads past a short file.
  if (length < kFixedHeader || std::memcmp(p, "QUORBPH1", 8) != 0)
    return std::unexpected(invalid("not a QUORBPH1 photometry catalog"));
  const auto bands = load_le<std::uint32_t>(p + 8);
  if (bands < 1 || bands > kMaxBands)
    return std::unexpected(invalid("photometry catalog has an invalid band count"));
  const auto text_length = load_le<std::uint16_t>(p + 28);
  // Example: a text length of 3 gives header_end 33, which rounds up to an index start of 40.
  const std::uint64_t header_end = kFixedHeader + text_length;
  if (length < header_end)
    return std::unexpected(invalid("photometry catalog header is truncated"));

  // The band count fixes the grid, and the grid's tile count sets how many index entries must
  // follow.
  PhotometryCatalog cat(std::move(mapped), Grid(bands));
  cat.header_text_ = quorb_base::utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(p + kFixedHeader), text_length));
  std::memcpy(cat.reserved_.data(), p + 12, cat.reserved_.size());
  const std::uint64_t tiles = cat.grid_.n_tiles();
  // Both fit easily in 64 bits (a u16 length, at most a few million tiles); checked anyway.
  const auto index_start = checked_round_up(header_end, 8);
  const auto index_bytes = checked_mul(kEntryBytes, tiles);
  const auto data_start =
      index_start && index_bytes ? checked_add(*index_start, *index_bytes) : std::nullopt;
  // data_start is empty when either checked step overflowed.
  if (!data_start || length < *data_start)
    return std::unexpected(invalid("photometry catalog index is truncated"));

  cat.index_.reserve(tiles);
  for (std::uint64_t t = 0; t < tiles; ++t) {
    const unsigned char* e = p + *index_start + kEntryBytes * t;
    const PhotometryTile tile{load_le<std::uint64_t>(e), load_le<std::uint32_t>(e + 8)};
    // kStarBytes times a u32 count cannot overflow 64 bits; only adding the offset can.
    const auto end = checked_add(tile.offset, kStarBytes * tile.count);
    if (!end) return std::unexpected(invalid("photometry catalog tile overflows"));
    // Empty tiles are held to this rule too, so even a zero-count tile must have an offset at or
    // after data_start.
    if (tile.offset < *data_start || *end > length)
      return std::unexpected(invalid("photometry catalog tile lies outside the file"));
    cat.index_.push_back(tile);
  }
  return cat;
}

std::vector<PhotometryStar> PhotometryCatalog::cone(double ra, double dec, double radius_deg,
                                                    float max_mag) const {
  using quorb_base::kDegToRad;
  const double sin_dec0 = std::sin(dec * kDegToRad);
  const double cos_dec0 = std::cos(dec * kDegToRad);
  // The cosine falls on 0 to 180 degrees, so comparing cosines replaces comparing angles.
  const double cos_radius = std::cos(radius_deg * kDegToRad);
  const auto* base = reinterpret_cast<const unsigned char*>(file_->bytes().data());
  std::vector<PhotometryStar> out;
  for (std::uint32_t t : grid_.cone_tiles(ra, dec, radius_deg)) {
    const PhotometryTile tile = index_[t];
    const std::uint64_t n = tile.count;
    const unsigned char* d = base + tile.offset;
    for (std::uint64_t i = 0; i < n; ++i) {
      // The G column starts at 8n. A code of 0 gives -3.0 and 13000 gives 10.0.
      const float g =
          static_cast<float>(load_le<std::uint16_t>(d + 8 * n + 2 * i)) / 1000.0f - 3.0f;
      // The loop expects each tile brightest first: the first fainter star ends the tile, and
      // stars stored after it are never read.
      if (g > max_mag) break;
      // The code scales linearly, so 0 maps to 0 degrees and 4294967295 maps to 360. Declination
      // maps the same range onto -90 to +90.
      const double sra =
          static_cast<double>(load_le<std::uint32_t>(d + 4 * i)) / 4294967295.0 * 360.0;
      const double sdec =
          static_cast<double>(load_le<std::uint32_t>(d + 4 * n + 4 * i)) / 4294967295.0 * 180.0 -
          90.0;
      const double sd = sdec * kDegToRad;
      const double c =
          std::cos(sd) * cos_dec0 * std::cos((sra - ra) * kDegToRad) + std::sin(sd) * sin_dec0;
      // A star exactly on the edge has c equal to cos_radius and is kept.
      if (cos_radius > c) continue;
      const auto code = load_le<std::int16_t>(d + 10 * n + 2 * i);
      const unsigned char flags = d[12 * n + i];
      PhotometryStar s;
      s.color_present = code != kMissingColor;
      // The colour is in thousandths of a magnitude, so a code of 500 gives 0.5.
      s.bp_rp = s.color_present ? static_cast<float>(code) / 1000.0f : 0.0f;
      s.ra = sra;
      s.dec = sdec;
      s.g = g;
      // A set bit 0 marks the astrometry unreliable; the other flag bits are ignored.
      s.astrometry_reliable = (flags & 1u) == 0;
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace quorb::catalog::photometry
