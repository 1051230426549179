// The mirror source: cached snapshots nearest a time, else the manifest's nearest entry,
// downloaded with size and digest checks, parsed and published into the cache.
#include "quorb_satellites/mirror.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "quorb_base/atomic_file.hpp"
#include "quorb_base/digest.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_download/bundle.hpp"

namespace quorb_satellites::mirror {
namespace fs = std::filesystem;
namespace http = quorb_http;
namespace bundle = quorb_download::bundle;

namespace {

// Accepts exactly 64 characters from 0–9 and a–f; any_hex64 also accepts A–F.
bool lowercase_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool any_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Rounds to whole milliseconds, saturated to int64; 12.3456 s gives "12346".
std::string query_ms_text(double query_time) {
  return std::to_string(quorb_base::saturating_cast<std::int64_t>(std::round(query_time * 1000.0)));
}

}  // namespace

// The cache name is the prefix, the query milliseconds, "-cached-", the floored retrieval second,
// "-", the digest and ".tle". For a query of 1.5 s and a retrieval at 99.9 s it is the prefix
// followed by "1500-cached-99-<digest>.tle". mirror_inventory_in parses the same layout back.
fs::path mirror_cache_path(const fs::path& dir, std::string_view digest, double query_time,
                           double retrieved_at) {
  return dir / (std::string(cache::kMirrorPrefix) + query_ms_text(query_time) + "-cached-" +
                cache::saturating_i64_text(std::floor(retrieved_at)) + "-" + std::string(digest) +
                ".tle");
}

std::expected<std::vector<MirrorCatalogSnapshot>, Error> mirror_inventory_in(
    const fs::path& dir, std::string_view base) {
  std::vector<MirrorCatalogSnapshot> out;
  QUORB_ASSIGN_OR_RETURN(std::vector<std::string> names, cache::list_directory(dir, true));
  for (const std::string& name : names) {
    std::string_view n(name);
    // The middle is split at the first "-cached-". After it, the retrieval seconds run up to the
    // next dash and the digest is everything after that dash. Names whose parts do not parse are
    // skipped, not reported.
    if (n.size() <= 22 || !n.starts_with(cache::kMirrorPrefix) || !n.ends_with(".tle")) continue;
    n = n.substr(cache::kMirrorPrefix.size(), n.size() - cache::kMirrorPrefix.size() - 4);
    const auto at = n.find("-cached-");
    if (at == std::string_view::npos) continue;
    const auto q = cache::parse_signed_i64(n.substr(0, at));
    const std::string_view rest = n.substr(at + 8);
    const auto dash = rest.find('-');
    if (!q || dash == std::string_view::npos) continue;
    const auto r = cache::parse_signed_i64(rest.substr(0, dash));
    const std::string_view digest = rest.substr(dash + 1);
    // An upper-case digest never matches the lowercase digest of any content.
    if (!r || !any_hex64(digest) || !lowercase_hex64(digest)) continue;
    const fs::path path = dir / name;
    struct ::stat st {};
    // Links and non-regular files are skipped, but a failing lstat ends the whole scan with a read
    // error.
    if (::lstat(path.c_str(), &st) != 0)
      return std::unexpected(
          cache::read_error(path, std::error_code(errno, std::system_category())));
    if (!S_ISREG(st.st_mode)) continue;
    QUORB_ASSIGN_OR_RETURN(UtcTimestamp qt,
                           UtcTimestamp::from_unix_seconds(static_cast<double>(*q) / 1000.0));
    QUORB_ASSIGN_OR_RETURN(UtcTimestamp rt,
                           UtcTimestamp::from_unix_seconds(static_cast<double>(*r)));
    // The source URL is derived from the digest under base + "/artifacts/".
    out.push_back({path,
                   std::string(base) + "/artifacts/" + std::string(digest) + "/satellites.tle",
                   std::string(digest), qt.unix_seconds(), rt.unix_seconds(),
                   static_cast<std::uint64_t>(st.st_size)});
  }
  // Sorted by query time alone; snapshots with equal query times keep their listing order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return quorb_base::total_less(a.query_time, b.query_time);
  });
  return out;
}

