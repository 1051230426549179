// The two-pass track search over a catalog.
#include "quorb_satellites/search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quorb_base/angles.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb_satellites {
namespace {

// NaN and infinities fail isfinite, and zero and negatives fail the comparison, so only values in
// (0, inf) pass.
bool positive_finite(double v) {
  return std::isfinite(v) && v > 0.0;
}

// Checks run in a fixed order and the first failure is returned. The sample-count limit is not
// checked here; sample_instants checks it later in the search.
std::expected<void, Error> check_options(const TrackOptions& o, std::uint32_t width,
                                         std::uint32_t height) {
  if (!positive_finite(o.sample_interval_s))
    return std::unexpected(Error::invalid_track_options(
        "sample interval must be a positive finite number of seconds"));
  if (!positive_finite(o.coarse_interval_s))
    return std::unexpected(Error::invalid_track_options(
        "coarse interval must be a positive finite number of seconds"));
  // Written as a negated conjunction so that NaN, which fails every comparison, is rejected as
  // well.
  if (!(std::isfinite(o.min_elevation_deg) && std::fabs(o.min_elevation_deg) <= 90.0))
    return std::unexpected(
        Error::invalid_track_options("minimum elevation must be between -90 and 90 degrees"));
  // An unset age limit means no limit and is not checked.
  if (o.max_element_age_s && !positive_finite(*o.max_element_age_s))
    return std::unexpected(Error::invalid_track_options(
        "maximum element age must be a positive finite number of seconds"));
  if (width == 0 || height == 0)
    return std::unexpected(Error::invalid_track_options("image dimensions must be non-zero"));
  return {};
}

// Closed rectangle over pixel coordinates. With right = width - 1, a 2000 px wide image accepts x
// from 0 to 1999 inclusive.
bool inside(const Point& p, double right, double bottom) {
  return p.first >= 0.0 && p.first <= right && p.second >= 0.0 && p.second <= bottom;
}

// A coarse sample inside the image, or a coarse segment meeting the image grown by a tenth of
// the segment's length.
bool is_candidate(const std::vector<TrackSample>& coarse, double right, double bottom) {
  // Any one coarse sample inside the image settles the question before segments are tried.
  for (const TrackSample& s : coarse)
    if (s.pixel && inside(*s.pixel, right, bottom)) return true;
  for (std::size_t k = 0; k + 1 < coarse.size(); ++k) {
    const auto& a = coarse[k].pixel;
    const auto& b = coarse[k + 1].pixel;
    // A sample without a pixel breaks the chain; only pairs whose ends both have finite pixels are
    // tested.
    if (!a || !b) continue;
    const auto [x0, y0] = *a;
    const auto [x1, y1] = *b;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
      continue;
    const double dx = x1 - x0, dy = y1 - y0;
    // The margin grows with the chord, because a long chord between coarse samples can stray far
    // from the curved path. A chord 10000 px long widens the image by 1000 px on each side.
    const double m = 0.1 * std::hypot(dx, dy);
    if (liang_barsky(x0, y0, dx, dy, -m, right + m, -m, bottom + m)) return true;
  }
  return false;
}

// Converts RA and Dec in degrees to a unit vector: RA 0, Dec 0 gives (1, 0, 0) and Dec 90 gives
// (0, 0, 1).
Vec3 unit_vector(double ra_deg, double dec_deg) {
  const double ra = ra_deg * quorb_base::kDegToRad, dec = dec_deg * quorb_base::kDegToRad;
  return {std::cos(dec) * std::cos(ra), std::cos(dec) * std::sin(ra), std::sin(dec)};
}

// Takes the angle from atan2 of the cross and dot products. This keeps precision near 0 and pi,
// and neither vector needs unit length, since both terms scale by the same |a||b|.
double angle_between(const Vec3& a, const Vec3& b) {
  const Vec3 c{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  return std::atan2(std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]),
                    a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
}

// A cheap, conservative test that a record cannot pass the candidate test: from one state at
// mid-exposure, every position of the exposure lies in a ball whose directions form a cone;
// when that cone projects far enough from the image (compared with the longest segment it can
// hold) no coarse sample is inside and no coarse segment meets the grown image. The search
// then skips the coarse pass of the record; its outcome is the same.
class FarFromField {
 public:
  // Precomputes the frames at mid-exposure once per search. Any early return below leaves usable_
  // false, and then rules_out never skips a record.
  FarFromField(const EopTable& eop, const quorb::wcs::Wcs& wcs, std::uint32_t width,
               std::uint32_t height, double half_span_s, Instant mid)
      : frames_(frames_at(eop, mid)), mid_(mid), half_span_s_(half_span_s) {
    const auto& cd = wcs.cd;
    const double a = cd[0][0], b = cd[0][1], c = cd[1][0], d = cd[1][1];
    // Singular values of the CD matrix: their ratio bounds how unevenly it stretches.
    const double p = a * a + b * b + c * c + d * d;
    const double q = std::fabs(a * d - b * c);
    const double root = std::sqrt(std::max(p * p - 4 * q * q, 0.0));
    const double s_max = std::sqrt((p + root) / 2), s_min = q / std::max(s_max, 1e-300);
    // A SIP distortion, a singular matrix or a non-finite one turns the shortcut off.
    if (wcs.sip || !(s_min > 0) || !std::isfinite(s_max)) return;
    kappa_ = s_max / s_min;
    tangent_ = unit_vector(wcs.crval[0], wcs.crval[1]);
    const double right = static_cast<double>(width) - 1.0;
    const double bottom = static_cast<double>(height) - 1.0;
    // widest ends as the largest angle from the reference point to any of the four corner pixels,
    // and serves as the angular radius of the image.
    double widest = 0;
    for (const auto& [x, y] :
         {Point{0, 0}, Point{right, 0}, Point{0, bottom}, Point{right, bottom}}) {
      const auto [ra, dec] = wcs.pixel_to_world(x, y);
      widest = std::max(widest, angle_between(tangent_, unit_vector(ra, dec)));
    }
    if (!(widest < 1.3)) return;  // beyond about 75 degrees the bounds are not worth it
    // The tangent of that angle is the image radius on the tangent plane, grown by a tenth of a
    // percent plus a tiny constant.
    tan_image_ = std::tan(widest) * 1.001 + 1e-12;
    usable_ = true;
  }

