// The object-distance file "QUORBDS1": distances to the objects of one object catalog build.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb/objects/objects.hpp"
#include "quorb_base/io_error.hpp"

namespace quorb::catalog::distances {

/// Basis code of a typical distance produced by `estimate` (never stored in a file).
inline constexpr std::uint8_t kKindDefaultBasis = 4;

/// The four texts of one provenance record, in file order.
struct DistanceSource {
  std::array<std::string, 4> texts;
};

/// One 28-byte entry as stored.
struct RawEntry {
  std::uint32_t id = 0;
  float distance = 0.0F;
  float lower = 0.0F;
  float upper = 0.0F;
  std::uint32_t first_note = 0;
  std::uint32_t second_note = 0;
  std::uint8_t source = 0;
  std::uint8_t method = 0;
  std::uint8_t basis = 0;
};

/// A distance answer. Texts and the source refer into the ObjectDistances that produced it
/// (for a typical distance, `id` refers to the object passed to `estimate`).
struct DistanceRecord {
  std::optional<double> lower;
  std::optional<double> upper;
  std::string_view id;
  double distance = 0.0;
  const DistanceSource* source = nullptr;
  std::optional<std::string_view> first_note;
  std::optional<std::string_view> second_note;
  std::uint8_t basis = 0;
  std::uint8_t method = 0;
};

/// The file was built for another object catalog.
struct CatalogMismatch {
  std::string expected;
  std::string found;

  [[nodiscard]] std::string message() const;
  /// `CatalogMismatch { expected: "…", found: "…" }`.
  [[nodiscard]] std::string debug() const;
};

/// The identity of an object catalog: SHA-256 of its canonical objects (in memory), of its v3
/// section bytes, or the digest a v4 directory records for its canonical section.
[[nodiscard]] std::array<std::uint8_t, 32> catalog_identity(const objects::ObjectCatalog& catalog);

/// An opened distance file. Immutable; lookups never fail.
class ObjectDistances {
 public:
  /// Reads and validates the whole file, then checks it against `catalog`.
  [[nodiscard]] static std::expected<ObjectDistances, quorb_base::IoError> open(
      const std::filesystem::path& path, const objects::ObjectCatalog& catalog);
  /// Validates file contents already in memory, without the catalog check.
  [[nodiscard]] static std::expected<ObjectDistances, quorb_base::IoError> parse(
      std::vector<std::byte> bytes);

  /// Fails with the CatalogMismatch text when the file was built for another catalog.
  [[nodiscard]] std::expected<void, quorb_base::IoError> check_catalog(
      const objects::ObjectCatalog& catalog) const;

  [[nodiscard]] std::optional<DistanceRecord> get(std::string_view id) const;
  /// The object's own entry, else its first alias with an entry, else the typical distance of
  /// its kind.
  [[nodiscard]] std::optional<DistanceRecord> estimate(const objects::SkyObject& object) const;

  [[nodiscard]] const std::array<std::uint8_t, 32>& catalog_digest() const noexcept {
    return digest_;
  }
  [[nodiscard]] const std::string& catalog_name() const noexcept { return catalog_name_; }
  [[nodiscard]] const std::vector<DistanceSource>& sources() const noexcept { return sources_; }
  [[nodiscard]] const std::vector<RawEntry>& entries() const noexcept { return entries_; }

 private:
  ObjectDistances() = default;
  [[nodiscard]] DistanceRecord record(const RawEntry& e) const;

  std::array<std::uint8_t, 32> digest_{};
  std::string catalog_name_;
  std::vector<DistanceSource> sources_;
  std::vector<RawEntry> entries_;
  std::vector<std::byte> table_;
};

}  // namespace quorb::catalog::distances
