// The top of colour calibration: option checks, aperture geometry, the star photometry with its
// aperture correction, the clipped colour fits, gains, offsets, and applying the result.
#include "quorb_color/color_calibration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "quorb_base/expected.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_color/composition.hpp"
#include "quorb_color/internal/calibration_pixels.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_color::color_calibration {
namespace {

using internal::parallel_collect;

// The negated comparisons also reject NaN: a NaN clip_sigma fails !(clip_sigma > 0). A min_stars
// of at least 3 matches the three-point floor in fit_color.
std::expected<void, Error> validate(const ColorCalibrationOptions& o) {
  const bool bad =
      !std::isfinite(o.white_bp_rp) || !(o.clip_sigma > 0.0) || !std::isfinite(o.clip_sigma) ||
      o.bp_rp_max <= o.bp_rp_min ||
      (o.aperture_radius && (!(*o.aperture_radius >= 1.0) || !std::isfinite(*o.aperture_radius))) ||
      o.min_stars < 3;
  if (bad) return std::unexpected(composition_error("invalid colour calibration options"));
  return {};
}

// The annulus starts 3 px outside the aperture and is at least 5 px wide. For an aperture of 4,
// inner is 7 and outer is 12; for an aperture of 8, inner is 11 and outer is 19.
ApertureGeometry geometry_for(double aperture, double sigma) {
  const double inner = aperture + 3.0;
  return {aperture, inner, inner + std::max(aperture, 5.0), sigma};
}

std::pair<std::int64_t, std::int64_t> rounded_key(double x, double y) {
  return {quorb_base::saturating_cast<std::int64_t>(std::round(x)),
          quorb_base::saturating_cast<std::int64_t>(std::round(y))};
}

// Multiplies the red and blue fluxes by the wide-to-normal aperture ratios relative to green;
// the factors (R, 1, B).
std::array<double, 3> apply_aperture_correction(const LinearImage& image,
                                                std::span<const ColorReferenceStar> placed,
                                                const ApertureGeometry& normal,
                                                const std::array<float, 3>& ceilings,
                                                std::vector<ColorStarMeasurement>& measurements) {
  // Only stars isolated at the wide radius plus three sigmas are used, so no neighbour adds light
  // to the doubled aperture.
  const ApertureGeometry wide = geometry_for(2.0 * normal.aperture, normal.sigma);
  std::set<std::pair<std::int64_t, std::int64_t>> keys;
  for (const ColorReferenceStar& s : isolated_stars(placed, wide.aperture + 3.0 * normal.sigma))
    keys.insert(rounded_key(s.x, s.y));
  std::vector<const ColorStarMeasurement*> selected;
  // Measurements hold refined centroids that can drift from the placed positions, so the 3 × 3
  // neighbourhood of the rounded centroid is searched. A placed x of 10.4 has key 10, a centroid
  // of 10.6 rounds to 11, and dx = −1 still finds it.
  for (const ColorStarMeasurement& m : measurements) {
    const auto [kx, ky] = rounded_key(m.x, m.y);
    bool hit = false;
    for (std::int64_t dy = -1; dy <= 1 && !hit; ++dy)
      for (std::int64_t dx = -1; dx <= 1 && !hit; ++dx) hit = keys.contains({kx + dx, ky + dy});
    if (hit) selected.push_back(&m);
  }
  // Ascending G puts the brightest stars first, so the cut below keeps the 100 brightest; ties
  // keep measurement order.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const ColorStarMeasurement* a, const ColorStarMeasurement* b) {
                     return quorb_base::total_less(a->g, b->g);
                   });
  if (selected.size() > 100) selected.resize(100);
  const std::vector<std::array<double, 3>> ratios =
      parallel_collect<std::array<double, 3>>(selected.size(), [&](std::size_t i) {
        const ColorStarMeasurement& m = *selected[i];
        const auto w = measure(image, wide, ceilings, m.x, m.y);
        // A star that fails in either aperture yields an empty optional and gives no ratio.
        if (!w) return std::optional<std::array<double, 3>>();
        const auto n = measure(image, normal, ceilings, m.x, m.y);
        if (!n) return std::optional<std::array<double, 3>>();
        return std::optional<std::array<double, 3>>(
            {(*w)[0] / (*n)[0], (*w)[1] / (*n)[1], (*w)[2] / (*n)[2]});
      });
  // With fewer than 10 ratios, no correction is applied.
  if (ratios.size() < 10) return {1.0, 1.0, 1.0};
  std::array<double, 3> mid{};
  for (std::size_t c = 0; c < 3; ++c) {
    std::vector<double> v;
    for (const auto& r : ratios) v.push_back(r[c]);
    mid[c] = *quorb_stats::upper_median_f64_in_place(v);
  }
  // The ratios are taken relative to green because the colour fits use flux ratios to green. For
  // medians of 1.10, 1.05 and 1.00, red is 1.048 and blue is 0.952. All measurements are scaled,
  // not only the selected ones.
  const double red = mid[0] / mid[1];
  const double blue = mid[2] / mid[1];
  for (ColorStarMeasurement& m : measurements) {
    m.flux[0] *= red;
    m.flux[2] *= blue;
  }
  return {red, 1.0, blue};
}

