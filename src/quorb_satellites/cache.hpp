// The satellite element cache directory: its advisory lock, atomic publication, capped response
// bodies, the inventory of managed files and the size limit, shared by the three providers.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_base/file_lock.hpp"
#include "quorb_http/client.hpp"
#include "quorb_satellites/error.hpp"

namespace quorb_satellites::cache {

/// How a provider load was served, in the order of the Python names.
enum class CacheState : std::uint8_t { kFresh, kDownloaded, kStaleFallback, kCacheOnly };

/// "fresh", "downloaded", "stale-fallback" or "cache-only".
[[nodiscard]] std::string_view cache_state_name(CacheState state) noexcept;

inline constexpr std::string_view kLockFileName = ".celestrak-active.lock";
inline constexpr std::string_view kCelesTrakPrefix = "celestrak-active-";
inline constexpr std::string_view kSatCheckerPrefix = "satchecker-epoch-";
inline constexpr std::string_view kMirrorPrefix = "quorb-mirror-epoch-";

/// 5 GiB, the size limit every provider is built with.
inline constexpr std::uint64_t kDefaultSizeLimit = 5'368'709'120;
/// The cap on every response body read into memory (256 MiB).
inline constexpr std::uint64_t kBodyCap = 268'435'456;
/// The cap on a mirror manifest (16 MiB).
inline constexpr std::uint64_t kManifestCap = 16'777'216;

/// How long lock requests wait and what may end the wait early.
struct LockPolicy {
  /// Polled between non-blocking attempts; true ends the wait ("interrupted ...").
  std::function<bool()> interrupted;
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds poll{100};
};

/// An advisory whole-file lock on the directory's lock file, held until dropped.
using CacheLock = quorb_base::FileLock;

/// Creates the directory (Read on failure), opens the lock file without following a link
/// (Read), then tries the shared or exclusive lock without blocking until it is granted, the
/// policy's interruption or time-out ends the wait (CacheLock), or flock fails (CacheLock).
[[nodiscard]] std::expected<CacheLock, Error> acquire_lock(const std::filesystem::path& dir,
                                                           bool exclusive,
                                                           const LockPolicy& policy);

/// Creates `dir` with its missing parents (0777 before the umask); Read with `dir` on failure.
[[nodiscard]] std::expected<void, Error> create_cache_dir(const std::filesystem::path& dir);

/// "failed to read {path}: {os error}" for a file-system failure.
[[nodiscard]] Error read_error(const std::filesystem::path& path, std::error_code code);

/// One file the size limit governs.
struct ManagedCacheSnapshot {
  std::filesystem::path path;
  double time = 0;  ///< retrieval time, Unix seconds
  std::uint64_t size = 0;
};

/// Regular files (links not followed) with managed names, oldest first, ties by path.
[[nodiscard]] std::expected<std::vector<ManagedCacheSnapshot>, Error> managed_cache_inventory_in(
    const std::filesystem::path& dir);

/// Deletes ".partial" leftovers of the three stems and then the oldest managed files until the
/// total is at most `limit`, never the newest nor `keep`. Listing failures are errors; a failed
/// deletion ends the enforcement and is returned as a warning text instead.
[[nodiscard]] std::expected<std::optional<std::string>, Error> enforce_cache_size_limit_in(
    const std::filesystem::path& dir, const std::optional<std::filesystem::path>& keep,
    std::uint64_t limit);

/// The retrieval time of a "celestrak-active-" N ".json" file: N when it is an unsigned decimal
/// (optional "+"), else `mtime`.
[[nodiscard]] double snapshot_retrieved_at(const std::filesystem::path& path, double mtime);

/// Writes `bytes` to a temporary file `temp_prefix` + random + ".partial" beside `final_path`
/// (created exclusively, links not followed), syncs it and renames it over `final_path`. On
/// failure the temporary file is removed; Read names it.
[[nodiscard]] std::expected<void, Error> publish_atomically(const std::filesystem::path& final_path,
                                                            std::string_view temp_prefix,
                                                            std::string_view bytes);

/// A response head with its whole body.
struct CappedResponse {
  quorb_http::ResponseHead head;
  std::string body;
};

/// A GET whose body is read into memory under `cap`: Fetch with `fetch_label` when no response
/// arrives (with the answering address when the body breaks off), HttpStatus for a status
/// outside 200..299 unless `accept_any_status`, ResponseTooLarge when the declared or the
/// running length passes the cap (a body of exactly `cap` bytes is accepted). The messages name
/// `url`, or the address that answered after redirects with `final_url_label`.
[[nodiscard]] std::expected<CappedResponse, Error> get_capped(
    const quorb_http::Client& client, const std::string& url, const std::string& fetch_label,
    std::uint64_t cap, bool accept_any_status = false, bool final_url_label = false);

/// The label "failed to fetch" and status messages use for a response: its final address.
[[nodiscard]] std::string response_label(const quorb_http::ResponseHead& head,
                                         const std::string& requested);

/// The HTTP client settings of the satellite providers; plain http only for an http base.
[[nodiscard]] quorb_http::ClientSettings client_settings(std::string_view base);

/// `old` joined with `more` by "; " (either may be empty).
[[nodiscard]] std::optional<std::string> join_warnings(std::optional<std::string> old,
                                                       std::optional<std::string> more);

/// Unix seconds of a file time (0 before 1970).
[[nodiscard]] double unix_seconds_of_mtime(const struct ::timespec& ts) noexcept;

/// The process id as decimal text.
[[nodiscard]] std::string process_id_text();

/// The signed 64-bit decimal text of a value, saturating, NaN giving 0.
[[nodiscard]] std::string saturating_i64_text(double value);

}  // namespace quorb_satellites::cache

