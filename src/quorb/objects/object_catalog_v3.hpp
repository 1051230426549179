// The v3 object section "QUORBOB3": objects, a declination-band tile index and a sorted name
// index, read in place from a shared read-only memory map.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorb/objects/objects_model.hpp"
#include "quorb_base/io_error.hpp"
#include "quorb_base/mapped_file.hpp"

namespace quorb::object_catalog_v3 {

using quorb_base::IoError;

/// Size of the section header.
inline constexpr std::uint64_t kHeaderSize = 104;
/// Largest accepted band count.
inline constexpr std::uint32_t kMaxBands = 4096;

/// The declination-band tile grid of a v3 section: bands of equal height from -90, each split
/// into equal ra tiles, fewer towards the poles.
class Grid {
 public:
  /// `bands` must lie in 1..kMaxBands.
  explicit Grid(std::uint32_t bands);

  [[nodiscard]] std::uint32_t bands() const noexcept {
    return static_cast<std::uint32_t>(counts_.size());
  }
  [[nodiscard]] std::uint32_t n_tiles() const noexcept { return n_tiles_; }
  [[nodiscard]] std::uint32_t band_first(std::uint32_t band) const { return firsts_[band]; }
  [[nodiscard]] std::uint32_t band_tiles(std::uint32_t band) const { return counts_[band]; }

 private:
  std::vector<std::uint32_t> firsts_;
  std::vector<std::uint32_t> counts_;
  std::uint32_t n_tiles_ = 0;
};

/// One entry of the name index.
struct NameEntry {
  std::uint32_t key_offset = 0;
  std::uint16_t key_length = 0;
  std::uint32_t name_offset = 0;
  std::uint16_t name_length = 0;
  std::uint32_t object = 0;
};

/// An opened v3 section. Immutable; reads decode from the map on demand.
class MappedObjectCatalog {
 public:
  /// Opens the section [offset, offset + length) of `map`, checking only its header.
  [[nodiscard]] static std::expected<MappedObjectCatalog, IoError> from_mmap(
      std::shared_ptr<const quorb_base::MappedFile> map, std::uint64_t offset,
      std::uint64_t length);

  [[nodiscard]] std::uint32_t object_count() const noexcept { return objects_; }
  [[nodiscard]] std::uint32_t tile_count() const noexcept { return tiles_; }
  [[nodiscard]] std::uint32_t name_count() const noexcept { return names_; }
  [[nodiscard]] const Grid& grid() const noexcept { return grid_; }
  /// The section's bytes as they lie in the map.
  [[nodiscard]] std::span<const std::byte> section_bytes() const noexcept;

  /// Object `i` with every text copied out of the map.
  [[nodiscard]] std::expected<objects::SkyObject, IoError> object(std::uint32_t i) const;
  /// The string-table text at (offset, length), borrowed from the map.
  [[nodiscard]] std::expected<std::string_view, IoError> string_from_ref(
      std::uint32_t offset, std::uint16_t length) const;
  /// The texts of string references [first, first + count).
  [[nodiscard]] std::expected<std::vector<std::string>, IoError> string_list(
      std::uint32_t first, std::uint16_t count) const;
  /// (first candidate, candidate count) of tile `t`.
  [[nodiscard]] std::expected<std::pair<std::uint32_t, std::uint32_t>, IoError> tile_range(
      std::uint32_t t) const;
  /// Distinct object indices registered in the tiles a cone touches, first appearance first.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, IoError> candidates(
      double ra_deg, double dec_deg, double radius_deg) const;
  [[nodiscard]] std::expected<NameEntry, IoError> name_entry(std::uint32_t i) const;
  /// The first name entry whose key is not less than `key` (byte order).
  [[nodiscard]] std::expected<std::uint32_t, IoError> lower_bound_name(std::string_view key) const;
  /// Every entry whose key equals `normalize_name(query)`, in entry order.
  [[nodiscard]] std::expected<std::vector<objects::ObjectNameMatch>, IoError> lookup_name(
      std::string_view query) const;

 private:
  MappedObjectCatalog(std::uint32_t bands) : grid_(bands) {}

  // Bytes [pos, pos + n) of the section, after the overflow and bounds checks.
  [[nodiscard]] std::expected<const std::byte*, IoError> at(std::uint64_t table_offset,
                                                            std::uint64_t index,
                                                            std::uint64_t record_size) const;

  Grid grid_;
  std::shared_ptr<const quorb_base::MappedFile> map_;
  std::uint64_t section_offset_ = 0;
  std::uint64_t section_length_ = 0;
  std::uint32_t objects_ = 0;
  std::uint32_t tiles_ = 0;
  std::uint32_t candidates_ = 0;
  std::uint32_t names_ = 0;
  std::uint32_t string_refs_ = 0;
  std::uint64_t string_table_length_ = 0;
  std::uint64_t objects_offset_ = 0;
  std::uint64_t tiles_offset_ = 0;
  std::uint64_t candidates_offset_ = 0;
  std::uint64_t names_offset_ = 0;
  std::uint64_t string_refs_offset_ = 0;
  std::uint64_t string_table_offset_ = 0;
};

/// The lookup key of a designation: alphanumeric characters only, fully upper-cased, with the
/// leading zeros of the first ASCII digit run removed ("m 031" -> "M31", "Sh2-001" -> "SH21").
[[nodiscard]] std::string normalize_name(std::string_view text);

}  // namespace quorb::object_catalog_v3
