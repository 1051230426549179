// IAU SatChecker's elements-at-epoch service as a historical source: cached answers near a
// time, else one request whose answer is published into the cache.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorb_http/client.hpp"
#include "quorb_satellites/cache.hpp"
#include "quorb_satellites/catalog.hpp"
#include "quorb_satellites/time.hpp"

namespace quorb_satellites::history {

/// One cached SatChecker answer.
struct HistoricalCatalogSnapshot {
  std::filesystem::path path;
  std::string source_url;
  double query_time = 0;
  double retrieved_at = 0;
  std::uint64_t size_bytes = 0;
};

/// The result of one SatChecker load.
struct SatCheckerLoad {
  SatelliteCatalog catalog;
  std::filesystem::path cache_path;
  HistoricalCatalogSnapshot snapshot;
  cache::CacheState cache_state = cache::CacheState::kCacheOnly;
  /// A housekeeping problem that did not stop the load.
  std::optional<std::string> warning;
};

/// `address` + ("&" or "?") + "epoch=" + the Julian date with 8 decimals + "&format=txt".
[[nodiscard]] std::string request_url(std::string_view address, double t);

/// The answer files of `dir` ("satchecker-epoch-" Q "-cached-" R ".tle"), by query time then
/// retrieval time.
[[nodiscard]] std::expected<std::vector<HistoricalCatalogSnapshot>, Error> history_inventory_in(
    const std::filesystem::path& dir, std::string_view address);

/// Parses one answer file's text; cache state "cache-only".
[[nodiscard]] std::expected<SatCheckerLoad, Error> parsed_snapshot(
    std::string text, HistoricalCatalogSnapshot snapshot);

/// The settings of a SatChecker source.
struct SatCheckerSettings {
  std::filesystem::path cache_dir;
  std::string address;  ///< ends in "/tools/tles-at-epoch/"
  double max_distance_s = 43'200;
  std::uint64_t size_limit = cache::kDefaultSizeLimit;
  cache::LockPolicy lock;
};

class SatCheckerSource {
 public:
  /// HttpClient when the client cannot be built.
  [[nodiscard]] static std::expected<SatCheckerSource, Error> create(SatCheckerSettings settings);

  [[nodiscard]] std::expected<SatCheckerLoad, Error> load_at(UtcTimestamp t) const;
  [[nodiscard]] const SatCheckerSettings& settings() const noexcept { return settings_; }

 private:
  SatCheckerSource(SatCheckerSettings s, quorb_http::Client c)
      : settings_(std::move(s)), client_(std::move(c)) {}
  [[nodiscard]] std::expected<std::optional<SatCheckerLoad>, Error> load_nearest(
      UtcTimestamp t) const;
  [[nodiscard]] std::expected<SatCheckerLoad, Error> download(UtcTimestamp t) const;

  SatCheckerSettings settings_;
  quorb_http::Client client_;
};

}  // namespace quorb_satellites::history
