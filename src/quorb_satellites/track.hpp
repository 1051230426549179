// One exposure's instants, projection of propagated states to the sky and the image, clipping.
#pragma once

#include <array>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorb/wcs.hpp"
#include "quorb_satellites/elements.hpp"
#include "quorb_satellites/error.hpp"
#include "quorb_satellites/frames.hpp"

namespace quorb_satellites {

/// One predicted observation.
struct TrackSample {
  double time_unix = 0;  ///< Unix seconds
  double ra_deg = 0;     ///< topocentric GCRF right ascension, [0, 360)
  double dec_deg = 0;
  std::optional<std::pair<double, double>> pixel;  ///< 0-based (x, y)
  double elevation_deg = 0;
  double range_km = 0;
  double sunlight_fraction = 0;  ///< 0 in the umbra to 1 fully lit
};

using Point = std::pair<double, double>;
using Segment = std::pair<Point, Point>;

/// n + 1 instants from start to end, n = max(ceil(span / interval), 1); InvalidTrackOptions
/// when n would pass 1,000,000.
[[nodiscard]] std::expected<std::vector<Instant>, Error> sample_instants(double start_unix,
                                                                         double end_unix,
                                                                         double interval_s);

/// The rotations and the Sun at one instant; the same for every record of a search.
struct InstantGeometry {
  Frames frames;
  Vec3 sun{};  ///< geocentric GCRF, metres
};

/// The geometry of each instant, computed once per search.
[[nodiscard]] std::vector<InstantGeometry> instant_geometry(const EopTable& eop,
                                                            std::span<const Instant> instants);

/// `project_samples` with the geometry of the same instants computed beforehand.
[[nodiscard]] std::vector<TrackSample> project_samples(const PropagatedStates& states,
                                                       std::span<const Instant> instants,
                                                       std::span<const InstantGeometry> geometry,
                                                       const Vec3& observer_itrf,
                                                       const quorb::wcs::Wcs& wcs,
                                                       double min_elevation_deg);

/// Samples of the valid states seen from `observer_itrf` (metres); pixels only at or above
/// `min_elevation_deg` (negative infinity disables the cutoff).
[[nodiscard]] std::vector<TrackSample> project_samples(
    const EopTable& eop, const PropagatedStates& states, std::span<const Instant> instants,
    const Vec3& observer_itrf, const quorb::wcs::Wcs& wcs, double min_elevation_deg);

/// Liang-Barsky clip of (x0, y0) -> (x0 + dx, y0 + dy) against [lo_x, hi_x] x [lo_y, hi_y]:
/// the parameters (t0, t1), or none when the segment misses.
[[nodiscard]] std::optional<std::pair<double, double>> liang_barsky(double x0, double y0, double dx,
                                                                    double dy, double lo_x,
                                                                    double hi_x, double lo_y,
                                                                    double hi_y);

/// The in-image pieces of the path through consecutive samples with finite pixels.
[[nodiscard]] std::vector<Segment> clipped_path(std::span<const TrackSample> samples,
                                                std::uint32_t width, std::uint32_t height);

/// The figures of one track that callers read. Maxima run over the samples in order; a NaN never
/// replaces a number and a number replaces a NaN.
struct TrackSummary {
  /// Largest sample elevation; minus infinity without a number to take.
  double max_elevation_deg = -std::numeric_limits<double>::infinity();
  /// Largest sunlit fraction, at least 0.
  double max_sunlight_fraction = 0;
  /// Largest great-circle rate between consecutive samples later in time; absent without a pair.
  std::optional<double> max_apparent_rate_arcsec_per_s;
  /// Largest image rate between such samples that both have pixels; absent without a pair.
  std::optional<double> max_pixel_rate_px_per_s;
  /// Sum of the clipped segments' lengths.
  double clipped_length_px = 0;
};

/// The summary of a track's samples and its clipped path.
[[nodiscard]] TrackSummary summarize_track(std::span<const TrackSample> samples,
                                           std::span<const Segment> clipped_segments);

}  // namespace quorb_satellites