// index points back into measurements, so the flags of the surviving stars can be set.
struct FitPoint {
  double x;
  double y;
  std::size_t index;
};

}  // namespace

std::expected<ColorFit, Error> fit_color(std::vector<ColorStarMeasurement>& measurements,
                                         std::size_t channel,
                                         const ColorCalibrationOptions& options) {
  std::vector<FitPoint> points;
  std::size_t in_range = 0;
  for (std::size_t i = 0; i < measurements.size(); ++i) {
    const ColorStarMeasurement& m = measurements[i];
    // The negated range test also excludes a NaN colour. in_range counts stars in the colour range
    // even when a zero or negative flux ratio makes y non-finite.
    if (!(m.bp_rp >= options.bp_rp_min && m.bp_rp <= options.bp_rp_max)) continue;
    ++in_range;
    const double x = static_cast<double>(m.bp_rp);
    const double y = -2.5 * std::log10(m.flux[channel] / m.flux[1]);
    if (std::isfinite(x) && std::isfinite(y)) points.push_back({x, y, i});
  }
  if (in_range == 0 || points.size() < 3)
    return std::unexpected(composition_error("only " + std::to_string(in_range) +
                                             " catalogue stars measured cleanly; a colour fit "
                                             "needs more"));
  double a = 0.0;
  double b = 0.0;
  float s = 0.0f;
  // At most 10 passes. Each pass fits a least-squares line, then clips residuals beyond clip_sigma
  // robust sigmas. The loop stops when nothing is clipped, at pass 10, or when fewer than 3 points
  // would remain.
  for (int k = 1;; ++k) {
    const double n = static_cast<double>(points.size());
    double mx = 0.0;
    double my = 0.0;
    for (const FitPoint& p : points) {
      mx += p.x / n;
      my += p.y / n;
    }
    double sxx = 0.0;
    double sxy = 0.0;
    for (const FitPoint& p : points) {
      sxx += (p.x - mx) * (p.x - mx);
      sxy += (p.x - mx) * (p.y - my);
    }
    // Points of one colour have Sxx = 0 exactly, though the rounded mean may leave a
    // few ulps of it; their slope is 0, not a ratio of rounding noise.
    const bool one_colour = std::all_of(points.begin(), points.end(),
                                        [&](const FitPoint& p) { return p.x == points[0].x; });
    // For example, 20 stars all at BP-RP 0.5 give slope 0 and intercept equal to the mean colour.
    b = sxx > 0.0 && !one_colour ? sxy / sxx : 0.0;
    a = my - mx * b;
    std::vector<float> residuals;
    residuals.reserve(points.size());
    for (const FitPoint& p : points) residuals.push_back(static_cast<float>((p.y - a) - p.x * b));
    const float centre = *quorb_stats::median_in_place(residuals);
    s = *quorb_stats::robust_sigma_in_place(residuals, centre);
    // The 0.0001 floor keeps an exact line from clipping every rounding difference. At clip_sigma
    // 3 the threshold is then 0.0003.
    const double threshold = std::max(static_cast<double>(s), 0.0001) * options.clip_sigma;
    std::vector<FitPoint> kept;
    for (const FitPoint& p : points)
      if (std::fabs((p.y - a) - p.x * b) <= threshold) kept.push_back(p);
    // Breaking before the move keeps points, a, b and s describing the same set. When clipping
    // would leave fewer than 3, the unclipped points stand.
    if (kept.size() == points.size() || k == 10 || kept.size() < 3) break;
    points = std::move(kept);
  }
  // min_stars is checked only after clipping.
  if (points.size() < options.min_stars)
    return std::unexpected(
        composition_error("only " + std::to_string(points.size()) + " stars survived the " +
                          (channel == 0 ? "red" : "blue") + " colour fit; at least " +
                          std::to_string(options.min_stars) + " are needed"));
  for (const FitPoint& p : points) {
    if (channel == 0)
      measurements[p.index].used_in_red_fit = true;
    else
      measurements[p.index].used_in_blue_fit = true;
  }
  return ColorFit{a, b, static_cast<double>(s), points.size()};
}

