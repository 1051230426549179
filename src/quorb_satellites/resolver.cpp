// The provider cascade.
#include "quorb_satellites/resolver.hpp"

#include <cmath>

namespace quorb_satellites::resolver {
namespace fs = std::filesystem;

// The return after the switch covers values outside the enumerators, which map to the CelesTrak
// name.
std::string_view provider_name(CatalogProvider p) noexcept {
  switch (p) {
    case CatalogProvider::kCelesTrakActive:
      return "celestrak-active";
    case CatalogProvider::kQuorbMirror:
      return "quorb-mirror";
    case CatalogProvider::kIauSatChecker:
      return "iau-satchecker";
  }
  return "celestrak-active";
}

// CelesTrak loads carry no query time. Only mirror and SatChecker loads may reach the distance
// lambda in load_historical_at, which dereferences it.
OrbitalCatalogLoad OrbitalCatalogLoad::from(celestrak::CelesTrakLoad load) {
  return {std::move(load.catalog),
          std::nullopt,
          std::move(load.snapshot.path),
          load.snapshot.retrieved_at,
          load.snapshot.size,
          CatalogProvider::kCelesTrakActive,
          std::move(load.cache_path),
          std::move(load.warning),
          load.cache_state};
}

// Fields are given positionally in the same order as the CelesTrak overload, with the snapshot
// query time in place of nullopt.
OrbitalCatalogLoad OrbitalCatalogLoad::from(mirror::QuorbMirrorLoad load) {
  return {std::move(load.catalog),    load.snapshot.query_time, std::move(load.snapshot.path),
          load.snapshot.retrieved_at, load.snapshot.size_bytes, CatalogProvider::kQuorbMirror,
          std::move(load.cache_path), std::move(load.warning),  load.cache_state};
}

OrbitalCatalogLoad OrbitalCatalogLoad::from(history::SatCheckerLoad load) {
  return {std::move(load.catalog),    load.snapshot.query_time, std::move(load.snapshot.path),
          load.snapshot.retrieved_at, load.snapshot.size_bytes, CatalogProvider::kIauSatChecker,
          std::move(load.cache_path), std::move(load.warning),  load.cache_state};
}

namespace {

// What one provider's cache pass found, and what it had to report without failing.
struct Candidate {
  // Empty when no cached snapshot both read and parsed.
  std::optional<OrbitalCatalogLoad> load;
  // Collects size-limit and damaged-snapshot notes; it is returned even when a load was found.
  std::optional<std::string> warning;
};

// Enforces the size limit under the exclusive lock, then walks the provider's cached snapshots
// nearest first under the shared lock; a damaged snapshot is skipped with a warning.
template <typename Snapshot, typename Inventory, typename Parse>
std::expected<Candidate, Error> cache_pass(const fs::path& dir, std::uint64_t limit,
                                           const cache::LockPolicy& policy, UtcTimestamp t,
                                           Inventory&& list, Parse&& parse) {
  Candidate c;
  {
    // The exclusive lock lives only inside this block, so it is released before the shared lock
    // below is taken. A size-limit problem becomes a warning, while a lock or enforcement error
    // aborts the pass.
    QUORB_ASSIGN_OR_RETURN(cache::CacheLock lock, cache::acquire_lock(dir, true, policy));
    QUORB_ASSIGN_OR_RETURN(auto problem,
                           cache::enforce_cache_size_limit_in(dir, std::nullopt, limit));
    if (problem) c.warning = "cache size limit not enforced: " + *problem;
  }
  QUORB_ASSIGN_OR_RETURN(cache::CacheLock lock, cache::acquire_lock(dir, false, policy));
  // Listed under the shared lock, then ordered nearest first: ties go to the later query time,
  // then the later retrieval.
  QUORB_ASSIGN_OR_RETURN(std::vector<Snapshot> snapshots, list());
  mirror::sort_by_distance(snapshots, t.unix_seconds());
  std::optional<Error> skipped;
  // The first snapshot that both reads and parses is used. A failed one is skipped, and only the
  // last failure's message is kept.
  for (Snapshot& s : snapshots) {
    auto bytes = cache::read_cache_file(s.path);
    if (!bytes) {
      skipped = bytes.error();
      continue;
    }
    auto load = parse(std::move(*bytes), s);
    if (!load) {
      skipped = load.error();
      continue;
    }
    c.load = OrbitalCatalogLoad::from(std::move(*load));
    break;
  }
  // The warning is reported even when a later snapshot succeeded.
  if (skipped)
    c.warning = cache::join_warnings(std::move(c.warning),
                                     "skipped a damaged cached snapshot: " + skipped->message());
  return c;
}

// A missing manifest entry and an HTTP 404 both mean the mirror simply has nothing. The fallback
// then stays silent about the mirror; any other mirror error is reported.
bool mirror_has_nothing(const Error& e) {
  return e.kind() == Error::Kind::kNoMirrorSnapshot ||
         (e.kind() == Error::Kind::kHttpStatus && e.message().ends_with(" returned HTTP 404"));
}

}  // namespace

// Times more than kRecentS seconds before clock() use the historical cascade. Recent and future
// times load the active CelesTrak catalog.
std::expected<OrbitalCatalogLoad, Error> OrbitalCatalogSource::load_at(UtcTimestamp t) const {
  QUORB_ASSIGN_OR_RETURN(UtcTimestamp now, clock());
  if (now.unix_seconds() - t.unix_seconds() > kRecentS) return load_historical_at(t);
  QUORB_ASSIGN_OR_RETURN(celestrak::CelesTrakLoad load, celestrak.load_active());
  return OrbitalCatalogLoad::from(std::move(load));
}

std::expected<OrbitalCatalogLoad, Error> OrbitalCatalogSource::load_historical_at(
    UtcTimestamp t) const {
  const auto& ms = mirror.settings();
  const auto& hs = satchecker.settings();
  // Both cache passes run before any choice is made. A lock or inventory error in either one fails
  // the whole load, while damaged files only warn.
  QUORB_ASSIGN_OR_RETURN(Candidate from_mirror,
                         (cache_pass<mirror::MirrorCatalogSnapshot>(
                             ms.cache_dir, ms.size_limit, ms.lock, t,
                             [&] { return mirror::mirror_inventory_in(ms.cache_dir, ms.base); },
                             [](std::string bytes, const mirror::MirrorCatalogSnapshot& s) {
                               return mirror::parsed_snapshot(std::move(bytes), s);
                             })));
  QUORB_ASSIGN_OR_RETURN(
      Candidate from_history,
      (cache_pass<history::HistoricalCatalogSnapshot>(
          hs.cache_dir, hs.size_limit, hs.lock, t,
          [&] { return history::history_inventory_in(hs.cache_dir, hs.address); },
          [](std::string text, const history::HistoricalCatalogSnapshot& s)
              -> std::expected<history::SatCheckerLoad, Error> {
            if (auto bad = cache::utf8_error_text(text))
              return std::unexpected(Error::parse(s.source_url, *bad));
            return history::parsed_snapshot(std::move(text), s);
          })));
  // Notes from both passes are attached to whichever load is finally returned, including a fresh
  // download.
  const std::optional<std::string> notes =
      cache::join_warnings(std::move(from_mirror.warning), std::move(from_history.warning));
  auto finish = [&](OrbitalCatalogLoad load) {
    load.warning = cache::join_warnings(std::move(load.warning), notes);
    return load;
  };

  std::optional<OrbitalCatalogLoad> chosen;
  auto distance = [&](const OrbitalCatalogLoad& l) {
    return std::fabs(*l.snapshot_query_time - t.unix_seconds());
  };
  // When both caches have a candidate, history wins only if strictly nearer; equal distance keeps
  // the mirror snapshot.
  if (from_mirror.load && from_history.load)
    chosen = distance(*from_history.load) < distance(*from_mirror.load)
                 ? std::move(from_history.load)
                 : std::move(from_mirror.load);
  else if (from_mirror.load)
    chosen = std::move(from_mirror.load);
  else if (from_history.load)
    chosen = std::move(from_history.load);
  // Cached snapshots are accepted only within the SatChecker setting hs.max_distance_s, whichever
  // provider supplied them. Beyond it, the network is tried.
  if (chosen && distance(*chosen) <= hs.max_distance_s) return finish(std::move(*chosen));

  // The mirror source tries its own lookup first. Its error is kept so it can be reported if the
  // SatChecker fallback succeeds.
  auto from_mirror_load = mirror.load_at(t);
  if (from_mirror_load) return finish(OrbitalCatalogLoad::from(std::move(*from_mirror_load)));
  const Error mirror_error = from_mirror_load.error();
  // A SatChecker failure is returned as is, and the mirror error is dropped.
  QUORB_ASSIGN_OR_RETURN(history::SatCheckerLoad answer, satchecker.load_at(t));
  OrbitalCatalogLoad load = OrbitalCatalogLoad::from(std::move(answer));
  // Mentions the mirror only when it failed for a reason other than having nothing.
  if (!mirror_has_nothing(mirror_error))
    load.warning = cache::join_warnings(
        "Quorb satellite mirror unavailable; used IAU SatChecker: " + mirror_error.message(),
        std::move(load.warning));
  return finish(std::move(load));
}

}  // namespace quorb_satellites::resolver
