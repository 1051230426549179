// Detector steps shared between the frame preparation and the detection entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "quorb_stars/hocus_focus_star_detection.hpp"

namespace quorb_stars::internal {

/// The kappa-sigma estimate of 16-bit samples, read in place; the same bits as the estimate of
/// the samples converted to doubles (the conversion is exact).
[[nodiscard]] std::pair<double, double> kappa_sigma_noise_estimate_u16(
    std::span<const std::uint16_t> values, double kappa);

/// `apply_hotpixel_filter` of a frame into itself.
void hotpixel_filter_in_place(std::span<std::uint16_t> image, std::size_t width, std::size_t height,
                              double threshold);

/// `apply_gaussian_blur` of a frame into itself; the rows it keeps aside go to `scratch` (contents
/// ignored) when it is large enough.
void gaussian_blur_in_place(std::span<std::uint16_t> image, std::size_t width, std::size_t height,
                            std::size_t radius, std::span<std::uint16_t> scratch);

/// `create_structure_map` into `map` (width x height samples, contents ignored). The float planes
/// of the structure remover are laid out in the map's own storage, so that the map costs no memory
/// beyond itself.
void create_structure_map_into(std::span<const std::uint16_t> image, std::size_t width,
                               std::size_t height,
                               const hocus_focus_star_detection::DetectionParams& params,
                               std::span<double> map);

/// `find_candidates` with the map's median already known (the median is computed beside the
/// noise estimate).
[[nodiscard]] std::vector<hocus_focus_star_detection::StarCandidate> find_candidates_above(
    std::span<const double> map, std::size_t width, std::size_t height,
    const hocus_focus_star_detection::DetectionParams& params, double sigma, double median);

/// The samples of a map above a threshold, one bit each (bit i % 64 of word i / 64), and how
/// many there are.
struct ThresholdMask {
  std::vector<std::uint64_t> bits;
  std::size_t count = 0;
};
[[nodiscard]] ThresholdMask threshold_mask(std::span<const double> map, double threshold);

/// The candidate scan of a threshold mask (eroded first when more than 1% of it is set); the two
/// steps of `find_candidates_above`, so that the map can be released between them.
[[nodiscard]] std::vector<hocus_focus_star_detection::StarCandidate> candidates_in_mask(
    ThresholdMask mask, std::size_t width, std::size_t height,
    const hocus_focus_star_detection::DetectionParams& params);
/// The same with the mask's bytes and those of its erosion in `scratch` (at least 2 x width x
/// height bytes, contents ignored), such as the storage of the map the mask was taken from.
[[nodiscard]] std::vector<hocus_focus_star_detection::StarCandidate> candidates_in_mask(
    ThresholdMask mask, std::size_t width, std::size_t height,
    const hocus_focus_star_detection::DetectionParams& params, std::span<std::uint8_t> scratch);

/// `detect_on_prepared` on a frame it takes over, so that each working plane is released as
/// soon as the next one replaces it.
[[nodiscard]] hocus_focus_star_detection::DetectionResult detect_on_owned(
    std::vector<std::uint16_t> image, std::size_t width, std::size_t height,
    const hocus_focus_star_detection::DetectionParams& params);

}  // namespace quorb_stars::internal
