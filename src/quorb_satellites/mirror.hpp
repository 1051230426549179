// The dated satellite-snapshot mirror: its manifest (reading, rules, nearest entry), the cached
// mirror snapshots and the mirror source that finds or downloads the snapshot nearest a time.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_base/total_order.hpp"
#include "quorb_http/client.hpp"
#include "quorb_satellites/cache.hpp"
#include "quorb_satellites/catalog.hpp"
#include "quorb_satellites/time.hpp"

namespace quorb_satellites::mirror {

/// How an artifact is transported.
enum class MirrorEncoding : std::uint8_t { kIdentity, kZstd };

/// One snapshot of the manifest.
struct SatelliteMirrorEntry {
  std::string query_time_utc;
  std::string source_url;
  std::string key;
  std::string sha256;
  std::uint64_t size_bytes = 0;
  MirrorEncoding encoding = MirrorEncoding::kIdentity;
  std::optional<std::string> encoded_sha256;
  std::optional<std::uint64_t> encoded_size_bytes;

  /// `query_time_utc` parsed; InvalidMirrorManifest from `key` ("invalid query_time_utc: {}").
  [[nodiscard]] std::expected<UtcTimestamp, Error> query_time() const;
};

/// The manifest document, schema version 1.
struct SatelliteMirrorManifest {
  std::uint32_t schema_version = 0;
  std::string generated_at_utc;
  std::vector<SatelliteMirrorEntry> snapshots;

  /// One JSON document with exactly the known members; InvalidMirrorManifest from `url` with
  /// the reader's text on any failure.
  [[nodiscard]] static std::expected<SatelliteMirrorManifest, Error> read(std::string_view body,
                                                                          const std::string& url);
  /// The first broken rule, in the documented order.
  [[nodiscard]] std::expected<void, Error> validate(const std::string& label) const;
  /// The entry nearest `t` within `max_distance_s` (inclusive); a later entry wins a tie.
  [[nodiscard]] std::expected<const SatelliteMirrorEntry*, Error> nearest(
      UtcTimestamp t, double max_distance_s) const;
};

/// One cached mirror snapshot file.
struct MirrorCatalogSnapshot {
  std::filesystem::path path;
  std::string source_url;
  std::string sha256;
  double query_time = 0;
  double retrieved_at = 0;
  std::uint64_t size_bytes = 0;
};

/// The result of one mirror load.
struct QuorbMirrorLoad {
  SatelliteCatalog catalog;
  std::filesystem::path cache_path;
  MirrorCatalogSnapshot snapshot;
  cache::CacheState cache_state = cache::CacheState::kCacheOnly;
  /// A housekeeping problem that did not stop the load.
  std::optional<std::string> warning;
};

/// "quorb-mirror-epoch-" Q "-cached-" R "-" H ".tle" in `dir`: Q the query milliseconds rounded
/// half away from zero, R the retrieval seconds rounded down (both saturating, NaN 0).
[[nodiscard]] std::filesystem::path mirror_cache_path(const std::filesystem::path& dir,
                                                      std::string_view digest, double query_time,
                                                      double retrieved_at);

/// The cached mirror snapshots of `dir`, by query time (stable). Names carrying an upper-case
/// digest are not listed: they could never verify.
[[nodiscard]] std::expected<std::vector<MirrorCatalogSnapshot>, Error> mirror_inventory_in(
    const std::filesystem::path& dir, std::string_view base);

/// Verifies the digest of `bytes`, decodes UTF-8 and parses TLE; cache state "cache-only".
[[nodiscard]] std::expected<QuorbMirrorLoad, Error> parsed_snapshot(std::string bytes,
                                                                    MirrorCatalogSnapshot snapshot);

/// Stable sort by |query time - t|; ties: later query time, then later retrieval, first.
template <typename Snapshot>
void sort_by_distance(std::vector<Snapshot>& snapshots, double t) {
  using quorb_base::total_order_key;
  std::stable_sort(snapshots.begin(), snapshots.end(), [t](const Snapshot& a, const Snapshot& b) {
    const auto da = total_order_key(std::fabs(a.query_time - t));
    const auto db = total_order_key(std::fabs(b.query_time - t));
    if (da != db) return da < db;
    const auto qa = total_order_key(a.query_time), qb = total_order_key(b.query_time);
    if (qa != qb) return qa > qb;
    return total_order_key(a.retrieved_at) > total_order_key(b.retrieved_at);
  });
}

/// The settings of a mirror source.
struct MirrorSettings {
  std::filesystem::path cache_dir;
  std::string base;  ///< ends in "/satellites/v1"
  double max_distance_s = 43'200;
  std::uint64_t size_limit = cache::kDefaultSizeLimit;
  cache::LockPolicy lock;
};

/// The mirror provider: cache first, then manifest and verified artifact download.
class QuorbMirrorSource {
 public:
  /// Fetch "HTTP client initialization" when the client cannot be built.
  [[nodiscard]] static std::expected<QuorbMirrorSource, Error> create(MirrorSettings settings);

  [[nodiscard]] std::expected<QuorbMirrorLoad, Error> load_at(UtcTimestamp t) const;
  [[nodiscard]] const MirrorSettings& settings() const noexcept { return settings_; }

 private:
  QuorbMirrorSource(MirrorSettings s, quorb_http::Client c)
      : settings_(std::move(s)), client_(std::move(c)) {}
  [[nodiscard]] std::expected<std::optional<QuorbMirrorLoad>, Error> load_nearest(
      UtcTimestamp t) const;
  [[nodiscard]] std::expected<QuorbMirrorLoad, Error> download_nearest(UtcTimestamp t) const;

  MirrorSettings settings_;
  quorb_http::Client client_;
};

}  // namespace quorb_satellites::mirror
