// The track search: which satellites of a catalog cross a solved image during one exposure.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quorb/wcs.hpp"
#include "quorb_satellites/catalog.hpp"
#include "quorb_satellites/track.hpp"

namespace quorb_satellites {

/// Where the observer stands: an Earth-fixed ITRF position in metres.
class ObserverLocation {
 public:
  /// Latitude in [-90, 90], longitude (stored in [-180, 180)) and altitude finite.
  [[nodiscard]] static std::expected<ObserverLocation, Error> geodetic(double latitude_deg,
                                                                       double longitude_deg,
                                                                       double altitude_m);
  /// Finite coordinates, not all zero.
  [[nodiscard]] static std::expected<ObserverLocation, Error> itrf(double x, double y, double z);

  [[nodiscard]] const Vec3& itrf_position() const noexcept { return position_; }
  /// The normalised geodetic input, when built from one.
  [[nodiscard]] const std::optional<Vec3>& geodetic_input() const noexcept { return geodetic_; }

 private:
  ObserverLocation(Vec3 position, std::optional<Vec3> geodetic)
      : position_(position), geodetic_(geodetic) {}
  Vec3 position_;
  std::optional<Vec3> geodetic_;
};

/// One continuous shutter-open interval.
class SingleExposure {
 public:
  [[nodiscard]] static std::expected<SingleExposure, Error> create(UtcTimestamp start,
                                                                   double duration_s);
  [[nodiscard]] UtcTimestamp start() const noexcept { return start_; }
  [[nodiscard]] UtcTimestamp end() const noexcept { return end_; }
  [[nodiscard]] double midpoint_unix() const noexcept {
    return start_.unix_seconds() + 0.5 * (end_.unix_seconds() - start_.unix_seconds());
  }

 private:
  SingleExposure(UtcTimestamp start, UtcTimestamp end) : start_(start), end_(end) {}
  UtcTimestamp start_, end_;
};

struct TrackOptions {
  double sample_interval_s = 1.0;
  double coarse_interval_s = 10.0;
  double min_elevation_deg = 0.0;
  std::optional<double> max_element_age_s = 604800.0;
};

/// One satellite's predicted crossing.
struct SatelliteTrack {
  SatelliteIdentity identity;
  double element_epoch_unix = 0;
  double element_age_s = 0;  ///< exposure midpoint minus epoch
  std::string source;
  double sample_interval_s = 0;  ///< the actual fine spacing
  std::vector<TrackSample> samples;
  std::vector<Segment> clipped_segments;
  TrackSummary summary;  ///< of the samples and segments above
};

struct TrackSearchResult {
  std::vector<SatelliteTrack> tracks;
  std::size_t elements_considered = 0;
  std::size_t propagation_failures = 0;
  std::size_t stale_elements = 0;
};

/// The search over every record: coarse pass, candidate test, fine pass, clipping, sort. Reads
/// the catalog only; each record's model state lives in the search.
[[nodiscard]] std::expected<TrackSearchResult, Error> tracks_in_footprint(
    const SatelliteCatalog& catalog, const quorb::wcs::Wcs& wcs, std::uint32_t width,
    std::uint32_t height, const SingleExposure& exposure, const ObserverLocation& observer,
    const TrackOptions& options);

}  // namespace quorb_satellites
