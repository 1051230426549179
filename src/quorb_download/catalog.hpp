// The catalog manager: cache root, cached manifest with its freshness rule, and the
// content-addressed artifact cache with one advisory lock per digest.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "quorb_base/file_lock.hpp"
#include "quorb_download/error.hpp"
#include "quorb_download/manifest.hpp"
#include "quorb_http/client.hpp"

namespace quorb_download::catalog {

/// The default base address, the catalog download server's v4 bundle location; a placeholder
/// that serves no bundle until a real server is named (fetch_catalogs asks for the setting).
inline constexpr std::string_view kDefaultBaseAddress = "https://catalogs.quorb.org/data/v4";
/// The same server's legacy bundle location.
inline constexpr std::string_view kLegacyBaseAddress = "https://catalogs.quorb.org/data/v2";

/// One ensured file of the cache.
struct CatalogArtifact {
  std::string name;
  std::string sha256;
  std::filesystem::path path;  ///< cache root/"objects"/sha256/name
  std::uint64_t bytes = 0;
};

/// The result of `ensure`: the manifest's version and the files by name (byte-wise ascending).
struct CatalogBundle {
  std::string version;
  std::map<std::string, CatalogArtifact> artifacts;
};

/// How a manager is built. Only the cache root and the base address have no default.
struct ManagerOptions {
  std::filesystem::path cache_root;
  std::string base_address{kDefaultBaseAddress};
  std::chrono::nanoseconds manifest_max_age = std::chrono::hours(24);
  /// The clock the cached manifest's age is measured against.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  quorb_http::ClientSettings client;
  /// Waiting for another holder of an artifact lock ends with an error after this long.
  std::chrono::milliseconds lock_timeout = std::chrono::minutes(15);
  /// Polled every half second while waiting for a lock: true ends the wait with an error.
  std::function<bool()> interrupted;
};

/// Owns the local catalog cache for one request; immutable once built.
class CatalogManager {
 public:
  /// Builds the HTTP client (Fetch "HTTP client initialization" when it cannot be built).
  [[nodiscard]] static std::expected<CatalogManager, Error> create(ManagerOptions options);

  [[nodiscard]] const std::filesystem::path& cache_root() const noexcept { return o_.cache_root; }
  [[nodiscard]] const std::string& base_address() const noexcept { return o_.base_address; }

  /// cache root/"manifests"/ the name for this base address. Touches no file.
  [[nodiscard]] std::filesystem::path manifest_path() const;
  /// The cached manifest, none when the file does not exist.
  [[nodiscard]] std::expected<std::optional<manifest::BundleManifest>, Error> read_cached_manifest()
      const;
  /// Whether the cached manifest is at most the maximum age old, or dated in the future.
  [[nodiscard]] std::expected<bool, Error> cached_manifest_is_fresh() const;
  /// Fetches, validates and caches the server's manifest.
  [[nodiscard]] std::expected<manifest::BundleManifest, Error> fetch_manifest() const;
  /// Atomically replaces the cached manifest with `bytes`.
  [[nodiscard]] std::expected<void, Error> write_cached_manifest(std::string_view bytes) const;
  /// The cached manifest while fresh, else the server's, else a stale cached one.
  [[nodiscard]] std::expected<manifest::BundleManifest, Error> load_manifest() const;

  /// Brings every planned file of `set` into the cache, one after another.
  [[nodiscard]] std::expected<CatalogBundle, Error> ensure(const manifest::CatalogSet& set) const;
  /// One planned file: the cached object when present with its size, else a verified download
  /// under the digest's lock. Returns the object's path.
  [[nodiscard]] std::expected<std::filesystem::path, Error> ensure_file(
      const manifest::ManifestFile& file, const manifest::ManifestTransport* transport) const;

 private:
  CatalogManager(ManagerOptions o, quorb_http::Client c)
      : o_(std::move(o)), client_(std::move(c)) {}

  [[nodiscard]] std::expected<void, Error> install(const manifest::ManifestFile& file,
                                                   const manifest::ManifestTransport* transport,
                                                   const std::filesystem::path& object,
                                                   const std::filesystem::path& temp) const;

  ManagerOptions o_;
  quorb_http::Client client_;
};

/// The cache root: `explicit_root` unchanged, else QUORB_CACHE_DIR (also when empty), else the
/// per-user cache directory joined with quorb/catalogs; CacheDirectory when none can be found.
[[nodiscard]] std::expected<std::filesystem::path, Error> resolve_cache_root(
    const std::optional<std::filesystem::path>& explicit_root);

/// Refuses an existing cache root that belongs to another user (a shared cache another account
/// controls could serve planted files); a missing root is fine.
[[nodiscard]] std::expected<void, Error> check_cache_root_owner(const std::filesystem::path& root);

/// Creates `dir` and its missing ancestors with mode 0700; Io "create directory" with `dir`.
[[nodiscard]] std::expected<void, Error> create_private_directories(
    const std::filesystem::path& dir);

/// The exclusive lock of one artifact: opens (creating with mode 0600, never truncating) and
/// locks `path`, polling a non-blocking lock every half second so that `interrupted` and
/// `timeout` can end the wait; Io "lock" on failure. Released when dropped.
[[nodiscard]] std::expected<quorb_base::FileLock, Error> acquire_artifact_lock(
    const std::filesystem::path& path, std::chrono::milliseconds timeout,
    const std::function<bool()>& interrupted);

}  // namespace quorb_download::catalog
