// The SatChecker source: cached answers nearest a time, else one request, published.
#include "quorb_satellites/history.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "quorb_base/float_format.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_satellites/mirror.hpp"

namespace quorb_satellites::history {
namespace fs = std::filesystem;
namespace http = quorb_http;

namespace {

// The query time is rounded to whole milliseconds and saturated to the int64 range; for example,
// 1700000000.1234 s gives "1700000000123".
std::string query_ms_text(double t) {
  return std::to_string(quorb_base::saturating_cast<std::int64_t>(std::round(t * 1000.0)));
}

}  // namespace

std::string request_url(std::string_view address, double t) {
  const std::string jd = quorb_base::format_fixed(t / 86400.0 + 2440587.5, 8);
  const char* separator = address.find('?') == std::string_view::npos ? "?" : "&";
  return std::string(address) + separator + "epoch=" + jd + "&format=txt";
}

std::expected<std::vector<HistoricalCatalogSnapshot>, Error> history_inventory_in(
    const fs::path& dir, std::string_view address) {
  std::vector<HistoricalCatalogSnapshot> out;
  QUORB_ASSIGN_OR_RETURN(std::vector<std::string> names, cache::list_directory(dir, true));
  for (const std::string& name : names) {
    std::string_view n(name);
    // Names outside the expected pattern are skipped. The part between the prefix and ".tle" is
    // split at its first "-cached-", and both halves must parse as signed 64-bit integers.
    if (n.size() < 21 || !n.starts_with(cache::kSatCheckerPrefix) || !n.ends_with(".tle")) continue;
    n = n.substr(cache::kSatCheckerPrefix.size(), n.size() - cache::kSatCheckerPrefix.size() - 4);
    const auto at = n.find("-cached-");
    if (at == std::string_view::npos) continue;
    const auto q = cache::parse_signed_i64(n.substr(0, at));
    const auto r = cache::parse_signed_i64(n.substr(at + 8));
    if (!q || !r) continue;
    const fs::path path = dir / name;
    // lstat does not follow links, so symlinks and directories are skipped by S_ISREG. Any lstat
    // failure, including for a name removed after the listing, ends the whole scan with a read
    // error.
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return std::unexpected(
          cache::read_error(path, std::error_code(errno, std::system_category())));
    if (!S_ISREG(st.st_mode)) continue;
    // Q is stored in milliseconds, hence the division by 1000; R is stored in whole seconds. An
    // error from from_unix_seconds also ends the scan.
    QUORB_ASSIGN_OR_RETURN(UtcTimestamp qt,
                           UtcTimestamp::from_unix_seconds(static_cast<double>(*q) / 1000.0));
    QUORB_ASSIGN_OR_RETURN(UtcTimestamp rt,
                           UtcTimestamp::from_unix_seconds(static_cast<double>(*r)));
    // The source URL is rebuilt from the current address and the query time, not read from the
    // file.
    out.push_back({path, request_url(address, qt.unix_seconds()), qt.unix_seconds(),
                   rt.unix_seconds(), static_cast<std::uint64_t>(st.st_size)});
  }
  // Orders by query time, then by retrieval time; entries equal in both keep their listing order
  // because the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto qa = quorb_base::total_order_key(a.query_time);
    const auto qb = quorb_base::total_order_key(b.query_time);
    if (qa != qb) return qa < qb;
    return quorb_base::total_less(a.retrieved_at, b.retrieved_at);
  });
  return out;
}

// retrieved_at comes from the file name's R rather than the clock, and the state is always
// cache-only.
std::expected<SatCheckerLoad, Error> parsed_snapshot(std::string text,
                                                     HistoricalCatalogSnapshot snapshot) {
  QUORB_ASSIGN_OR_RETURN(SatelliteCatalog catalog,
                         SatelliteCatalog::from_tle_text(std::move(text), snapshot.source_url));
  catalog.retrieved_at_unix = snapshot.retrieved_at;
  fs::path cache_path = snapshot.path;
  return SatCheckerLoad{std::move(catalog), std::move(cache_path), std::move(snapshot),
                        cache::CacheState::kCacheOnly, std::nullopt};
}

std::expected<SatCheckerSource, Error> SatCheckerSource::create(SatCheckerSettings settings) {
  // A client failure is reported as an http_client error carrying the client's message.
  auto client = http::Client::create(cache::client_settings(settings.address));
  if (!client) return std::unexpected(Error::http_client(client.error().message()));
  return SatCheckerSource(std::move(settings), std::move(*client));
}

