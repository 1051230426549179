// Earth orientation, the TEME / ITRF / GCRF rotations, geodetic positions and the Sun.
#pragma once

#include <array>
#include <optional>

#include "quorb_satellites/eop.hpp"
#include "quorb_satellites/time.hpp"

namespace quorb_satellites {

using Vec3 = std::array<double, 3>;

/// Greenwich mean sidereal time of the IAU 1982 model at a UT1 modified Julian date, radians.
[[nodiscard]] double gmst82(double ut1_mjd) noexcept;

/// The rotations of one instant.
struct Frames {
  double gmst = 0;         ///< radians
  double rc2t[3][3] = {};  ///< approximate GCRF -> ITRF (IAU 2000B, with UT1 and the pole)
  double rpom[3][3] = {};  ///< polar motion, TIRS -> ITRF
  double tt_mjd = 0;       ///< Terrestrial Time, modified Julian date
};

/// The slowly changing terms of an instant: the GCRF -> CIRS matrix (precession-nutation,
/// IAU 2000B) and the Sun's position and velocity; over a few minutes they may be reused.
struct SlowTerms {
  double tt_mjd = 0;
  double rc2i[3][3] = {};
  Vec3 sun_m{};          ///< geocentric GCRF, metres
  Vec3 sun_m_per_day{};  ///< its rate
};

/// The slow terms at a TT modified Julian date.
[[nodiscard]] SlowTerms slow_terms(double tt_mjd) noexcept;

/// TT modified Julian date of an instant.
[[nodiscard]] double tt_mjd_of(Instant instant) noexcept;

/// Everything `project_samples` needs at an instant, with slow terms computed for it; UT1 and
/// the pole from `eop` (zero outside its dates).
[[nodiscard]] Frames frames_at(const EopTable& eop, Instant instant) noexcept;
/// The same with slow terms of a nearby time (Earth rotation and the pole at the instant).
[[nodiscard]] Frames frames_at(const EopTable& eop, Instant instant,
                               const SlowTerms& slow) noexcept;
/// The Sun at `tt_mjd` from nearby slow terms, carried along its rate.
[[nodiscard]] Vec3 sun_near(const SlowTerms& slow, double tt_mjd) noexcept;

/// TEME position to ITRF: GMST rotation, then polar motion.
[[nodiscard]] Vec3 teme_to_itrf(const Frames& f, const Vec3& teme) noexcept;
/// TEME position to GCRF: GMST rotation alone, then the inverse GCRF -> ITRF rotation.
[[nodiscard]] Vec3 teme_to_gcrf(const Frames& f, const Vec3& teme) noexcept;
/// ITRF vector to GCRF by the inverse approximate rotation.
[[nodiscard]] Vec3 itrf_to_gcrf(const Frames& f, const Vec3& itrf) noexcept;

/// The Sun's geocentric GCRF position in metres at a TT modified Julian date.
[[nodiscard]] Vec3 sun_position_m(double tt_mjd) noexcept;

/// Geodetic (degrees, degrees, metres) on WGS-84 to ITRF metres.
[[nodiscard]] Vec3 geodetic_to_itrf(double lat_deg, double lon_deg, double height_m) noexcept;
/// ITRF metres to geodetic latitude and longitude (radians), Bowring's method, two iterations.
[[nodiscard]] std::array<double, 2> itrf_to_geodetic_lat_lon(const Vec3& itrf) noexcept;

/// Fraction of the solar disk seen from a satellite at `sat` (Earth-centred) with the Sun at
/// `sun` (both metres, same frame).
[[nodiscard]] double sunlit_fraction(const Vec3& sat, const Vec3& sun) noexcept;

}  // namespace quorb_satellites
