// The SGP4/SDP4 orbit model in its revised reference form (WGS-72 constants, error codes 1-6).
#pragma once

#include <array>
#include <expected>
#include <string>

namespace quorb_satellites::sgp4 {

/// The ten initialisation inputs, in the model's units.
struct Inputs {
  double epoch = 0;     ///< days since 1949-12-31 00:00 UTC
  double bstar = 0;     ///< drag term, 1 / earth radii
  double ndot = 0;      ///< first derivative of mean motion, rad / min^2
  double nddot = 0;     ///< second derivative of mean motion, rad / min^3
  double ecco = 0;      ///< eccentricity
  double argpo = 0;     ///< argument of perigee, rad
  double inclo = 0;     ///< inclination, rad
  double mo = 0;        ///< mean anomaly, rad
  double no_kozai = 0;  ///< mean motion, rad / min
  double nodeo = 0;     ///< right ascension of the ascending node, rad

  friend bool operator==(const Inputs&, const Inputs&) = default;
};

/// The initialised model; evaluation never changes it, so threads may share one.
struct State {
  // Near-earth terms.
  int isimp = 0;
  bool deep = false;
  double aycof = 0, con41 = 0, cc1 = 0, cc4 = 0, cc5 = 0, d2 = 0, d3 = 0, d4 = 0, delmo = 0,
         eta = 0, argpdot = 0, omgcof = 0, sinmao = 0, t2cof = 0, t3cof = 0, t4cof = 0, t5cof = 0,
         x1mth2 = 0, x7thm1 = 0, mdot = 0, nodedot = 0, xlcof = 0, xmcof = 0, nodecf = 0;
  // Deep-space terms.
  int irez = 0;
  double d2201 = 0, d2211 = 0, d3210 = 0, d3222 = 0, d4410 = 0, d4422 = 0, d5220 = 0, d5232 = 0,
         d5421 = 0, d5433 = 0, dedt = 0, del1 = 0, del2 = 0, del3 = 0, didt = 0, dmdt = 0,
         dnodt = 0, domdt = 0, e3 = 0, ee2 = 0, peo = 0, pgho = 0, pho = 0, pinco = 0, plo = 0,
         se2 = 0, se3 = 0, sgh2 = 0, sgh3 = 0, sgh4 = 0, sh2 = 0, sh3 = 0, si2 = 0, si3 = 0,
         sl2 = 0, sl3 = 0, sl4 = 0, gsto = 0, xfact = 0, xgh2 = 0, xgh3 = 0, xgh4 = 0, xh2 = 0,
         xh3 = 0, xi2 = 0, xi3 = 0, xl2 = 0, xl3 = 0, xl4 = 0, xlamo = 0, zmol = 0, zmos = 0,
         atime = 0, xli = 0, xni = 0;
  // Elements.
  double bstar = 0, ecco = 0, argpo = 0, inclo = 0, mo = 0, no_kozai = 0, nodeo = 0, no_unkozai = 0;
};

/// The resonance integrator of deep-space orbits: what an evaluation leaves for the next one
/// (it restarts from epoch when time runs backwards). Zero means "at epoch".
struct Integrator {
  double atime = 0, xli = 0, xni = 0;
};

/// Position (km) and velocity (km/s) in the TEME frame.
struct PosVel {
  std::array<double, 3> r{};
  std::array<double, 3> v{};
};

/// Initialises the model; the error is the model's code (1 to 6) of the evaluation at epoch.
[[nodiscard]] std::expected<State, int> init(const Inputs& inputs);

/// Evaluates at `tsince` minutes from epoch; the error is the model's code 1 to 6. Codes 1 to 4
/// leave no usable state; code 6 (decayed) still fills `out` as the model does.
[[nodiscard]] int evaluate(const State& state, Integrator& integrator, double tsince, PosVel& out);

/// A short text for a model error code.
[[nodiscard]] std::string sgp4_error_text(int code);

/// Greenwich mean sidereal time of the IAU 1982 model at a UT1 Julian date, radians in [0, 2pi).
[[nodiscard]] double gstime(double jdut1) noexcept;

/// Model constants (WGS-72).
inline constexpr double kRadiusEarthKm = 6378.135;

}  // namespace quorb_satellites::sgp4