std::expected<std::optional<SatCheckerLoad>, Error> SatCheckerSource::load_nearest(
    UtcTimestamp t) const {
  QUORB_ASSIGN_OR_RETURN(auto snapshots,
                         history_inventory_in(settings_.cache_dir, settings_.address));
  // Snapshots are reordered nearest-first to t. The negated <= test also skips a NaN distance.
  // Unreadable, non-UTF-8 or unparsable files are passed over so that the next-nearest is tried,
  // and an empty optional results when none qualifies. An inventory error is returned instead.
  mirror::sort_by_distance(snapshots, t.unix_seconds());
  for (HistoricalCatalogSnapshot& s : snapshots) {
    if (!(std::fabs(s.query_time - t.unix_seconds()) <= settings_.max_distance_s)) continue;
    auto text = cache::read_cache_file(s.path);
    if (!text || cache::utf8_error_text(*text)) continue;
    auto load = parsed_snapshot(std::move(*text), s);
    if (load) return std::optional<SatCheckerLoad>(std::move(*load));
  }
  return std::optional<SatCheckerLoad>();
}

std::expected<SatCheckerLoad, Error> SatCheckerSource::load_at(UtcTimestamp t) const {
  // The cache lookup and the download are passed as callables; load_cached_or_fetched decides
  // which runs, under the lock policy and size limit.
  return cache::load_cached_or_fetched<SatCheckerLoad>(
      settings_.cache_dir, settings_.lock, settings_.size_limit, [&] { return load_nearest(t); },
      [&] { return download(t); });
}

std::expected<SatCheckerLoad, Error> SatCheckerSource::download(UtcTimestamp t) const {
  const fs::path& dir = settings_.cache_dir;
  const std::string url = request_url(settings_.address, t.unix_seconds());
  QUORB_ASSIGN_OR_RETURN(
      cache::CappedResponse response,
      cache::get_capped(client_, url, settings_.address, cache::kBodyCap, false, true));
  const std::string label = cache::response_label(response.head, url);
  if (auto bad = cache::utf8_error_text(response.body))
    return std::unexpected(Error::parse(label, *bad));
  // The retrieval time is taken after the body has passed the UTF-8 check.
  QUORB_ASSIGN_OR_RETURN(UtcTimestamp r, now_timestamp());
  const std::uint64_t size = response.body.size();
  // A copy is kept for publishing because the body is moved into from_tle_text; size is read
  // before the move for the same reason.
  const std::string text = response.body;
  QUORB_ASSIGN_OR_RETURN(SatelliteCatalog catalog,
                         SatelliteCatalog::from_tle_text(std::move(response.body), label));
  catalog.retrieved_at_unix = r.unix_seconds();
  const std::string q = query_ms_text(t.unix_seconds());
  const std::string rs = cache::saturating_i64_text(std::floor(r.unix_seconds()));
  // The name mirrors what history_inventory_in parses back: for t = 1700000000.1234 and r =
  // 1700000500.9 it ends "1700000000123-cached-1700000500.tle".
  const fs::path final_path =
      dir / (std::string(cache::kSatCheckerPrefix) + q + "-cached-" + rs + ".tle");
  const std::string temp_prefix = "." + std::string(cache::kSatCheckerPrefix) + q + "-" + rs + "-" +
                                  cache::process_id_text() + "-";
  // Publishing happens only after parsing succeeds, so an answer that fails to parse is never
  // written to the cache. The process id in the temporary prefix keeps concurrent processes'
  // temporary names apart.
  QUORB_TRY(cache::publish_atomically(final_path, temp_prefix, text));
  SatCheckerLoad load{std::move(catalog),
                      final_path,
                      {final_path, label, t.unix_seconds(), r.unix_seconds(), size},
                      cache::CacheState::kDownloaded,
                      std::nullopt};
  auto pruned = cache::enforce_cache_size_limit_in(dir, final_path, settings_.size_limit);
  // A pruning error, like a message from a successful pruning, becomes only a warning prefixed
  // with "cache size limit not enforced: "; the load itself still succeeds.
  load.warning = pruned ? *pruned : std::optional<std::string>(pruned.error().message());
  if (load.warning) load.warning = "cache size limit not enforced: " + *load.warning;
  return load;
}

}  // namespace quorb_satellites::history
