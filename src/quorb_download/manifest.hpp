// The catalog bundle manifest: reading, validation, safe names, the dataset table and planning.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorb_download/error.hpp"

namespace quorb_download::manifest {

/// The known dataset files, in their fixed order (which Python error messages show).
enum class CatalogDataset : std::uint8_t {
  kBlindGaia16,
  kStarsGaiaPhotometry,
  kMinorBodies,
  kObjectDistances,
  kObjects,
  kStarDistances,
  kStarsDeepGaia17,
  kStarsDeepGaia20,
  kStarsGaia,
  kStarsLiteTycho2,
  kStarsLiteTycho2Ids,
  kTransients,
};

/// File names of every `CatalogDataset`, indexed by the enumeration.
inline constexpr std::array<std::string_view, 12> kDatasetFileNames = {
    "blind-gaia16.idx",
    "stars-gaia-photometry.bin",
    "minor-bodies.bin",
    "object-distances.bin",
    "objects.bin",
    "star-distances.bin",
    "stars-deep-gaia17.bin",
    "stars-deep-gaia20.bin",
    "stars-gaia.bin",
    "stars-lite-tycho2.bin",
    "stars-lite-tycho2.ids.bin",
    "transients.bin",
};

/// The standard bundle: every manifest lists these, in this order for the completeness check.
inline constexpr std::array<std::string_view, 8> STANDARD_DATASETS = {
    "blind-gaia16.idx",          "minor-bodies.bin", "objects.bin",
    "stars-deep-gaia17.bin",     "stars-gaia.bin",   "stars-lite-tycho2.bin",
    "stars-lite-tycho2.ids.bin", "transients.bin",
};

[[nodiscard]] constexpr std::string_view file_name(CatalogDataset d) noexcept {
  return kDatasetFileNames[static_cast<std::size_t>(d)];
}

/// A requested set: the standard bundle (`All`) or an ordered set of names (`Named`).
class CatalogSet {
 public:
  [[nodiscard]] static CatalogSet all() { return CatalogSet(std::nullopt); }
  [[nodiscard]] static CatalogSet named(std::set<std::string> names = {}) {
    return CatalogSet(std::move(names));
  }
  /// The set with the dataset's file name added; `All` is returned unchanged.
  [[nodiscard]] static CatalogSet with(CatalogSet set, CatalogDataset dataset);

  [[nodiscard]] bool is_all() const noexcept { return !names_; }
  /// The names of a `Named` set (byte-wise ascending); empty for `All`.
  [[nodiscard]] const std::set<std::string>& names() const noexcept;

 private:
  explicit CatalogSet(std::optional<std::set<std::string>> names) : names_(std::move(names)) {}
  std::optional<std::set<std::string>> names_;
};

/// One file of the bundle.
struct ManifestFile {
  std::string name;
  std::optional<std::string> key;  ///< object path below the base address (v4 only)
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

/// One alternate encoded copy of a file.
struct ManifestTransport {
  std::string name;
  std::string encoding;
  std::string key;
  std::uint64_t bytes = 0;
  std::string sha256;
  friend bool operator==(const ManifestTransport&, const ManifestTransport&) = default;
};

/// A manifest that has passed every check of `BundleManifestDocument::parse`.
struct BundleManifest {
  std::string version;
  std::vector<ManifestFile> files;
  std::vector<ManifestTransport> transports;

  /// 2 or 4 from the version prefix (0 when the version is not supported).
  [[nodiscard]] int version_number() const noexcept;
  /// Checks the version and the file entries (not the transports).
  [[nodiscard]] std::expected<void, Error> validate() const;
  /// Copies of the file entries to fetch for `set`, in document order.
  [[nodiscard]] std::expected<std::vector<ManifestFile>, Error> plan(const CatalogSet& set) const;
};

/// The JSON layer of the manifest.
struct BundleManifestDocument {
  /// Reads and validates raw manifest bytes: ManifestJson for JSON faults, InvalidManifest for
  /// broken rules.
  [[nodiscard]] static std::expected<BundleManifest, Error> parse(std::string_view bytes);
};

/// Refuses "", ".", "..", names with "/" or a backslash, and names with control characters
/// (which no file name of a bundle needs).
[[nodiscard]] std::expected<void, Error> validate_file_name(std::string_view name);

/// `text` between double quotes with backslash escapes (\\, \", \t, \r, \n, \0, \u{hex}).
[[nodiscard]] std::string quote_text(std::string_view text);

}  // namespace quorb_download::manifest
