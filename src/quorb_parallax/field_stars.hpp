// The catalogued stars of a picture's field: Gaia DR3 distance records and Hipparcos stars.
#pragma once

#include <cstdint>
#include <optional>

namespace quorb_parallax::field {

/// One Gaia DR3 star with its distances (positions at epoch 2016.0).
struct GaiaDistance {
  double ra = 0.0;   ///< degrees
  double dec = 0.0;  ///< degrees
  float phot_g_mean_mag = 0.0F;
  std::optional<double> pmra;            ///< mas/yr
  std::optional<double> pmdec;           ///< mas/yr
  std::optional<double> parallax;        ///< mas
  std::optional<double> parallax_error;  ///< mas
  std::optional<double> r_med_geo;       ///< parsecs
  std::optional<double> r_lo_geo;        ///< parsecs
  std::optional<double> r_hi_geo;        ///< parsecs
  std::optional<float> bp_rp;            ///< BP - RP colour
};

/// One Hipparcos star.
struct HipparcosStar {
  std::uint32_t hip = 0;
  double ra_deg = 0.0;          ///< RArad, degrees
  double dec_deg = 0.0;         ///< DErad, degrees
  std::optional<double> plx;    ///< mas
  std::optional<double> e_plx;  ///< mas
  std::optional<float> hpmag;
  std::optional<double> pm_ra;  ///< mas/yr, including the cos dec factor
  std::optional<double> pm_de;  ///< mas/yr
};

}  // namespace quorb_parallax::field
