// Frame rotations through ERFA and the Earth-orientation table; sunlit fraction geometry.
#include "quorb_satellites/frames.hpp"

#include <erfa.h>

#include <algorithm>
#include <cmath>
#include <numbers>


#include "quorb_base/angles.hpp"
#include "quorb_base/numeric_cast.hpp"

namespace quorb_satellites {
namespace {

using quorb_base::kArcsecToRad;
using quorb_base::kDegToRad;
constexpr double kMjdZero = 2400000.5;  // Julian date of MJD 0

double dot(const Vec3& a, const Vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
double norm(const Vec3& a) {
  return std::sqrt(dot(a, a));
}

// Not called apply: with Vec3 a std::array, argument lookup would also find std::apply, which
// g++ 14's library prefers and cannot instantiate for a matrix.
Vec3 multiply(const double m[3][3], const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
          m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

// Multiplies by the transpose of m, which is the inverse for a rotation matrix; itrf_to_gcrf and
// teme_to_gcrf use it to undo rc2t without inverting it.
Vec3 apply_transposed(const double m[3][3], const Vec3& v) {
  return {m[0][0] * v[0] + m[1][0] * v[1] + m[2][0] * v[2],
          m[0][1] * v[0] + m[1][1] * v[1] + m[2][1] * v[2],
          m[0][2] * v[0] + m[1][2] * v[1] + m[2][2] * v[2]};
}

// Rotates the coordinate frame by g about the z axis and leaves z unchanged; with g = π/2 the
// vector (1, 0, 0) becomes (0, −1, 0).
Vec3 rotate_gmst(double g, const Vec3& v) {
  const double c = std::cos(g), s = std::sin(g);
  return {c * v[0] + s * v[1], -s * v[0] + c * v[1], v[2]};
}

}  // namespace

// At ut1_mjd = 51544.5, days, t and fraction are all 0, so seconds = 67310.54841 and the result is
// 67310.54841 / 240 = 280.4606 degrees, returned in radians. floor keeps fraction in [0, 1) before
// that date too: days = −0.25 gives fraction 0.75. fmod can return a negative value, hence the
// wrap into [0, 86400) before dividing by 240 seconds per degree.
double gmst82(double ut1_mjd) noexcept {
  // 67310.54841 + 3164400184.812866 T + 0.093104 T^2 - 6.2e-6 T^3 seconds; the whole-day part
  // of the linear term (86400 s per day) is dropped before the sum so the day fraction keeps
  // its precision.
  const double days = ut1_mjd - 51544.5;
  const double t = days / 36525.0;
  const double fraction = days - std::floor(days);
  double seconds =
      67310.54841 + 86400.0 * fraction + 8640184.812866 * t + (0.093104 - 6.2e-6 * t) * t * t;
  seconds = std::fmod(seconds, 86400.0);
  if (seconds < 0) seconds += 86400.0;
  return seconds / 240.0 * kDegToRad;
}

// Instant counts microseconds; dividing by kMicrosPerDay gives days, and the fixed offsets of
// 40587 days and 32.184 seconds then give the TT modified Julian date.
double tt_mjd_of(Instant instant) noexcept {
  return static_cast<double>(instant) / static_cast<double>(kMicrosPerDay) + 40587.0 +
         32.184 / 86400.0;
}

SlowTerms slow_terms(double tt_mjd) noexcept {
  SlowTerms t;
  t.tt_mjd = tt_mjd;
  // ERFA takes a two-part Julian date; passing kMjdZero and the MJD separately keeps the small
  // part precise.
  eraC2i00b(kMjdZero, tt_mjd, t.rc2i);
  double pvh[2][3], pvb[2][3];
  eraEpv00(kMjdZero, tt_mjd, pvh, pvb);
  constexpr double kAu = 1.495978707e11;
  for (int k = 0; k < 3; ++k) {
    // eraEpv00 gives the Earth's heliocentric position in au and its velocity in au per day;
    // negating them gives the Sun seen from the Earth, scaled to metres and metres per day.
    t.sun_m[k] = -pvh[0][k] * kAu;
    t.sun_m_per_day[k] = -pvh[1][k] * kAu;
  }
  return t;
}

// Linear extrapolation: for a tt_mjd 0.01 days (14.4 minutes) after slow.tt_mjd, each coordinate
// moves by 0.01 times its daily rate.
Vec3 sun_near(const SlowTerms& slow, double tt_mjd) noexcept {
  const double days = tt_mjd - slow.tt_mjd;
  return {slow.sun_m[0] + slow.sun_m_per_day[0] * days,
          slow.sun_m[1] + slow.sun_m_per_day[1] * days,
          slow.sun_m[2] + slow.sun_m_per_day[2] * days};
}

Frames frames_at(const EopTable& eop, Instant instant) noexcept {
  // Slow terms are computed at this very instant, so the precession-nutation matrix belongs to it
  // exactly.
  return frames_at(eop, instant, slow_terms(tt_mjd_of(instant)));
}

Frames frames_at(const EopTable& eop, Instant instant, const SlowTerms& slow) noexcept {
  Frames f;
  const double utc_mjd = utc_mjd_of(instant);
  // Dates the table does not cover fall back to a default EarthOrientation, which the header
  // describes as zero UT1 − UTC and a zero pole.
  const EarthOrientation eo = eop.at(utc_mjd).value_or(EarthOrientation{});
  const double ut1_mjd = utc_mjd + eo.dut1_s / 86400.0;
  f.gmst = gmst82(ut1_mjd);
  f.tt_mjd = tt_mjd_of(instant);
  const double xp = eo.xp_arcsec * kArcsecToRad, yp = eo.yp_arcsec * kArcsecToRad;
  // rpom, which teme_to_itrf uses, includes the locator from eraSp00. rpom_b, built next, passes 0
  // in its place so that rc2t is composed the way ERFA's c2t00b does.
  eraPom00(xp, yp, eraSp00(kMjdZero, f.tt_mjd), f.rpom);
  // The IAU 2000B celestial-to-terrestrial matrix, composed as ERFA's c2t00b does.
  double rpom_b[3][3], rc2i[3][3];
  eraPom00(xp, yp, 0.0, rpom_b);
  // Copied into a local array because eraC2tcio's matrix parameter is not const-qualified, while
  // slow is a const reference.
  std::copy(&slow.rc2i[0][0], &slow.rc2i[0][0] + 9, &rc2i[0][0]);
  eraC2tcio(rc2i, eraEra00(kMjdZero, ut1_mjd), rpom_b, f.rc2t);
  return f;
}

Vec3 teme_to_itrf(const Frames& f, const Vec3& teme) noexcept {
  // GMST comes first and polar motion second; the rotations do not commute, so this order is
  // required.
  return multiply(f.rpom, rotate_gmst(f.gmst, teme));
}

Vec3 teme_to_gcrf(const Frames& f, const Vec3& teme) noexcept {
  return apply_transposed(f.rc2t, rotate_gmst(f.gmst, teme));
}

Vec3 itrf_to_gcrf(const Frames& f, const Vec3& itrf) noexcept {
  return apply_transposed(f.rc2t, itrf);
}

Vec3 sun_position_m(double tt_mjd) noexcept {
  double pvh[2][3], pvb[2][3];
  eraEpv00(kMjdZero, tt_mjd, pvh, pvb);
  constexpr double kAu = 1.495978707e11;
  return {-pvh[0][0] * kAu, -pvh[0][1] * kAu, -pvh[0][2] * kAu};
}

// At latitude 0, longitude 0 and height 0, c = 1 and the result is (6378137, 0, 0); at a pole only
// z is non-zero.
Vec3 geodetic_to_itrf(double lat_deg, double lon_deg, double height_m) noexcept {
  constexpr double a = 6378137.0, one_minus_e2 = 0.9933056200098587;
  const double phi = lat_deg * kDegToRad, lambda = lon_deg * kDegToRad;
  const double cp = std::cos(phi), sp = std::sin(phi);
  const double c = 1.0 / std::sqrt(cp * cp + one_minus_e2 * sp * sp);
  const double s = one_minus_e2 * c;
  return {(a * c + height_m) * cp * std::cos(lambda), (a * c + height_m) * cp * std::sin(lambda),
          (a * s + height_m) * sp};
}

// beta starts as the reduced latitude; each pass computes phi from beta and then a new beta from
// phi. Longitude is atan2(y, x) in (−π, π]. On the axis, where p is 0, phi comes out close to
// ±π/2, following the sign of z.
std::array<double, 2> itrf_to_geodetic_lat_lon(const Vec3& r) noexcept {
  constexpr double one_minus_f = 0.9966471893352525;
  const double p = std::hypot(r[0], r[1]);
  double beta = std::atan2(r[2], p * one_minus_f);
  double phi = 0;
  for (int k = 0; k < 2; ++k) {
    const double sb = std::sin(beta), cb = std::cos(beta);
    phi =
        std::atan2(r[2] + 42841.31151331366 * sb * sb * sb, p - 42697.672707180056 * cb * cb * cb);
    beta = std::atan2(one_minus_f * std::sin(phi), std::cos(phi));
  }
  return {phi, std::atan2(r[1], r[0])};
}

// as and ae are the angular radii, seen from sat, of a 6.957e8 m sphere at the Sun and a 6378137 m
// sphere at the Earth's centre, capped at π/2 inside either sphere. theta is the angle between the
// directions to the Earth's centre (−sat) and to the Sun.
double sunlit_fraction(const Vec3& sat, const Vec3& sun) noexcept {
  const Vec3 u{sun[0] - sat[0], sun[1] - sat[1], sun[2] - sat[2]};
  const double ns = norm(sat), nu = norm(u);
  // A satellite at the Earth's centre counts as dark, and one at the Sun's position counts as lit.
  if (ns == 0) return 0.0;
  if (nu == 0) return 1.0;
  const double as = std::asin(std::min(6.957e8 / nu, 1.0));
  const double ae = std::asin(std::min(6378137.0 / ns, 1.0));
  const double theta = std::acos(std::clamp(-dot(sat, u) / (ns * nu), -1.0, 1.0));
  double fraction;
  // There are four cases: the disks are apart (lit), the Sun disk lies wholly within the Earth
  // disk (dark), the Earth disk lies inside the Sun disk (an annulus is left, with areas as
  // squared radii), or they partly overlap.
  if (theta >= as + ae) {
    fraction = 1.0;
  } else if (ae - as >= theta) {
    fraction = 0.0;
  } else if (as - ae >= theta) {
    fraction = 1.0 - ae * ae / (as * as);
  } else {
    // Planar circle overlap: x is the distance from the Sun disk's centre to the common chord and
    // y is half that chord. The covered area, as²·acos(x/as) + ae²·acos((theta−x)/ae) − theta·y,
    // is taken from π·as².
    const double x = (theta * theta + as * as - ae * ae) / (2.0 * theta);
    const double y = std::sqrt(std::max(as * as - x * x, 0.0));
    const double area = as * as * std::acos(std::clamp(x / as, -1.0, 1.0)) +
                        ae * ae * std::acos(std::clamp((theta - x) / ae, -1.0, 1.0)) - theta * y;
    fraction = std::clamp(1.0 - area / (std::numbers::pi * as * as), 0.0, 1.0);
  }
  return std::clamp(fraction, 0.0, 1.0);
}

}  // namespace quorb_satellites
