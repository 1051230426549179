// Measurement and validation of star candidates, the averages, and the two detection entries.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <tuple>

#include "quorb_base/large_buffer.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_stars/hocus_focus_star_detection.hpp"
#include "quorb_stars/internal/detector.hpp"

namespace quorb_stars::hocus_focus_star_detection {
namespace {

// Frees a plane's memory now (assigning {} would keep its capacity).
template <typename T>
void release(std::vector<T>& plane) {
  // The old buffer moves into the temporary and is freed at the end of the statement.
  std::vector<T>().swap(plane);
}

// Empty input gives 0, for example a ring with no samples, instead of calling calculate_median on
// nothing.
double median_or_zero(std::span<const double> values) {
  return values.empty() ? 0.0 : calculate_median(values);
}

// Saturated stars are left out only when at least three unsaturated stars remain. For example, 2
// unsaturated and 5 saturated stars average all 7. No stars give averages of 0.
void fill_averages(DetectionResult& r) {
  std::size_t unsaturated = 0;
  for (const auto& s : r.stars) unsaturated += s.saturated ? 0 : 1;
  const bool only_unsaturated = unsaturated >= 3;
  double hfr = 0.0, fwhm = 0.0;
  std::size_t count = 0;
  for (const auto& s : r.stars) {
    if (only_unsaturated && s.saturated) continue;
    hfr += s.hfr;
    fwhm += s.fwhm;
    ++count;
  }
  r.average_hfr = count ? hfr / static_cast<double>(count) : 0.0;
  r.average_fwhm = count ? fwhm / static_cast<double>(count) : 0.0;
}

}  // namespace

std::optional<HocusFocusStar> measure_star_properties(const StarCandidate& c,
                                                      std::span<const std::uint16_t> image,
                                                      std::size_t width, std::size_t height,
                                                      const DetectionParams& params, double sigma) {
  const std::size_t x0 = c.box_x, y0 = c.box_y, w = c.box_width, h = c.box_height;
  const std::size_t margin = params.background_margin;
  // Near the left or top edge the window keeps its full size and reaches further right or down.
  // For example, x0 = 1, w = 5 and margin 3 give xs = 0 and xe = 11, so the ring holds column 0
  // and columns 6..10.
  const std::size_t xs = x0 > margin ? x0 - margin : 0;
  const std::size_t xe = std::min(xs + w + 2 * margin, width);
  const std::size_t ys = y0 > margin ? y0 - margin : 0;
  const std::size_t ye = std::min(ys + h + 2 * margin, height);
  std::vector<double> ring;
  if (xs < xe && ys < ye) {
    for (std::size_t y = ys; y < ye; ++y) {
      // The ring is the window minus the candidate's box.
      const bool inside_rows = y >= y0 && y < y0 + h;
      for (std::size_t x = xs; x < xe; ++x) {
        if (inside_rows && x >= x0 && x < x0 + w) continue;
        ring.push_back(static_cast<double>(image[y * width + x]));
      }
    }
  }
  HocusFocusStar star;
  star.background = median_or_zero(ring);
  double distance_sum = 0.0;
  std::vector<double> values;
  values.reserve(c.coordinates.size());
  for (const auto& [x, y] : c.coordinates) {
    const double v = static_cast<double>(image[y * width + x]);
    values.push_back(v);
    // Only pixels above the background count toward flux, HFR and brightness. Brightness stays 0
    // when none is above it.
    const double d = std::max(v - star.background, 0.0);
    if (d > 0.0) {
      const double dx = static_cast<double>(x) - c.centroid_x;
      const double dy = static_cast<double>(y) - c.centroid_y;
      distance_sum += std::sqrt(dx * dx + dy * dy) * d;
      star.flux += d;
      star.brightness = std::max(star.brightness, v);
    }
  }
  // The HFR is the flux-weighted mean distance from the centroid. For example, excess 3 at
  // distance 1 and excess 1 at distance 2 give (3 + 2) / 4 = 1.25.
  star.hfr = star.flux > 0.0 ? distance_sum / star.flux : 0.0;
  // For example, HFR 2 gives 4.708. A successful PSF fit replaces this value below.
  star.fwhm = (star.hfr + star.hfr) * 1.177;
  const double m = median_or_zero(values);
  star.x = c.centroid_x;
  star.y = c.centroid_y;
  star.pixel_count = c.coordinates.size();

  // Brightness is a raw sample, so the background is counted twice. For example, background 1000
  // and brightness 64000 give 65000 >= 64879.65.
  const bool saturated = star.background + star.brightness >= params.saturation_level;
  if (saturated && !params.keep_saturated) return std::nullopt;
  // A box touching row 0, column 0, the last row or the last column is rejected.
  if (x0 == 0 || y0 == 0 || x0 + w >= width || y0 + h >= height) return std::nullopt;
  const double side = static_cast<double>(std::max(w, h));
  // The fill ratio uses the square of the longer side. For example, 12 pixels in a 5 x 4 box give
  // 12 / 25 = 0.48, which fails against 0.5.
  if (static_cast<double>(star.pixel_count) / (side * side) < params.min_fill_ratio)
    return std::nullopt;
  star.snr = (star.brightness - star.background) / sigma;
  // The test is negated so that a NaN SNR is rejected.
  if (!(star.snr > params.sensitivity)) return std::nullopt;
  const double wd = static_cast<double>(w), hd = static_cast<double>(h);
  // The centroid must lie within tolerance times half a side of the box centre. For example, x0 =
  // 20, w = 10 and tolerance 0.3 allow |cx - 25| <= 1.5.
  if (std::fabs(c.centroid_x - (static_cast<double>(x0) + wd / 2.0)) >
          params.centroid_tolerance * wd / 2.0 ||
      std::fabs(c.centroid_y - (static_cast<double>(y0) + hd / 2.0)) >
          params.centroid_tolerance * hd / 2.0)
    return std::nullopt;
  // This rejects flat blobs, whose median excess reaches the given share of the raw peak.
  if (m - star.background >= params.median_peak_ratio * star.brightness) return std::nullopt;
  if (star.hfr <= params.min_hfr) return std::nullopt;

  if (params.psf_type != PSFType::kNone) {
    const psf_fitting::PSFFitter fitter{32, 0.5, params.psf_type};
    star.psf = fitter.fit_star(image, width, height, c.centroid_x, c.centroid_y, wd, hd,
                               star.background, star.brightness);
    // A failed fit leaves the estimate from the moments.
    if (star.psf) star.fwhm = star.psf->fwhm;
  }
  // The flag is set only on accepted stars, which with keep_saturated may be saturated.
  star.saturated = saturated;
  return star;
}

DetectionResult detect_on_prepared(std::span<const std::uint16_t> samples, std::size_t width,
                                   std::size_t height, const DetectionParams& params) {
  return internal::detect_on_owned({samples.begin(), samples.end()}, width, height, params);
}

DetectionResult detect_measured(std::span<const std::uint16_t> samples, std::size_t width,
                                std::size_t height, const DetectionParams& params) {
  return detect_measured_owned({samples.begin(), samples.end()}, width, height, params);
}

DetectionResult detect_measured_owned(std::vector<std::uint16_t> samples, std::size_t width,
                                      std::size_t height, const DetectionParams& params) {
  // Filtered in place: the frame taken over is the prepared one.
  std::vector<std::uint16_t> prepared = std::move(samples);
  // The threshold is a share of the 16-bit range: 0.001 gives 65.535.
  internal::hotpixel_filter_in_place(prepared, width, height, params.hot_pixel_threshold * 65535.0);
  // Binning 0 acts as 1.
  const std::size_t b = std::max<std::size_t>(params.binning, 1);
  // Binning is skipped when the binned frame would be under 16 in either dimension. For example,
  // width 30 with b = 2 gives 15, and nothing is scaled.
  if (b < 2 || width / b < 16 || height / b < 16)
    return internal::detect_on_owned(std::move(prepared), width, height, params);

  std::vector<std::uint16_t> binned = bin_average(prepared, width, height, b);
  // The full frame is freed before the detection, so only the binned one is held.
  release(prepared);
  DetectionResult r = internal::detect_on_owned(std::move(binned), width / b, height / b, params);
  const double scale = static_cast<double>(b);
  // This maps a binned pixel to the centre of its block. With b = 2, x = 10 becomes 20.5.
  const double offset = (scale - 1.0) / 2.0;
  for (auto& s : r.stars) {
    s.x = s.x * scale + offset;
    s.y = s.y * scale + offset;
    s.hfr *= scale;
    s.fwhm *= scale;
    // Binned samples are block averages, so the flux over full-size pixels scales by b^2.
    s.flux *= scale * scale;
    s.pixel_count *= b * b;
    if (s.psf) {
      s.psf->x0 *= scale;
      s.psf->y0 *= scale;
      s.psf->width_x *= scale;
      s.psf->width_y *= scale;
      s.psf->fwhm *= scale;
    }
  }
  // The averages are linear in the star values, so scaling them equals recomputing them.
  r.average_hfr *= scale;
  r.average_fwhm *= scale;
  return r;
}

}  // namespace quorb_stars::hocus_focus_star_detection