std::expected<ColorCalibration, Error> calibrate_color(const LinearImage& image,
                                                       const quorb::wcs::Wcs& wcs,
                                                       std::span<const ColorCatalogEntry> entries,
                                                       std::optional<double> epoch,
                                                       const ColorCalibrationOptions& options) {
  // Placement comes before the channel check, so a mono image still pays for it.
  const std::vector<ColorReferenceStar> placed =
      place_catalog(entries, wcs, image.width(), image.height(), epoch);
  if (image.channels() != 3)
    return std::unexpected(composition_error("colour calibration needs a three-channel image"));
  QUORB_TRY(validate(options));

  const std::array<float, 3> ceilings = channel_ceilings(image.samples());
  const std::optional<double> estimate = measure_fwhm(image, placed, ceilings);
  double aperture = 0.0;
  double fwhm = 0.0;
  // A fixed aperture has a 2 px floor, and the FWHM falls back to half the aperture when it cannot
  // be measured. Otherwise the aperture is twice the FWHM: an FWHM of 3.2 gives an aperture of
  // 6.4, an inner radius of 9.4 and an outer radius of 15.8.
  if (options.aperture_radius) {
    aperture = std::max(*options.aperture_radius, 2.0);
    fwhm = estimate.value_or(aperture / 2.0);
  } else {
    if (!estimate)
      return std::unexpected(
          composition_error("too few clean catalogue stars to measure the image's FWHM"));
    fwhm = *estimate;
    aperture = std::max(2.0 * fwhm, 2.0);
  }
  // 2.3548 is 2√(2 ln 2), the ratio of FWHM to sigma for a Gaussian.
  const ApertureGeometry geometry = geometry_for(aperture, fwhm / 2.3548);

  float limit = 0.0f;
  if (options.magnitude_limit) {
    limit = *options.magnitude_limit;
  } else {
    // By default the limit is 2 magnitudes brighter than the faintest placed star. fmax skips NaN
    // magnitudes.
    float faintest = -std::numeric_limits<float>::max();
    for (const ColorReferenceStar& s : placed) faintest = std::fmax(faintest, s.g);
    limit = faintest - 2.0f;
  }

  const std::vector<ColorReferenceStar> isolated =
      isolated_stars(placed, geometry.aperture + 3.0 * geometry.sigma);
  std::vector<ColorStarMeasurement> measurements =
      parallel_collect<ColorStarMeasurement>(isolated.size(), [&](std::size_t i) {
        const ColorReferenceStar& s = isolated[i];
        std::optional<ColorStarMeasurement> out;
        // The negated test also drops a star with a NaN G.
        if (!s.color_usable || !(s.g <= limit)) return out;
        const auto c = refine_centroid(image, s.x, s.y, geometry.aperture);
        if (!c) return out;
        const auto f = measure(image, geometry, ceilings, c->first, c->second);
        if (!f) return out;
        out = ColorStarMeasurement{c->first, c->second, *f, s.g, s.bp_rp, false, false};
        return out;
      });
  // The correction runs before both fits, so the colours use the corrected red and blue fluxes.
  const std::array<double, 3> correction =
      apply_aperture_correction(image, placed, geometry, ceilings, measurements);

  QUORB_ASSIGN_OR_RETURN(ColorFit red, fit_color(measurements, 0, options));
  QUORB_ASSIGN_OR_RETURN(ColorFit blue, fit_color(measurements, 2, options));

  ColorCalibration cal;
  const double w = static_cast<double>(options.white_bp_rp);
  // The gain is f_G / f_c for a star of the white colour, so such a star ends up equal in all
  // channels. For intercept 0.1, slope −0.3 and white 0.82, the colour is −0.146 and the gain is
  // 10^(−0.0584) ≈ 0.874.
  cal.gains = {static_cast<float>(std::pow(10.0, 0.4 * (red.intercept + red.slope * w))), 1.0f,
               static_cast<float>(std::pow(10.0, 0.4 * (blue.intercept + blue.slope * w)))};
  cal.background = sky_medians(image);
  if (options.neutralize_background) {
    const auto& bg = cal.background;
    // The offsets make bg_c × gain_c + offset_c equal bg_G, so the sky comes out neutral.
    cal.offsets = {bg[1] - bg[0] * cal.gains[0], 0.0f, bg[1] - bg[2] * cal.gains[2]};
  }
  cal.stars_offered = placed.size();
  cal.stars_measured = measurements.size();
  cal.measurements = std::move(measurements);
  cal.red_fit = red;
  cal.blue_fit = blue;
  cal.aperture_radius = geometry.aperture;
  cal.aperture_correction = correction;
  cal.white_bp_rp = options.white_bp_rp;
  return cal;
}

std::expected<void, Error> ColorCalibration::apply(LinearImage& image) const {
  if (image.channels() != 3)
    return std::unexpected(composition_error("colour calibration needs a three-channel image"));
  // 12288 is 4096 × 3, so every chunk starts at a pixel boundary and i + c stays inside the pixel
  // that i begins.
  constexpr std::size_t kChunk = 12288;
  const std::span<float> s = image.samples();
  const std::size_t chunks = (s.size() + kChunk - 1) / kChunk;
  quorb_base::pool::parallel_for(0, chunks, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::size_t end = std::min(s.size(), (k + 1) * kChunk);
      for (std::size_t i = k * kChunk; i < end; i += 3)
        for (std::size_t c = 0; c < 3; ++c) {
          float& v = s[i + c];
          // Non-finite samples are left unchanged; fma rounds the gain and offset step once.
          if (std::isfinite(v)) v = std::fma(v, gains[c], offsets[c]);
        }
    }
  });
  return {};
}

}  // namespace quorb_color::color_calibration