namespace quorb_satellites::cache {

/// None for well-formed UTF-8, else "invalid utf-8 sequence of {} bytes from index {}" or, when
/// the text ends inside a character, "incomplete utf-8 byte sequence from index {}".
[[nodiscard]] std::optional<std::string> utf8_error_text(std::string_view bytes);

/// A signed decimal 64-bit integer: optional "+" or "-", then digits only, no overflow.
[[nodiscard]] std::optional<std::int64_t> parse_signed_i64(std::string_view text);

/// The entry names of `dir` in byte order (none for a missing directory when `missing_ok`);
/// Read with `dir` on failure.
[[nodiscard]] std::expected<std::vector<std::string>, Error> list_directory(
    const std::filesystem::path& dir, bool missing_ok);

/// Reads a whole regular file (links not followed) under a 256 MiB cap; Read on failure.
[[nodiscard]] std::expected<std::string, Error> read_cache_file(const std::filesystem::path& path);

/// The load of a dated snapshot through the cache: the size limit under the exclusive lock, the
/// nearest cached snapshot `find()` under a shared lock, again under the exclusive lock, else
/// `fetch()` under it; a housekeeping warning joins the load's own warning.
template <typename Load, typename Find, typename Fetch>
[[nodiscard]] std::expected<Load, Error> load_cached_or_fetched(const std::filesystem::path& dir,
                                                                const LockPolicy& policy,
                                                                std::uint64_t size_limit,
                                                                Find&& find, Fetch&& fetch) {
  if (auto made = create_cache_dir(dir); !made) return std::unexpected(made.error());
  std::optional<std::string> warning;
  {
    auto lock = acquire_lock(dir, true, policy);
    if (!lock) return std::unexpected(lock.error());
    auto enforced = enforce_cache_size_limit_in(dir, std::nullopt, size_limit);
    if (!enforced) return std::unexpected(enforced.error());
    warning = std::move(*enforced);
  }
  auto with_warning = [&](Load load) {
    load.warning = join_warnings(warning, std::move(load.warning));
    return load;
  };
  {
    auto lock = acquire_lock(dir, false, policy);
    if (!lock) return std::unexpected(lock.error());
    std::expected<std::optional<Load>, Error> found = find();
    if (!found) return std::unexpected(found.error());
    if (*found) return with_warning(std::move(**found));
  }
  auto lock = acquire_lock(dir, true, policy);
  if (!lock) return std::unexpected(lock.error());
  std::expected<std::optional<Load>, Error> found = find();
  if (!found) return std::unexpected(found.error());
  if (*found) return with_warning(std::move(**found));
  std::expected<Load, Error> fetched = fetch();
  if (!fetched) return std::unexpected(fetched.error());
  return with_warning(std::move(*fetched));
}

}  // namespace quorb_satellites::cache