  [[nodiscard]] Instant mid() const noexcept { return mid_; }

  /// True when the state (TEME, km and km/s) at mid-exposure rules the record out.
  [[nodiscard]] bool rules_out(const sgp4::PosVel& pv, const Vec3& site) const {
    if (!usable_) return false;
    // Positions are converted to metres to match the site. d is the line of sight from the site,
    // expressed in GCRF and not normalised.
    const Vec3 teme{pv.r[0] * 1000.0, pv.r[1] * 1000.0, pv.r[2] * 1000.0};
    const Vec3 r = teme_to_itrf(frames_, teme);
    const Vec3 d = itrf_to_gcrf(frames_, {r[0] - site[0], r[1] - site[1], r[2] - site[2]});
    const double dist = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double speed =
        std::sqrt(pv.v[0] * pv.v[0] + pv.v[1] * pv.v[1] + pv.v[2] * pv.v[2]) * 1000.0;
    const double h = half_span_s_ + 1e-3;
    // The satellite's own motion, the observer's (Earth rotation, under 470 m/s), a generous
    // acceleration of 20 m/s^2, and a kilometre and a millionth of the distance for rounding.
    const double ball = (speed + 470.0) * h + 10.0 * h * h + 1000.0 + 1e-6 * dist;
    // If the ball is larger than half the distance, or any value is non-finite, the cone is too
    // wide to judge and the record is kept.
    if (!std::isfinite(dist) || !std::isfinite(ball) || !(ball < 0.5 * dist)) return false;
    // Example: at 7660 m/s, over a 30 s exposure (h = 15.001) and 2000 km away, ball is about
    // 121958 + 2250 + 1000 + 2 = 125210 m, so alpha = asin(0.0626), about 0.063 rad.
    const double alpha = std::asin(ball / dist);
    const double theta = angle_between(tangent_, d);
    // 1.58 is more than a right angle, so no direction of the cone reaches the image side of the
    // sky.
    if (theta - alpha > 1.58) return true;  // the whole cone lies beyond the tangent plane
    // Cones reaching 1.4 rad, where tangents grow steeply, and cones that contain the reference
    // direction are not judged.
    if (theta + alpha >= 1.4 || theta <= alpha) return false;
    // inner and outer are the nearest and farthest tangent-plane distances that any direction in
    // the cone can have.
    const double inner = std::tan(theta - alpha), outer = std::tan(theta + alpha);
    // A coarse segment meeting the grown image lies within sqrt(2) / 10 of its length of the
    // image in pixels, so within 0.1415 kappa of its length in the tangent plane; no segment of
    // the cone is longer than 2 outer.
    return inner > tan_image_ && inner - tan_image_ > 0.3 * kappa_ * outer * 1.01;
  }

