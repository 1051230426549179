// The CelesTrak active-set source.
#include "quorb_satellites/celestrak.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "quorb_base/total_order.hpp"
#include "quorb_base/utf8.hpp"

namespace quorb_satellites::celestrak {
namespace fs = std::filesystem;
namespace http = quorb_http;

namespace {

struct CacheSnapshot {
  fs::path path;
  double age = 0;  ///< seconds; infinity for "the largest duration"
  double retrieved_at = 0;
  std::uint64_t size = 0;
};

// Lists the cache directory and keeps only regular files whose names are at least 17 characters,
// start with the CelesTrak prefix and end in .json. lstat does not follow links, so a symbolic
// link is skipped, and a file that cannot be stat'ed fails the whole inventory. The result is
// ordered oldest first by retrieval time through quorb_base::total_order_key, with ties broken by
// path, and newest_valid walks it from the back.
std::expected<std::vector<CacheSnapshot>, Error> inventory(const fs::path& dir,
                                                           const Clock& clock) {
  QUORB_ASSIGN_OR_RETURN(UtcTimestamp now, clock());
  QUORB_ASSIGN_OR_RETURN(std::vector<std::string> names, cache::list_directory(dir, true));
  std::vector<CacheSnapshot> out;
  for (const std::string& name : names) {
    if (name.size() < 17 || !name.starts_with(cache::kCelesTrakPrefix) || !name.ends_with(".json"))
      continue;
    const fs::path path = dir / name;
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return std::unexpected(
          cache::read_error(path, std::error_code(errno, std::system_category())));
    if (!S_ISREG(st.st_mode)) continue;
    const double retrieved =
        cache::snapshot_retrieved_at(path, cache::unix_seconds_of_mtime(st.st_mtim));
    double age = std::numeric_limits<double>::infinity();
    // A negative retrieval time keeps the infinite age. With now at 1700000000, a set retrieved at
    // 1700000300 is within the 300-second skew and gets age 0. One retrieved at 1700000301 keeps
    // infinity, so no max_age limit accepts it.
    if (retrieved >= 0) {
      if (retrieved <= now.unix_seconds())
        age = now.unix_seconds() - retrieved;
      else if (retrieved - now.unix_seconds() <= kClockSkewS)
        age = 0;
    }
    out.push_back({path, age, retrieved, static_cast<std::uint64_t>(st.st_size)});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const auto ka = quorb_base::total_order_key(a.retrieved_at);
    const auto kb = quorb_base::total_order_key(b.retrieved_at);
    if (ka != kb) return ka < kb;
    return a.path < b.path;
  });
  return out;
}

}  // namespace

// Each byte must be a tab or printable ASCII. Spaces and tabs around the value are trimmed, one
// leading '+' is dropped, and the rest must be decimal digits that fit in 64 bits. For example "
// +120\t" gives 120, while "", "+", "++1", "1.5" and an HTTP date give none.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7e))) return std::nullopt;
  }
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // A digit string above the uint64 maximum makes from_chars report out of range, so it yields
  // none rather than a wrapped value.
  if (ec != std::errc() || p != value.data() + value.size()) return std::nullopt;
  return n;
}

// url_ is built from settings_.base after settings_ has been initialised from s, which holds
// because settings_ is declared before url_.
CelesTrakSource::CelesTrakSource(CelesTrakSettings s, http::Client c)
    : settings_(std::move(s)),
      url_(settings_.base + "/NORAD/elements/gp.php?GROUP=ACTIVE&FORMAT=JSON"),
      client_(std::move(c)) {}

std::expected<CelesTrakSource, Error> CelesTrakSource::create(CelesTrakSettings settings) {
  auto client = http::Client::create(cache::client_settings(settings.base));
  if (!client) return std::unexpected(Error::http_client(client.error().message()));
  return CelesTrakSource(std::move(settings), std::move(*client));
}

// Tries cached sets newest first and returns the first that passes: age within max_age when one is
// given, readable, valid UTF-8 and parsed as OMM JSON. The catalog is labelled with url_ and dated
// with the snapshot's retrieval time. An empty optional means nothing qualified; only an inventory
// failure is an error.
std::expected<std::optional<CelesTrakLoad>, Error> CelesTrakSource::newest_valid(
    std::optional<double> max_age, cache::CacheState state,
    std::optional<std::string> warning) const {
  QUORB_ASSIGN_OR_RETURN(std::vector<CacheSnapshot> snapshots,
                         inventory(settings_.cache_dir, settings_.clock));
  for (auto it = snapshots.rbegin(); it != snapshots.rend(); ++it) {
    if (max_age && !(it->age <= *max_age)) continue;
    auto text = cache::read_cache_file(it->path);
    if (!text || cache::utf8_error_text(*text)) continue;
    auto catalog = SatelliteCatalog::from_omm_json(std::move(*text), url_);
    if (!catalog) continue;
    catalog->retrieved_at_unix = it->retrieved_at;
    return std::optional<CelesTrakLoad>(CelesTrakLoad{std::move(*catalog),
                                                      it->path,
                                                      {it->path, it->retrieved_at, it->size},
                                                      std::move(warning),
                                                      state});
  }
  return std::optional<CelesTrakLoad>();
}

