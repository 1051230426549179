// The provider cascade: which element sets suit an image time, and where they came from.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorb_satellites/cache.hpp"
#include "quorb_satellites/catalog.hpp"
#include "quorb_satellites/celestrak.hpp"
#include "quorb_satellites/history.hpp"
#include "quorb_satellites/mirror.hpp"

namespace quorb_satellites::resolver {

/// Which provider served a load, in the order of the Python names.
enum class CatalogProvider : std::uint8_t { kCelesTrakActive, kQuorbMirror, kIauSatChecker };

/// "celestrak-active", "quorb-mirror" or "iau-satchecker".
[[nodiscard]] std::string_view provider_name(CatalogProvider p) noexcept;

/// The common result of every path of the cascade.
struct OrbitalCatalogLoad {
  SatelliteCatalog catalog;
  std::optional<double> snapshot_query_time;  ///< historical providers only
  std::filesystem::path snapshot_path;
  double snapshot_retrieved_at = 0;
  std::uint64_t snapshot_size = 0;
  CatalogProvider provider = CatalogProvider::kCelesTrakActive;
  std::filesystem::path cache_path;
  std::optional<std::string> warning;
  cache::CacheState cache_state = cache::CacheState::kFresh;

  [[nodiscard]] static OrbitalCatalogLoad from(celestrak::CelesTrakLoad load);
  [[nodiscard]] static OrbitalCatalogLoad from(mirror::QuorbMirrorLoad load);
  [[nodiscard]] static OrbitalCatalogLoad from(history::SatCheckerLoad load);
};

/// Instants older than this (strictly) are historical.
inline constexpr double kRecentS = 604'800;

/// The three providers on one cache directory.
struct OrbitalCatalogSource {
  celestrak::CelesTrakSource celestrak;
  mirror::QuorbMirrorSource mirror;
  history::SatCheckerSource satchecker;
  /// Tells recent instants from historical ones.
  Clock clock = now_timestamp;

  /// Recent instants from CelesTrak, older ones from the cache, the mirror, then SatChecker.
  [[nodiscard]] std::expected<OrbitalCatalogLoad, Error> load_at(UtcTimestamp t) const;
  [[nodiscard]] std::expected<OrbitalCatalogLoad, Error> load_historical_at(UtcTimestamp t) const;
};

}  // namespace quorb_satellites::resolver