 private:
  Frames frames_;
  Instant mid_;
  double half_span_s_;
  // Set only once the constructor has passed every check.
  bool usable_ = false;
  double kappa_ = 1.0;
  double tan_image_ = 0.0;
  Vec3 tangent_{};
};

}  // namespace

std::expected<ObserverLocation, Error> ObserverLocation::geodetic(double latitude_deg,
                                                                  double longitude_deg,
                                                                  double altitude_m) {
  if (!(std::isfinite(latitude_deg) && std::fabs(latitude_deg) <= 90.0))
    return std::unexpected(
        Error::invalid_observer("latitude must be finite and between -90 and 90 degrees"));
  if (!std::isfinite(longitude_deg) || !std::isfinite(altitude_m))
    return std::unexpected(Error::invalid_observer("longitude and altitude must be finite"));
  // Wraps longitude into [-180, 180). Input 540 gives 720 mod 360 = 0 and then -180; input -190
  // gives -10, plus 360 is 350, then 170; 180 itself becomes -180.
  double r = std::fmod(longitude_deg + 180.0, 360.0);
  if (r < 0) r += 360.0;
  const double lon = r - 180.0;
  return ObserverLocation(geodetic_to_itrf(latitude_deg, lon, altitude_m),
                          Vec3{latitude_deg, lon, altitude_m});
}

std::expected<ObserverLocation, Error> ObserverLocation::itrf(double x, double y, double z) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
    return std::unexpected(Error::invalid_observer("ITRF coordinates must be finite"));
  // -0.0 compares equal to 0.0, so a negative zero is rejected as well.
  if (x == 0.0 && y == 0.0 && z == 0.0)
    return std::unexpected(
        Error::invalid_observer("ITRF coordinates cannot be the center of Earth"));
  return ObserverLocation(Vec3{x, y, z}, std::nullopt);
}

std::expected<SingleExposure, Error> SingleExposure::create(UtcTimestamp start, double duration_s) {
  if (!positive_finite(duration_s))
    return std::unexpected(
        Error::invalid_exposure("duration must be a positive finite number of seconds"));
  // The end instant can fail on its own; a start near the largest double plus a huge duration
  // overflows to infinity.
  QUORB_ASSIGN_OR_RETURN(const UtcTimestamp end,
                         UtcTimestamp::from_unix_seconds(start.unix_seconds() + duration_s));
  // A duration too small to change the start in double, such as 1e-9 s after 1e9, gives an end
  // equal to the start and is rejected.
  if (!(end.unix_seconds() > start.unix_seconds()))
    return std::unexpected(Error::invalid_exposure("end time must be later than start time"));
  return SingleExposure(start, end);
}