namespace quorb_stars::internal {

hocus_focus_star_detection::DetectionResult detect_on_owned(
    std::vector<std::uint16_t> image, std::size_t width, std::size_t height,
    const hocus_focus_star_detection::DetectionParams& params) {
  using namespace hocus_focus_star_detection;
  DetectionResult result;
  // No detection runs on an empty frame. The result carries only the estimate of an empty list.
  if (width == 0 || height == 0) {
    // No samples: nothing to find; the noise estimate of no values.
    std::tie(result.noise_sigma, result.background_mean) =
        kappa_sigma_noise_estimate({}, params.noise_kappa);
    return result;
  }
  // The map's storage: a large buffer (huge pages, reused from call to call), left uninitialised
  // (the map is written whole before it is read); until then it holds the rows the blur keeps.
  quorb_base::LargeBuffer<double> map_storage(width * height, quorb_base::Fill::kUninitialised);
  const std::span<double> map = map_storage.span();
  // Blurred in place.
  if (params.noise_reduction_radius > 0)
    gaussian_blur_in_place(image, width, height, params.noise_reduction_radius,
                           {reinterpret_cast<std::uint16_t*>(map.data()), 4 * map.size()});
  create_structure_map_into(image, width, height, params, map);
  // The map's smoothing radius is structure_layers.
  smooth_gaussian(map, width, height, params.structure_layers);
  // The noise estimate and the map's median do not depend on each other: each runs as one task,
  // the two side by side (the estimate's sums spread over the pool themselves).
  double median = 0.0;
  // Task 0 writes only the result's noise fields and task 1 writes only the median, so the two
  // never write the same variable; both are read after the join.
  quorb_base::pool::parallel_for(0, 2, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t task = lo; task < hi; ++task) {
      if (task == 1) {
        median = calculate_median(map);
      } else if (params.structure_removal == StructureRemoval::kAtrous) {
        std::tie(result.noise_sigma, result.background_mean) =
            kappa_sigma_noise_estimate_u16(image, params.noise_kappa);
      } else {
        std::tie(result.noise_sigma, result.background_mean) =
            kappa_sigma_noise_estimate(map, params.noise_kappa);
      }
    }
  });
  // Once thresholded, the map's storage holds the mask's bytes for the erosion and the scan, and
  // is released before the candidates are measured.
  ThresholdMask mask = threshold_mask(map, median + params.noise_kappa * result.noise_sigma);
  const std::vector<StarCandidate> candidates = candidates_in_mask(
      std::move(mask), width, height, params,
      {reinterpret_cast<std::uint8_t*>(map_storage.data()), map_storage.size() * sizeof(double)});
  // The scratch in the map's storage is no longer used once the candidates are returned, so it can
  // be freed here.
  map_storage = {};
  // The floor keeps the SNR division away from zero.
  const double floored = std::max(result.noise_sigma, 0.001);
  // Candidates are measured independently; the results keep candidate order.
  std::vector<std::optional<HocusFocusStar>> measured(candidates.size());
  // Each task writes only its own slots and reads the shared frame.
  quorb_base::pool::parallel_for(0, candidates.size(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i)
      measured[i] = measure_star_properties(candidates[i], image, width, height, params, floored);
  });
  // The stars keep candidate order whatever the scheduling, so results and digests are
  // reproducible.
  for (auto& m : measured) {
    if (m) result.stars.push_back(std::move(*m));
  }
  fill_averages(result);
  return result;
}

}  // namespace quorb_stars::internal
