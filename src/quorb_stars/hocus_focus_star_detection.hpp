// The measuring star detector for monochrome 16-bit frames: frame preparation, structure map,
// noise estimate, candidate scan, per-star measurement with validation and an optional PSF fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorb_stars/psf_fitting.hpp"

namespace quorb_stars::hocus_focus_star_detection {

using psf_fitting::PSFFitResult;
using psf_fitting::PSFType;

/// Method of the structure map.
enum class StructureRemoval : std::uint8_t { kFiltered = 0, kAtrous = 1 };

/// Detector settings; the defaults are the standard preset.
struct DetectionParams {
  double hot_pixel_threshold = 0.001;
  std::size_t noise_reduction_radius = 4;
  std::size_t binning = 1;
  std::size_t structure_layers = 4;
  double noise_kappa = 4.0;
  std::size_t min_box_size = 5;
  std::size_t max_box_size = 150;
  double sensitivity = 10.0;
  double median_peak_ratio = 0.75;
  double min_fill_ratio = 0.5;
  std::size_t background_margin = 3;
  double centroid_tolerance = 0.3;
  double saturation_level = 64879.65;
  double min_hfr = 1.5;
  PSFType psf_type = PSFType::kMoffat4;
  StructureRemoval structure_removal = StructureRemoval::kFiltered;
  bool keep_saturated = false;
};

/// One blob of the detection mask, before measurement.
struct StarCandidate {
  std::vector<std::pair<std::size_t, std::size_t>> coordinates;
  double centroid_x = 0.0;
  double centroid_y = 0.0;
  std::size_t box_x = 0;
  std::size_t box_y = 0;
  std::size_t box_width = 0;
  std::size_t box_height = 0;
};

/// One accepted, measured star.
struct HocusFocusStar {
  std::optional<PSFFitResult> psf;
  double x = 0.0;
  double y = 0.0;
  double hfr = 0.0;
  double fwhm = 0.0;
  double brightness = 0.0;
  double background = 0.0;
  double snr = 0.0;
  double flux = 0.0;
  std::size_t pixel_count = 0;
  bool saturated = false;
};

/// The stars of one detection with their averages and the frame noise estimate.
struct DetectionResult {
  std::vector<HocusFocusStar> stars;
  double average_hfr = 0.0;
  double average_fwhm = 0.0;
  double noise_sigma = 0.0;
  double background_mean = 0.0;
};

/// Copies `source` to `destination`, replacing interior pixels that differ from their 3 x 3
/// median by more than `threshold` with that median.
void apply_hotpixel_filter(std::span<const std::uint16_t> source,
                           std::span<std::uint16_t> destination, std::size_t width,
                           std::size_t height, double threshold);

/// Rounded block average; factor at least 2.
[[nodiscard]] std::vector<std::uint16_t> bin_average(std::span<const std::uint16_t> image,
                                                     std::size_t width, std::size_t height,
                                                     std::size_t factor);

/// Gaussian noise reduction of radius r (sigma r / 2) over the interior; a black border of r
/// pixels, an all-black image when the kernel does not fit.
[[nodiscard]] std::vector<std::uint16_t> apply_gaussian_blur(std::span<const std::uint16_t> image,
                                                             std::size_t width, std::size_t height,
                                                             std::size_t radius);

/// The structure map by the chosen method.
[[nodiscard]] std::vector<double> create_structure_map(std::span<const std::uint16_t> image,
                                                       std::size_t width, std::size_t height,
                                                       const DetectionParams& params);

/// In-place Gaussian smoothing of the interior of a map (sigma (2r + 1) / 3).
void smooth_gaussian(std::span<double> map, std::size_t width, std::size_t height,
                     std::size_t radius);

/// Kappa-sigma clipped (sigma, mean); (1, 1) for no values.
[[nodiscard]] std::pair<double, double> kappa_sigma_noise_estimate(std::span<const double> values,
                                                                   double kappa);

/// Median of a non-empty list (mean of the two middle values for an even count).
[[nodiscard]] double calculate_median(std::span<const double> values);

/// Thresholds, optionally erodes and scans the smoothed map into candidates.
[[nodiscard]] std::vector<StarCandidate> find_candidates(std::span<const double> map,
                                                         std::size_t width, std::size_t height,
                                                         const DetectionParams& params,
                                                         double sigma);

/// Measures and validates one candidate; nullopt when rejected. `sigma` is floored at 0.001.
[[nodiscard]] std::optional<HocusFocusStar> measure_star_properties(
    const StarCandidate& candidate, std::span<const std::uint16_t> image, std::size_t width,
    std::size_t height, const DetectionParams& params, double sigma);

/// The whole detection on a prepared (hot-pixel filtered, possibly binned) frame.
[[nodiscard]] DetectionResult detect_on_prepared(std::span<const std::uint16_t> image,
                                                 std::size_t width, std::size_t height,
                                                 const DetectionParams& params);

/// Hot-pixel filter, optional binning, detection; positions in pixels of the given frame.
[[nodiscard]] DetectionResult detect_measured(std::span<const std::uint16_t> image,
                                              std::size_t width, std::size_t height,
                                              const DetectionParams& params);

/// `detect_measured` on samples it takes over; the frame is prepared and blurred in their own
/// memory, so that the detection holds one 16-bit frame.
[[nodiscard]] DetectionResult detect_measured_owned(std::vector<std::uint16_t> samples,
                                                    std::size_t width, std::size_t height,
                                                    const DetectionParams& params);

}  // namespace quorb_stars::hocus_focus_star_detection