// The SHA-256 of the file's bytes must equal the digest taken from its name before the UTF-8 check
// and parsing run, so a changed cache file fails with a checksum error here.
std::expected<QuorbMirrorLoad, Error> parsed_snapshot(std::string bytes,
                                                      MirrorCatalogSnapshot snapshot) {
  const std::string digest = quorb_base::sha256_hex(bytes);
  if (digest != snapshot.sha256)
    return std::unexpected(Error::mirror_checksum(snapshot.path.string(), snapshot.sha256, digest));
  if (auto bad = cache::utf8_error_text(bytes))
    return std::unexpected(Error::parse(snapshot.source_url, *bad));
  QUORB_ASSIGN_OR_RETURN(SatelliteCatalog catalog,
                         SatelliteCatalog::from_tle_text(std::move(bytes), snapshot.source_url));
  // The retrieval time comes from the name, not the clock; the state is cache-only.
  catalog.retrieved_at_unix = snapshot.retrieved_at;
  fs::path cache_path = snapshot.path;
  return QuorbMirrorLoad{std::move(catalog), std::move(cache_path), std::move(snapshot),
                         cache::CacheState::kCacheOnly, std::nullopt};
}

std::expected<QuorbMirrorSource, Error> QuorbMirrorSource::create(MirrorSettings settings) {
  auto client = http::Client::create(cache::client_settings(settings.base));
  // Unlike the SatChecker source, a client failure is reported as a fetch error whose target reads
  // "HTTP client initialization".
  if (!client)
    return std::unexpected(Error::fetch("HTTP client initialization", client.error().message()));
  return QuorbMirrorSource(std::move(settings), std::move(*client));
}

std::expected<std::optional<QuorbMirrorLoad>, Error> QuorbMirrorSource::load_nearest(
    UtcTimestamp t) const {
  QUORB_ASSIGN_OR_RETURN(auto snapshots, mirror_inventory_in(settings_.cache_dir, settings_.base));
  // Nearest-first within max_distance_s, with NaN distances skipped by the negated test. A file
  // that cannot be read, or whose digest, text or parse fails, is passed over for the next one. An
  // empty optional tells load_at that nothing cached fits.
  sort_by_distance(snapshots, t.unix_seconds());
  for (MirrorCatalogSnapshot& s : snapshots) {
    if (!(std::fabs(s.query_time - t.unix_seconds()) <= settings_.max_distance_s)) continue;
    auto bytes = cache::read_cache_file(s.path);
    if (!bytes) continue;
    auto load = parsed_snapshot(std::move(*bytes), s);
    if (load) return std::optional<QuorbMirrorLoad>(std::move(*load));
  }
  return std::optional<QuorbMirrorLoad>();
}

std::expected<QuorbMirrorLoad, Error> QuorbMirrorSource::load_at(UtcTimestamp t) const {
  // The cached lookup and the manifest download are handed to load_cached_or_fetched, which
  // decides which runs under the lock policy and size limit.
  return cache::load_cached_or_fetched<QuorbMirrorLoad>(
      settings_.cache_dir, settings_.lock, settings_.size_limit, [&] { return load_nearest(t); },
      [&] { return download_nearest(t); });
}

