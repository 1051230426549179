// CelesTrak's current active set as OMM JSON, reused from the cache for two hours, with a stale
// fallback to the newest cached set that still parses.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "quorb_http/client.hpp"
#include "quorb_satellites/cache.hpp"
#include "quorb_satellites/catalog.hpp"

namespace quorb_satellites::celestrak {

/// The path, retrieval time and size of the cached set that served a load.
struct SnapshotFacts {
  std::filesystem::path path;
  double retrieved_at = 0;
  std::uint64_t size = 0;
};

struct CelesTrakLoad {
  SatelliteCatalog catalog;
  std::filesystem::path cache_path;
  SnapshotFacts snapshot;
  std::optional<std::string> warning;
  cache::CacheState cache_state = cache::CacheState::kFresh;
};

inline constexpr double kReuseWindowS = 7200;
inline constexpr double kClockSkewS = 300;

struct CelesTrakSettings {
  std::filesystem::path cache_dir;
  /// The service origin; the path and query of the active set are appended.
  std::string base;
  std::uint64_t size_limit = cache::kDefaultSizeLimit;
  cache::LockPolicy lock;
  /// Ages the cached sets and dates a download.
  Clock clock = now_timestamp;
};

class CelesTrakSource {
 public:
  /// HttpClient when the client cannot be built.
  [[nodiscard]] static std::expected<CelesTrakSource, Error> create(CelesTrakSettings settings);

  [[nodiscard]] std::expected<CelesTrakLoad, Error> load_active() const;
  /// base + "/NORAD/elements/gp.php?GROUP=ACTIVE&FORMAT=JSON".
  [[nodiscard]] const std::string& url() const noexcept { return url_; }

 private:
  CelesTrakSource(CelesTrakSettings s, quorb_http::Client c);
  [[nodiscard]] std::expected<std::optional<CelesTrakLoad>, Error> newest_valid(
      std::optional<double> max_age, cache::CacheState state,
      std::optional<std::string> warning) const;
  [[nodiscard]] std::expected<CelesTrakLoad, Error> download() const;

  CelesTrakSettings settings_;
  std::string url_;
  quorb_http::Client client_;
};

/// The rate-limit hint of a Retry-After value: whole seconds only (optional "+", surrounding
/// white space), printable ASCII and tabs; none for a date or anything else.
[[nodiscard]] std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

}  // namespace quorb_satellites::celestrak
