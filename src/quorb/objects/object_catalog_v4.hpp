// The v4 object catalog container: a header, a directory of sections, a canonical v3 section and
// optional detail, outline, provenance and capability sections.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorb/objects/object_catalog_v3.hpp"
#include "quorb/objects/objects_model.hpp"
#include "quorb_base/io_error.hpp"
#include "quorb_base/mapped_file.hpp"

namespace quorb::object_catalog_v4 {

using quorb_base::IoError;

inline constexpr std::uint64_t kHeaderSize = 64;
inline constexpr std::uint64_t kEntrySize = 96;

/// One directory entry.
struct SectionEntry {
  std::array<std::uint8_t, 16> tag{};
  std::uint16_t schema_version = 0;
  std::uint16_t schema_revision = 0;
  std::uint32_t flags = 0;
  std::uint32_t instance = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t item_count = 0;
  std::uint32_t record_size = 0;
  std::array<std::uint8_t, 32> digest{};

  [[nodiscard]] bool required() const noexcept { return (flags & 1U) != 0; }
  /// True when the tag is `name` padded with zero bytes.
  [[nodiscard]] bool has_tag(std::string_view name) const noexcept;
};

/// Reads directory entry `position` of the container in `bytes`. When `strict`, the reserved
/// fields must be zero.
[[nodiscard]] std::expected<SectionEntry, IoError> read_directory_entry(
    std::span<const std::byte> bytes, std::uint32_t position, bool strict);
/// True for the six section tags this reader knows.
[[nodiscard]] bool is_known_section(const std::array<std::uint8_t, 16>& tag) noexcept;
/// Checks the schema version of an entry of a known section.
[[nodiscard]] std::expected<void, IoError> validate_known_schema(const SectionEntry& entry);
/// The position of the entry tagged `tag`, if any; a second one is an error.
[[nodiscard]] std::expected<std::optional<std::size_t>, IoError> unique_section(
    std::span<const SectionEntry> entries, std::string_view tag);

/// An opened v4 container. Immutable; detail records are decoded afresh on each request.
class MappedObjectCatalog {
 public:
  /// Maps and validates the container at `path`.
  [[nodiscard]] static std::expected<MappedObjectCatalog, IoError> open(
      const std::filesystem::path& path);
  /// Validates a container that is already mapped.
  [[nodiscard]] static std::expected<MappedObjectCatalog, IoError> from_mmap(
      std::shared_ptr<const quorb_base::MappedFile> map);

  [[nodiscard]] const object_catalog_v3::MappedObjectCatalog& canonical() const noexcept {
    return canonical_;
  }
  [[nodiscard]] const std::vector<SectionEntry>& entries() const noexcept { return entries_; }
  /// The directory digest of the canonical section: the catalog's identity.
  [[nodiscard]] const std::array<std::uint8_t, 32>& canonical_digest() const noexcept {
    return entries_[canonical_index_].digest;
  }
  [[nodiscard]] std::uint64_t capabilities() const noexcept { return capabilities_; }
  [[nodiscard]] std::size_t unknown_optional_sections() const noexcept { return unknown_; }
  /// The provenance text's bytes, when the container has them.
  [[nodiscard]] std::optional<std::span<const std::byte>> provenance_json() const;

  /// Object `i`'s detail record; none when the container has no detail sections.
  [[nodiscard]] std::expected<std::optional<objects::ObjectDetails>, IoError> details(
      std::uint32_t i) const;

 private:
  MappedObjectCatalog(object_catalog_v3::MappedObjectCatalog canonical)
      : canonical_(std::move(canonical)) {}

  [[nodiscard]] std::span<const std::byte> section(std::size_t index) const;

  object_catalog_v3::MappedObjectCatalog canonical_;
  std::shared_ptr<const quorb_base::MappedFile> map_;
  std::vector<SectionEntry> entries_;
  std::size_t canonical_index_ = 0;
  std::optional<std::size_t> detail_index_;
  std::optional<std::size_t> detail_data_;
  std::optional<std::size_t> provenance_;
  std::optional<std::size_t> outline_vertices_;
  std::uint64_t capabilities_ = 0;
  std::size_t unknown_ = 0;
};

}  // namespace quorb::object_catalog_v4