std::expected<QuorbMirrorLoad, Error> QuorbMirrorSource::download_nearest(UtcTimestamp t) const {
  const fs::path& dir = settings_.cache_dir;
  const std::string manifest_url = settings_.base + "/manifest.json";
  // The manifest is fetched under kManifestCap, then parsed and validated before any entry in it
  // is used.
  QUORB_ASSIGN_OR_RETURN(
      cache::CappedResponse response,
      cache::get_capped(client_, manifest_url, manifest_url, cache::kManifestCap));
  QUORB_ASSIGN_OR_RETURN(SatelliteMirrorManifest manifest,
                         SatelliteMirrorManifest::read(response.body, manifest_url));
  QUORB_TRY(manifest.validate(manifest_url));
  // An error from nearest propagates; a null entry means no snapshot lies within max_distance_s
  // and becomes no_mirror_snapshot with t in RFC 3339.
  QUORB_ASSIGN_OR_RETURN(const SatelliteMirrorEntry* entry,
                         manifest.nearest(t, settings_.max_distance_s));
  if (!entry) return std::unexpected(Error::no_mirror_snapshot(t.to_rfc3339()));
  // The file name uses the entry's query time, not t, and the retrieval time is now.
  QUORB_ASSIGN_OR_RETURN(UtcTimestamp q, entry->query_time());
  const std::string artifact_url = settings_.base + "/" + entry->key;
  QUORB_ASSIGN_OR_RETURN(UtcTimestamp r, now_timestamp());
  const fs::path final_path =
      mirror_cache_path(dir, entry->sha256, q.unix_seconds(), r.unix_seconds());
  // The temporary name keeps the ".{stem}....partial" pattern that the size limit cleans up.
  const std::string prefix = "." + std::string(cache::kMirrorPrefix) +
                             query_ms_text(q.unix_seconds()) + "-" + cache::process_id_text() + "-";
  auto file = quorb_base::AtomicFile::create(final_path, prefix, ".partial");
  // A failure to create the temporary file is reported as a read error on dir joined with the
  // prefix.
  if (!file) return std::unexpected(cache::read_error(dir / prefix, file.error()));
  const fs::path temp = file->temp_path();

  // The plain URL labels the checks of the decoded text; "(zstd transport)" those of the body.
  bundle::DownloadTarget target;
  target.name = artifact_url;
  target.url = artifact_url;
  target.sha256 = entry->sha256;
  target.bytes = entry->size_bytes;
  // For zstd entries the encoded digest and size are also passed for the transport checks; other
  // entries use the plain digest and size only.
  if (entry->encoding == MirrorEncoding::kZstd)
    target.encoded = bundle::EncodedObject{*entry->encoded_sha256, *entry->encoded_size_bytes};
  if (auto streamed = bundle::stream_to_temp(client_, target, temp); !streamed)
    return std::unexpected(Error::from_download(streamed.error()));
  // The streamed file is read back to check its UTF-8, parse it and take its size.
  QUORB_ASSIGN_OR_RETURN(std::string text, cache::read_cache_file(temp));
  if (auto bad = cache::utf8_error_text(text))
    return std::unexpected(Error::parse(artifact_url, *bad));
  const std::uint64_t size = text.size();
  QUORB_ASSIGN_OR_RETURN(SatelliteCatalog catalog,
                         SatelliteCatalog::from_tle_text(std::move(text), artifact_url));
  catalog.retrieved_at_unix = r.unix_seconds();
  // The commit comes only after parsing succeeds, so an artifact that fails to parse never appears
  // under the final name.
  if (auto c = file->commit(); !c) return std::unexpected(cache::read_error(temp, c.error()));

  QuorbMirrorLoad load{
      std::move(catalog),
      final_path,
      {final_path, artifact_url, entry->sha256, q.unix_seconds(), r.unix_seconds(), size},
      cache::CacheState::kDownloaded,
      std::nullopt};
  auto pruned = cache::enforce_cache_size_limit_in(dir, final_path, settings_.size_limit);
  // Pruning trouble, or a message from pruning, becomes a prefixed warning only; the download
  // still counts as successful.
  load.warning = pruned ? *pruned : std::optional<std::string>(pruned.error().message());
  if (load.warning) load.warning = "cache size limit not enforced: " + *load.warning;
  return load;
}

}  // namespace quorb_satellites::mirror