// Fetches the active set with a capped body. 403 and 429 become a rate-limit error carrying any
// whole-second Retry-After hint, and any other status outside 200 to 299 becomes a status error.
// The body is parsed before anything is written, so a response that does not parse leaves the
// cache untouched.
std::expected<CelesTrakLoad, Error> CelesTrakSource::download() const {
  QUORB_ASSIGN_OR_RETURN(cache::CappedResponse response,
                         cache::get_capped(client_, url_, url_, cache::kBodyCap, true));
  const std::uint16_t status = response.head.status;
  if (status == 403 || status == 429) {
    const auto retry =
        response.head.retry_after ? retry_after_seconds(*response.head.retry_after) : std::nullopt;
    return std::unexpected(Error::rate_limited(url_, status, retry));
  }
  if (status < 200 || status > 299) return std::unexpected(Error::http_status(url_, status));
  // Read as text the way HTTP clients do: ill-formed bytes become U+FFFD.
  if (cache::utf8_error_text(response.body)) response.body = quorb_base::utf8_lossy(response.body);
  QUORB_ASSIGN_OR_RETURN(UtcTimestamp now, settings_.clock());
  // A copy is kept because the body itself is moved into the parser, and these same bytes are then
  // published.
  const std::string text = response.body;
  QUORB_ASSIGN_OR_RETURN(SatelliteCatalog catalog,
                         SatelliteCatalog::from_omm_json(std::move(response.body), url_));
  catalog.retrieved_at_unix = now.unix_seconds();
  const std::string n = cache::saturating_i64_text(std::floor(now.unix_seconds()));
  const fs::path final_path =
      settings_.cache_dir / (std::string(cache::kCelesTrakPrefix) + n + ".json");
  // The temporary name starts with a dot and carries the process id, so it cannot match
  // inventory's prefix filter and writers in different processes do not share it.
  const std::string temp_prefix =
      "." + std::string(cache::kCelesTrakPrefix) + n + "-" + cache::process_id_text() + "-";
  QUORB_TRY(cache::publish_atomically(final_path, temp_prefix, text));
  CelesTrakLoad load{std::move(catalog),
                     final_path,
                     {final_path, now.unix_seconds(), text.size()},
                     std::nullopt,
                     cache::CacheState::kDownloaded};
  // The set is published: a failed pruning is reported beside it, not as a failed refresh.
  auto pruned =
      cache::enforce_cache_size_limit_in(settings_.cache_dir, final_path, settings_.size_limit);
  // pruned holds an optional message on success. Either that message or the error's message
  // becomes the warning, and the load is returned either way.
  std::optional<std::string> problem = pruned ? *pruned : pruned.error().message();
  if (problem) load.warning = "cache size limit not enforced: " + *problem;
  return load;
}

// Measures the managed cache under a lock taken with false and, only when the total exceeds the
// limit, prunes under a lock taken with true. It then looks for a set within kReuseWindowS under a
// false lock, and failing that looks again under a true lock before downloading, so a set
// published between the two locks is still reused. A failed download falls back to the newest set
// that parses, with the failure as its warning. Each lock is released at the end of its scope.
std::expected<CelesTrakLoad, Error> CelesTrakSource::load_active() const {
  const fs::path& dir = settings_.cache_dir;
  QUORB_TRY(cache::create_cache_dir(dir));
  std::optional<std::string> housekeeping;
  bool over_limit = false;
  {
    QUORB_ASSIGN_OR_RETURN(cache::CacheLock lock, cache::acquire_lock(dir, false, settings_.lock));
    QUORB_ASSIGN_OR_RETURN(auto managed, cache::managed_cache_inventory_in(dir));
    // Saturating: a sum past 64 bits is over any limit anyway.
    std::uint64_t total = 0;
    for (const auto& m : managed)
      total = m.size > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + m.size;
    over_limit = total > settings_.size_limit;
  }
  if (over_limit) {
    QUORB_ASSIGN_OR_RETURN(cache::CacheLock lock, cache::acquire_lock(dir, true, settings_.lock));
    QUORB_ASSIGN_OR_RETURN(
        housekeeping, cache::enforce_cache_size_limit_in(dir, std::nullopt, settings_.size_limit));
    if (housekeeping) housekeeping = "cache size limit not enforced: " + *housekeeping;
  }
  // Every successful result, whether fresh, downloaded or stale, carries the pruning warning
  // joined to its own.
  auto finish = [&](CelesTrakLoad load) {
    load.warning = cache::join_warnings(std::move(load.warning), housekeeping);
    return load;
  };
  {
    QUORB_ASSIGN_OR_RETURN(cache::CacheLock lock, cache::acquire_lock(dir, false, settings_.lock));
    QUORB_ASSIGN_OR_RETURN(auto fresh,
                           newest_valid(kReuseWindowS, cache::CacheState::kFresh, std::nullopt));
    if (fresh) return finish(std::move(*fresh));
  }
  QUORB_ASSIGN_OR_RETURN(cache::CacheLock lock, cache::acquire_lock(dir, true, settings_.lock));
  QUORB_ASSIGN_OR_RETURN(auto fresh,
                         newest_valid(kReuseWindowS, cache::CacheState::kFresh, std::nullopt));
  if (fresh) return finish(std::move(*fresh));
  auto downloaded = download();
  if (downloaded) return finish(std::move(*downloaded));
  // The error is copied out because the stale lookup runs first, and the download failure is
  // returned unchanged if that lookup finds nothing.
  const Error failure = downloaded.error();
  QUORB_ASSIGN_OR_RETURN(auto stale,
                         newest_valid(std::nullopt, cache::CacheState::kStaleFallback,
                                      "CelesTrak refresh failed: " + failure.message()));
  if (stale) return finish(std::move(*stale));
  return std::unexpected(failure);
}

}  // namespace quorb_satellites::celestrak
