// Photometric colour calibration: catalogue stars placed through the image's WCS, aperture
// photometry with a sky annulus and an aperture correction, red and blue colour fits against
// Gaia BP-RP, and the gains and offsets they give.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorb/wcs.hpp"
#include "quorb_color/error.hpp"
#include "quorb_raster/linear_image.hpp"

namespace quorb_color::color_calibration {

using quorb_raster::LinearImage;

/// One catalogue star offered to the calibration.
struct ColorCatalogEntry {
  std::optional<double> pmra;   ///< mas/yr, already times cos(dec)
  std::optional<double> pmdec;  ///< mas/yr
  std::optional<float> bp_rp;   ///< Gaia BP-RP, magnitudes
  std::optional<float> ruwe;    ///< Gaia renormalised unit weight error
  double ra = 0.0;              ///< degrees at J2016.0
  double dec = 0.0;             ///< degrees at J2016.0
  float g = 0.0f;               ///< Gaia G magnitude
};

/// A catalogue star placed in the image.
struct ColorReferenceStar {
  bool color_usable = false;  ///< finite colour and RUWE absent or below 1.4
  float bp_rp = 0.0f;
  double x = 0.0;  ///< 0-based pixel
  double y = 0.0;
  float g = 0.0f;
};

/// The photometry of one star.
struct ColorStarMeasurement {
  double x = 0.0;  ///< refined centroid, pixels
  double y = 0.0;
  std::array<double, 3> flux{};  ///< background-subtracted R, G, B aperture sums
  float g = 0.0f;
  float bp_rp = 0.0f;
  bool used_in_red_fit = false;
  bool used_in_blue_fit = false;
};

/// Radii of the flux aperture and the sky annulus, and the Gaussian sigma of the star profile,
/// all in pixels.
struct ApertureGeometry {
  double aperture = 0.0;
  double inner = 0.0;
  double outer = 0.0;
  double sigma = 0.0;
};

struct ColorCalibrationOptions {
  std::optional<double> aperture_radius;  ///< pixels; measured from the FWHM when absent
  std::optional<float> magnitude_limit;   ///< faintest G measured; placed faintest - 2 when absent
  float bp_rp_min = 0.0f;                 ///< colour range of the fits, both ends included
  float bp_rp_max = 1.8f;
  double clip_sigma = 3.0;     ///< rejection threshold in robust scatters
  std::size_t min_stars = 20;  ///< fewest stars a standing fit may use
  float white_bp_rp = 0.82f;   ///< the colour rendered neutral
  bool neutralize_background = true;
};

/// instrumental colour = intercept + slope × BP-RP, the instrumental colour of a channel being
/// -2.5 log10(flux / flux_G).
struct ColorFit {
  double intercept = 0.0;
  double slope = 0.0;
  double scatter = 0.0;  ///< robust scatter of the final residuals
  std::size_t stars = 0;
};

/// The fitted calibration; immutable once made.
struct ColorCalibration {
  std::vector<ColorStarMeasurement> measurements;
  ColorFit red_fit;
  ColorFit blue_fit;
  double aperture_radius = 0.0;
  std::array<double, 3> aperture_correction{1.0, 1.0, 1.0};
  std::size_t stars_offered = 0;
  std::size_t stars_measured = 0;
  std::array<float, 3> gains{1.0f, 1.0f, 1.0f};
  std::array<float, 3> offsets{0.0f, 0.0f, 0.0f};
  std::array<float, 3> background{0.0f, 0.0f, 0.0f};
  float white_bp_rp = 0.82f;

  /// Maps every finite sample s of channel c to fma(s, gain_c, offset_c) in place; fails with
  /// "colour calibration needs a three-channel image", leaving the image unchanged.
  [[nodiscard]] std::expected<void, Error> apply(LinearImage& image) const;
};

/// A catalogue position (degrees, J2016.0) moved by its proper motion (mas/yr, pmra times
/// cos(dec)) over `years`; right ascension in [0, 360).
[[nodiscard]] std::pair<double, double> move_by_proper_motion(double ra, double dec, double pmra,
                                                              double pmdec, double years) noexcept;

/// The entries moved to `epoch` (Julian year; J2016.0 when absent) and placed through `wcs`,
/// in entry order; those without a pixel inside [0, width) × [0, height) are dropped.
[[nodiscard]] std::vector<ColorReferenceStar> place_catalog(
    std::span<const ColorCatalogEntry> entries, const quorb::wcs::Wcs& wcs, std::size_t width,
    std::size_t height, std::optional<double> epoch);

/// The largest finite sample of each of the three interleaved channels (the most negative f32
/// for a channel without one).
[[nodiscard]] std::array<float, 3> channel_ceilings(std::span<const float> samples);

/// The stars without a brighter (or less than 3 magnitudes fainter) neighbour strictly closer
/// than `distance` pixels, in input order.
[[nodiscard]] std::vector<ColorReferenceStar> isolated_stars(
    std::span<const ColorReferenceStar> stars, double distance);

/// The brightness-weighted centre within `radius` of (x, y) above the local median, refined
/// twice; none near the border, for non-finite pixels, no signal or a centre moving beyond
/// `radius`.
[[nodiscard]] std::optional<std::pair<double, double>> refine_centroid(const LinearImage& image,
                                                                       double x, double y,
                                                                       double radius);

/// The typical star FWHM in pixels from the second moments of up to 1000 bright isolated
/// unsaturated stars, over the pixels more than three noise sigmas above the local background;
/// none with fewer than 10 clean stars.
[[nodiscard]] std::optional<double> measure_fwhm(const LinearImage& image,
                                                 std::span<const ColorReferenceStar> stars,
                                                 const std::array<float, 3>& ceilings);

/// The R, G, B fluxes at (x, y) less the annulus medians; none near the border, for
/// non-finite or saturated aperture pixels, a thin annulus, a flat top or a weak signal.
[[nodiscard]] std::optional<std::array<double, 3>> measure(const LinearImage& image,
                                                           const ApertureGeometry& geometry,
                                                           const std::array<float, 3>& ceilings,
                                                           double x, double y);

/// The R, G, B sky levels: per-channel medians of sampled pixels no brighter than the median
/// brightness plus one robust sigma; (0, 0, 0) without a finite pixel.
[[nodiscard]] std::array<float, 3> sky_medians(const LinearImage& image);

/// The red (channel 0) or blue (channel 2) colour fit over `measurements`, setting their
/// used_in_*_fit flags for the surviving stars.
[[nodiscard]] std::expected<ColorFit, Error> fit_color(
    std::vector<ColorStarMeasurement>& measurements, std::size_t channel,
    const ColorCalibrationOptions& options);

/// The whole calibration of a three-channel linear image against `entries`.
[[nodiscard]] std::expected<ColorCalibration, Error> calibrate_color(
    const LinearImage& image, const quorb::wcs::Wcs& wcs,
    std::span<const ColorCatalogEntry> entries, std::optional<double> epoch,
    const ColorCalibrationOptions& options);

}  // namespace quorb_color::color_calibration
