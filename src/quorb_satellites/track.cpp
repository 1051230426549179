// Sampling, topocentric projection and clipping of one element set's track.
#include "quorb_satellites/track.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quorb_base/angles.hpp"
#include "quorb_base/numeric_cast.hpp"

namespace quorb_satellites {

// The span is cut into n equal steps, and each instant is computed from its index as start +
// i*span/n, so rounding does not build up along the exposure. E.g. 0 to 3.5 at interval 1 gives
// quotient 4, n = 4, and instants 0.875 s apart. A zero or negative span gives n = 1, which is
// just the start and the end.
std::expected<std::vector<Instant>, Error> sample_instants(double start_unix, double end_unix,
                                                           double interval_s) {
  const double span = end_unix - start_unix;
  const double quotient = std::ceil(span / interval_s);
  // NaN compares false, so a 0 / 0 quotient gives one interval.
  const double n_float = quotient > 1.0 ? quotient : 1.0;
  // A zero interval over a positive span, or an infinite span, gives an infinite quotient and is
  // refused here; n = 1e6 (1,000,001 samples) is the largest accepted.
  if (n_float > 1'000'000.0)
    return std::unexpected(Error::invalid_track_options(
        "sample interval would create more than 1,000,001 samples for one exposure"));
  const auto n = quorb_base::saturating_cast<std::int64_t>(n_float);
  std::vector<Instant> out;
  out.reserve(static_cast<std::size_t>(n) + 1);
  const double nd = static_cast<double>(n);
  for (std::int64_t i = 0; i <= n; ++i) {
    const double t = start_unix + (static_cast<double>(i) * span) / nd;
    out.push_back(instant_from_unix_seconds(t));
  }
  return out;
}

std::vector<InstantGeometry> instant_geometry(const EopTable& eop,
                                              std::span<const Instant> instants) {
  // Precession-nutation and the Sun change by well under a milliarcsecond and a few metres in
  // five minutes: one evaluation serves the instants within that span of it.
  constexpr double kReuseDays = 300.0 / 86400.0;
  // Every instant gets an entry, in input order. The slow terms are reused while an instant's TT
  // lies within kReuseDays, either side, of the TT they were last computed for.
  std::vector<InstantGeometry> out(instants.size());
  std::optional<SlowTerms> slow;
  for (std::size_t i = 0; i < instants.size(); ++i) {
    const double tt = tt_mjd_of(instants[i]);
    // A NaN TT fails the <= test and forces a fresh evaluation.
    if (!slow || !(std::fabs(tt - slow->tt_mjd) <= kReuseDays)) slow = slow_terms(tt);
    out[i].frames = frames_at(eop, instants[i], *slow);
    out[i].sun = sun_near(*slow, tt);
  }
  return out;
}

std::vector<TrackSample> project_samples(const PropagatedStates& states,
                                         std::span<const Instant> instants,
                                         std::span<const InstantGeometry> geometry,
                                         const Vec3& observer, const quorb::wcs::Wcs& wcs,
                                         double min_elevation_deg) {
  using quorb_base::kRadToDeg;
  // The up vector is the normal built from geodetic latitude and longitude, so elevation is
  // measured against that normal.
  const auto [phi, lambda] = itrf_to_geodetic_lat_lon(observer);
  const Vec3 up{std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
  std::vector<TrackSample> out;
  out.reserve(instants.size());
  // The output has one sample per surviving instant, so its indices need not match the input's;
  // time_unix identifies each sample. Instants beyond the geometry or the states' codes are
  // skipped.
  for (std::size_t i = 0; i < instants.size() && i < geometry.size(); ++i) {
    // A non-zero propagation code marks a failed instant.
    if (i >= states.codes.size() || states.codes[i] != 0) continue;
    const Frames& f = geometry[i].frames;
    const Vec3& teme = states.positions[i];
    const Vec3 r = teme_to_itrf(f, teme);
    const Vec3 d{r[0] - observer[0], r[1] - observer[1], r[2] - observer[2]};
    const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // A zero, NaN or infinite range gives no direction and would make the divisions below
    // meaningless.
    if (!(rho > 0.0) || !std::isfinite(rho)) continue;
    TrackSample s;
    const double up_component = up[0] * d[0] + up[1] * d[1] + up[2] * d[2];
    // The clamp keeps rounding from pushing the sine past ±1, where asin would give NaN.
    s.elevation_deg = std::asin(std::clamp(up_component / rho, -1.0, 1.0)) * kRadToDeg;
    // The observer-to-satellite vector, not the geocentric one, is rotated to GCRF, so RA and Dec
    // are topocentric.
    const Vec3 g = itrf_to_gcrf(f, d);
    // fmod keeps the sign of atan2, so -90 stays -90 and is shifted to 270, keeping RA in [0,
    // 360).
    double ra = std::fmod(std::atan2(g[1], g[0]) * kRadToDeg, 360.0);
    if (ra < 0) ra += 360.0;
    s.ra_deg = ra;
    s.dec_deg = std::asin(std::clamp(g[2] / rho, -1.0, 1.0)) * kRadToDeg;
    // Sunlight is judged from the satellite's geocentric position, independent of the observer.
    s.sunlight_fraction = sunlit_fraction(teme_to_gcrf(f, teme), geometry[i].sun);
    // A NaN elevation fails this comparison and gets no pixel; a cutoff of minus infinity lets
    // every finite elevation through.
    if (s.elevation_deg >= min_elevation_deg) s.pixel = wcs.world_to_pixel(s.ra_deg, s.dec_deg);
    s.time_unix = unix_seconds_of(instants[i]);
    s.range_km = rho / 1000.0;
    out.push_back(s);
  }
  return out;
}

std::vector<TrackSample> project_samples(const EopTable& eop, const PropagatedStates& states,
                                         std::span<const Instant> instants, const Vec3& observer,
                                         const quorb::wcs::Wcs& wcs, double min_elevation_deg) {
  return project_samples(states, instants, instant_geometry(eop, instants), observer, wcs,
                         min_elevation_deg);
}

std::optional<std::pair<double, double>> liang_barsky(double x0, double y0, double dx, double dy,
                                                      double lo_x, double hi_x, double lo_y,
                                                      double hi_y) {
  // Each (p, q) pair is one edge, and the point is inside it where p*t <= q. Edges with p < 0 are
  // entered as t grows and raise t0; those with p > 0 are left and lower t1. E.g. (-5, 5) + t(10,
  // 0) against x in [0, 19]: the left edge gives -5 / -10 = 0.5 and the right gives 24 / 10 = 2.4,
  // so the result is (0.5, 1).
  double t0 = 0.0, t1 = 1.0;
  const std::array<std::pair<double, double>, 4> pq{{
      {-dx, x0 - lo_x},
      {dx, hi_x - x0},
      {-dy, y0 - lo_y},
      {dy, hi_y - y0},
  }};
  for (const auto& [p, q] : pq) {
    // A segment parallel to an edge is kept only when it lies on the inner side or on the edge
    // itself (q >= 0).
    if (p == 0.0) {
      if (q < 0.0) return std::nullopt;
      continue;
    }
    const double r = q / p;
    if (p < 0.0)
      t0 = std::max(t0, r);
    else
      t1 = std::min(t1, r);
    // The strict comparison keeps a single-point touch, where t0 equals t1.
    if (t0 > t1) return std::nullopt;
  }
  return std::pair{t0, t1};
}

std::vector<Segment> clipped_path(std::span<const TrackSample> samples, std::uint32_t width,
                                  std::uint32_t height) {
  std::vector<Segment> out;
  // The box runs between the first and last pixel centres, 0 to width - 1. A zero size gives 0
  // instead of an unsigned wrap of width - 1.
  const double right = static_cast<double>(width > 0 ? width - 1 : 0);
  const double bottom = static_cast<double>(height > 0 ? height - 1 : 0);
  for (std::size_t k = 0; k + 1 < samples.size(); ++k) {
    const auto& a = samples[k].pixel;
    const auto& b = samples[k + 1].pixel;
    // Only consecutive samples are joined: a missing or non-finite pixel breaks the path instead
    // of bridging it.
    if (!a || !b) continue;
    const auto [x0, y0] = *a;
    const auto [x1, y1] = *b;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
      continue;
    const double dx = x1 - x0, dy = y1 - y0;
    const auto t = liang_barsky(x0, y0, dx, dy, 0.0, right, 0.0, bottom);
    if (!t) continue;
    // fma forms each clipped endpoint from the start point and its parameter with a single
    // rounding.
    out.push_back({{std::fma(t->first, dx, x0), std::fma(t->first, dy, y0)},
                   {std::fma(t->second, dx, x0), std::fma(t->second, dy, y0)}});
  }
  return out;
}

namespace {

// The running maximum of TrackSummary: a NaN never replaces a number, a number replaces a NaN.
void raise_max(double& best, double v) {
  // A NaN best takes any v. Otherwise only a larger v replaces it, and a NaN v fails v > best and
  // is dropped.
  if (std::isnan(best) || v > best) best = std::isnan(v) ? best : v;
}

// The first value is stored as given, even NaN, so the optional shows that a pair existed; later
// values follow the rule above.
void raise_max(std::optional<double>& best, double v) {
  if (!best)
    best = v;
  else
    raise_max(*best, v);
}

}  // namespace

TrackSummary summarize_track(std::span<const TrackSample> samples,
                             std::span<const Segment> clipped_segments) {
  using quorb_base::kDegToRad;
  using quorb_base::kRadToDeg;
  TrackSummary t;
  for (const TrackSample& s : samples) {
    raise_max(t.max_elevation_deg, s.elevation_deg);
    raise_max(t.max_sunlight_fraction, s.sunlight_fraction);
  }
  for (std::size_t k = 0; k + 1 < samples.size(); ++k) {
    const TrackSample& a = samples[k];
    const TrackSample& c = samples[k + 1];
    const double dt = c.time_unix - a.time_unix;
    // Pairs with a zero, negative or NaN time step are skipped, so no rate divides by zero or runs
    // backwards.
    if (!(dt > 0.0)) continue;
    // Haversine separation, clamped where rounding lifts the half-chord past 1.
    const double d1 = a.dec_deg * kDegToRad, d2 = c.dec_deg * kDegToRad;
    const double da = (c.ra_deg - a.ra_deg) * kDegToRad;
    const double s1 = std::sin((d2 - d1) / 2.0), s2 = std::sin(da / 2.0);
    const double h = s1 * s1 + std::cos(d1) * std::cos(d2) * s2 * s2;
    // sin² of half the RA difference is unchanged by a full turn, so 359° to 1° measures 2°, not
    // 358°. E.g. Dec 0° to 1° over 1 s gives 3600 arcsec/s.
    const double separation = 2.0 * std::asin(std::min(1.0, std::sqrt(h))) * kRadToDeg * 3600.0;
    raise_max(t.max_apparent_rate_arcsec_per_s, separation / dt);
    if (a.pixel && c.pixel)
      raise_max(
          t.max_pixel_rate_px_per_s,
          std::hypot(c.pixel->first - a.pixel->first, c.pixel->second - a.pixel->second) / dt);
  }
  // E.g. segments (0,0)-(3,4) and (1,1)-(1,3) add 5 + 2 = 7.
  for (const Segment& s : clipped_segments)
    t.clipped_length_px +=
        std::hypot(s.second.first - s.first.first, s.second.second - s.first.second);
  return t;
}

}  // namespace quorb_satellites
