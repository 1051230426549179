// Automatic reference choice: every candidate frame scored from its stars and its sky at half
// resolution, and the candidates ranked (among the nearly best star scores, the flattest sky
// first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/error.hpp"

namespace quorb_stacking::reference {

/// The figures of one candidate.
struct ReferenceScore {
  std::uint64_t stars = 0;            ///< stars detected at five sigma (at most 2000)
  float median_star_area = 0.0F;      ///< half-resolution pixels
  float background = 0.0F;            ///< median of the half-resolution luminance
  float background_variation = 0.0F;  ///< robust spread of the 64 × 64 block medians
  float score = 0.0F;                 ///< median strength of the brightest usable stars
  friend bool operator==(const ReferenceScore&, const ReferenceScore&) = default;
};

/// The chosen candidate and every candidate's score (none where it has none), in path order.
struct ReferenceChoice {
  std::size_t index = 0;
  std::vector<std::optional<ReferenceScore>> scores;
};

/// ⌊W / 2⌋ × ⌊H / 2⌋ values, each the sum of a 2 × 2 block's samples (each pixel's channels
/// summed first, then the four pixels in row order), in 32-bit floats.
[[nodiscard]] std::vector<float> half_resolution_luminance(const quorb_raster::LinearImage& image);

/// 1.4826 × the median absolute deviation of the medians of the whole 64 × 64 blocks (finite
/// values only); none without a block value.
[[nodiscard]] std::optional<float> block_variation(std::span<const float> luminance,
                                                   std::size_t width, std::size_t height);

/// The score of an image as stored, or none.
[[nodiscard]] std::optional<ReferenceScore> score_image(const quorb_raster::LinearImage& image);
/// The score of a FITS or XISF file; none when it cannot be read or scored.
[[nodiscard]] std::optional<ReferenceScore> score_file(const std::filesystem::path& path);

/// Candidate indices best first: those scoring at least 0.7 × the best score by ascending
/// background variation, then the others by descending score (stable); unscored ones left out.
[[nodiscard]] std::vector<std::size_t> rank_references(
    std::span<const std::optional<ReferenceScore>> scores);

/// Scores the paths in batches of `concurrency` (0 counts as 1) on the pool and returns the
/// first of the ranking with every score; Error::Stacking "no frame could be scored as a
/// reference" when none has a score.
[[nodiscard]] std::expected<ReferenceChoice, Error> choose_reference(
    std::span<const std::filesystem::path> paths, std::size_t concurrency);

}  // namespace quorb_stacking::reference
