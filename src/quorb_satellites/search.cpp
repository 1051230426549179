// The two-pass track search over a catalog.
#include "quorb_satellites/search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quorb_base/expected.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb_satellites {
namespace {

bool positive_finite(double v) {
  return std::isfinite(v) && v > 0.0;
}

std::expected<void, Error> check_options(const TrackOptions& o, std::uint32_t width,
                                         std::uint32_t height) {
  if (!positive_finite(o.sample_interval_s))
    return std::unexpected(Error::invalid_track_options(
        "sample interval must be a positive finite number of seconds"));
  if (!positive_finite(o.coarse_interval_s))
    return std::unexpected(Error::invalid_track_options(
        "coarse interval must be a positive finite number of seconds"));
  if (!(std::isfinite(o.min_elevation_deg) && std::fabs(o.min_elevation_deg) <= 90.0))
    return std::unexpected(
        Error::invalid_track_options("minimum elevation must be between -90 and 90 degrees"));
  if (o.max_element_age_s && !positive_finite(*o.max_element_age_s))
    return std::unexpected(Error::invalid_track_options(
        "maximum element age must be a positive finite number of seconds"));
  if (width == 0 || height == 0)
    return std::unexpected(Error::invalid_track_options("image dimensions must be non-zero"));
  return {};
}

bool inside(const Point& p, double right, double bottom) {
  return p.first >= 0.0 && p.first <= right && p.second >= 0.0 && p.second <= bottom;
}

// A coarse sample inside the image, or a coarse segment meeting the image grown by a tenth of
// the segment's length.
bool is_candidate(const std::vector<TrackSample>& coarse, double right, double bottom) {
  for (const TrackSample& s : coarse)
    if (s.pixel && inside(*s.pixel, right, bottom)) return true;
  for (std::size_t k = 0; k + 1 < coarse.size(); ++k) {
    const auto& a = coarse[k].pixel;
    const auto& b = coarse[k + 1].pixel;
    if (!a || !b) continue;
    const auto [x0, y0] = *a;
    const auto [x1, y1] = *b;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
      continue;
    const double dx = x1 - x0, dy = y1 - y0;
    const double m = 0.1 * std::hypot(dx, dy);
    if (liang_barsky(x0, y0, dx, dy, -m, right + m, -m, bottom + m)) return true;
  }
  return false;
}

}  // namespace

std::expected<ObserverLocation, Error> ObserverLocation::geodetic(double latitude_deg,
                                                                  double longitude_deg,
                                                                  double altitude_m) {
  if (!(std::isfinite(latitude_deg) && std::fabs(latitude_deg) <= 90.0))
    return std::unexpected(
        Error::invalid_observer("latitude must be finite and between -90 and 90 degrees"));
  if (!std::isfinite(longitude_deg) || !std::isfinite(altitude_m))
    return std::unexpected(Error::invalid_observer("longitude and altitude must be finite"));
  double r = std::fmod(longitude_deg + 180.0, 360.0);
  if (r < 0) r += 360.0;
  const double lon = r - 180.0;
  return ObserverLocation(geodetic_to_itrf(latitude_deg, lon, altitude_m),
                          Vec3{latitude_deg, lon, altitude_m});
}

std::expected<ObserverLocation, Error> ObserverLocation::itrf(double x, double y, double z) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
    return std::unexpected(Error::invalid_observer("ITRF coordinates must be finite"));
  if (x == 0.0 && y == 0.0 && z == 0.0)
    return std::unexpected(
        Error::invalid_observer("ITRF coordinates cannot be the center of Earth"));
  return ObserverLocation(Vec3{x, y, z}, std::nullopt);
}

std::expected<SingleExposure, Error> SingleExposure::create(UtcTimestamp start, double duration_s) {
  if (!positive_finite(duration_s))
    return std::unexpected(
        Error::invalid_exposure("duration must be a positive finite number of seconds"));
  QUORB_ASSIGN_OR_RETURN(const UtcTimestamp end,
                         UtcTimestamp::from_unix_seconds(start.unix_seconds() + duration_s));
  if (!(end.unix_seconds() > start.unix_seconds()))
    return std::unexpected(Error::invalid_exposure("end time must be later than start time"));
  return SingleExposure(start, end);
}

double max_elevation_deg(const SatelliteTrack& track) noexcept {
  double best = -std::numeric_limits<double>::infinity();
  for (const TrackSample& s : track.samples)
    if (s.elevation_deg > best) best = s.elevation_deg;
  return best;
}

std::expected<TrackSearchResult, Error> tracks_in_footprint(
    const SatelliteCatalog& catalog, const quorb::wcs::Wcs& wcs, std::uint32_t width,
    std::uint32_t height, const SingleExposure& exposure, const ObserverLocation& observer,
    const TrackOptions& options) {
  QUORB_TRY(check_options(options, width, height));
  const double start = exposure.start().unix_seconds();
  const double end = exposure.end().unix_seconds();
  QUORB_ASSIGN_OR_RETURN(const auto coarse, sample_instants(start, end, options.coarse_interval_s));
  QUORB_ASSIGN_OR_RETURN(const auto fine, sample_instants(start, end, options.sample_interval_s));
  const double midpoint = exposure.midpoint_unix();
  const double right = static_cast<double>(width) - 1.0;
  const double bottom = static_cast<double>(height) - 1.0;
  const double spacing = (end - start) / std::max(static_cast<double>(fine.size()) - 1.0, 1.0);
  const Vec3& site = observer.itrf_position();
  constexpr double kNoCutoff = -std::numeric_limits<double>::infinity();

  TrackSearchResult result;
  result.elements_considered = catalog.records.size();
  for (const ElementRecord& record : catalog.records) {
    const double epoch = unix_seconds_of(record.epoch_instant());
    const double age = midpoint - epoch;
    if (options.max_element_age_s && std::fabs(age) > *options.max_element_age_s) {
      ++result.stale_elements;
      continue;
    }
    Sgp4Cache cache;
    auto coarse_states = record.propagate(coarse, cache);
    if (!coarse_states) {
      ++result.propagation_failures;
      continue;
    }
    if (!is_candidate(project_samples(*coarse_states, coarse, site, wcs, kNoCutoff), right, bottom))
      continue;
    auto fine_states = record.propagate(fine, cache);
    if (!fine_states) {
      ++result.propagation_failures;
      continue;
    }
    auto samples = project_samples(*fine_states, fine, site, wcs, options.min_elevation_deg);
    auto segments = clipped_path(samples, width, height);
    if (segments.empty()) continue;
    result.tracks.push_back(SatelliteTrack{record.identity(), epoch, age, catalog.source, spacing,
                                           std::move(samples), std::move(segments)});
  }
  std::stable_sort(result.tracks.begin(), result.tracks.end(),
                   [](const SatelliteTrack& a, const SatelliteTrack& b) {
                     const double ea = max_elevation_deg(a), eb = max_elevation_deg(b);
                     if (quorb_base::total_less(eb, ea)) return true;
                     if (quorb_base::total_less(ea, eb)) return false;
                     return a.identity.norad_id < b.identity.norad_id;
                   });
  return result;
}

}  // namespace quorb_satellites