std::expected<TrackSearchResult, Error> tracks_in_footprint(
    const SatelliteCatalog& catalog, const quorb::wcs::Wcs& wcs, std::uint32_t width,
    std::uint32_t height, const SingleExposure& exposure, const ObserverLocation& observer,
    const TrackOptions& options) {
  // Options are checked before the EOP table is loaded, so a bad option is reported even when no
  // table is available.
  QUORB_TRY(check_options(options, width, height));
  QUORB_ASSIGN_OR_RETURN(const std::shared_ptr<const EopTable> eop, current_eop_table());
  const double start = exposure.start().unix_seconds();
  const double end = exposure.end().unix_seconds();
  // Both time grids are built once and shared by every record; a grid that breaks its sample-count
  // limit fails the whole search.
  QUORB_ASSIGN_OR_RETURN(const auto coarse, sample_instants(start, end, options.coarse_interval_s));
  QUORB_ASSIGN_OR_RETURN(const auto fine, sample_instants(start, end, options.sample_interval_s));
  const double midpoint = exposure.midpoint_unix();
  const double right = static_cast<double>(width) - 1.0;
  const double bottom = static_cast<double>(height) - 1.0;
  // The real spacing of the fine grid: for a 3.5 s exposure with 5 samples it is 3.5 / 4 = 0.875
  // s. A single sample divides by 1.
  const double spacing = (end - start) / std::max(static_cast<double>(fine.size()) - 1.0, 1.0);
  const Vec3& site = observer.itrf_position();
  // Frame geometry for each instant is computed once per grid, not once per record.
  const auto coarse_geometry = instant_geometry(*eop, coarse);
  const auto fine_geometry = instant_geometry(*eop, fine);
  // The coarse pass projects with no elevation cutoff, so a record below the horizon at the coarse
  // instants can still become a candidate; the cutoff applies only in the fine pass.
  constexpr double kNoCutoff = -std::numeric_limits<double>::infinity();

  // The half span is the time over which the satellite can move from its mid-exposure state, which
  // sizes the ball in rules_out.
  const FarFromField far(*eop, wcs, width, height, 0.5 * (end - start),
                         instant_from_unix_seconds(midpoint));
  TrackSearchResult result;
  // Counts every record, including those later skipped as stale, failed or far from the field.
  result.elements_considered = catalog.records.size();
  for (const ElementRecord& record : catalog.records) {
    const double epoch = unix_seconds_of(record.epoch_instant());
    const double age = midpoint - epoch;
    // Age is signed but the limit is applied to its magnitude, so elements dated after the
    // exposure are judged the same way. An age equal to the limit passes.
    if (options.max_element_age_s && std::fabs(age) > *options.max_element_age_s) {
      ++result.stale_elements;
      continue;
    }
    Sgp4Cache cache;
    if (!record.prepare(cache)) {
      ++result.propagation_failures;
      continue;
    }
    sgp4::PosVel mid_state;
    // Converts microseconds from epoch to mid-exposure into minutes: 90 s is 90e6 / 86.4e9 * 1440
    // = 1.5 min.
    const double minutes = static_cast<double>(saturating_sub(far.mid(), record.epoch_instant())) /
                           static_cast<double>(kMicrosPerDay) * 1440.0;
    // The shortcut applies only when the mid state evaluates with code 0; otherwise the coarse
    // propagation below decides, including whether the record counts as a failure. A record
    // skipped here is counted only in elements_considered.
    if (sgp4::evaluate(*cache.state, cache.integrator, minutes, mid_state) == 0 &&
        far.rules_out(mid_state, site))
      continue;
    auto coarse_states = record.propagate(coarse, cache);
    if (!coarse_states) {
      ++result.propagation_failures;
      continue;
    }
    if (!is_candidate(
            project_samples(*coarse_states, coarse, coarse_geometry, site, wcs, kNoCutoff), right,
            bottom))
      continue;
    // The same cache serves both passes, so the model is set up once per record.
    auto fine_states = record.propagate(fine, cache);
    if (!fine_states) {
      ++result.propagation_failures;
      continue;
    }
    auto samples =
        project_samples(*fine_states, fine, fine_geometry, site, wcs, options.min_elevation_deg);
    auto segments = clipped_path(samples, width, height);
    // A record whose clipped fine path is empty, for instance because every sample is below the
    // elevation cutoff, gives no track and adds to no count.
    if (segments.empty()) continue;
    TrackSummary summary = summarize_track(samples, segments);
    result.tracks.push_back(SatelliteTrack{record.identity(), epoch, age, catalog.source, spacing,
                                           std::move(samples), std::move(segments), summary});
  }
  // Sorts highest maximum elevation first, compared in a total order so NaN elevations have a
  // fixed place. Ties fall back to NORAD number ascending, where a record without one sorts before
  // all numbered records, as std::optional compares. stable_sort keeps catalog order for full
  // ties.
  std::stable_sort(result.tracks.begin(), result.tracks.end(),
                   [](const SatelliteTrack& a, const SatelliteTrack& b) {
                     const double ea = a.summary.max_elevation_deg;
                     const double eb = b.summary.max_elevation_deg;
                     if (quorb_base::total_less(eb, ea)) return true;
                     if (quorb_base::total_less(ea, eb)) return false;
                     return a.identity.norad_id < b.identity.norad_id;
                   });
  return result;
}

}  // namespace quorb_satellites
