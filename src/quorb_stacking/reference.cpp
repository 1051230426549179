// Scoring and ranking reference candidates.
#include "quorb_stacking/reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quorb/detect.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_stacking/fits.hpp"
#include "quorb_stats/radix_select.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_stacking::reference {
namespace {

// Side of the square blocks that block_variation compares. The integer divisions there drop
// partial blocks at the right and bottom edges.
constexpr std::size_t kBlock = 64;
// Step between the normalized samples taken for the noise estimate in score_image. A 256 × 256
// half-resolution plane (65536 values) yields 676 samples, at indices 0, 97, …, 65475.
constexpr std::size_t kNoiseStride = 97;
// Cap on how many qualifying stars enter the strength median. They are taken in the order the
// detector returns them.
constexpr std::size_t kScoredStars = 200;
// Stars whose peak on the 0..1 normalized plane reaches this value are left out of the strength
// median.
constexpr float kSaturatedPeak = 0.9F;

// Both results are dereferenced unchecked, so the vector must hold a value; both callers test for
// emptiness first. The median is taken in place, so the caller's vector is reordered.
float spread(std::vector<float>& v) {
  const float m = *quorb_stats::median_in_place(v);
  return *quorb_stats::robust_sigma_in_place(v, m);
}

// The median of the finite values (the median of quorb_stats::median_in_place), through the
// radix selection of their exact double images: the luminance holds millions of values.
std::optional<float> finite_median(std::span<const float> values) {
  std::vector<double> finite;
  finite.reserve(values.size());
  for (const float v : values)
    if (std::isfinite(v)) finite.push_back(static_cast<double>(v));
  // No finite value at all gives none rather than a median.
  if (finite.empty()) return std::nullopt;
  const std::size_t n = finite.size();
  // Returns the value at rank n / 2 and the one just below it. With n = 4 and values 1, 2, 3, 9
  // these are 3 and 2.
  const auto ranks = quorb_stats::radix_select_adjacent(finite, n / 2);
  const auto at = static_cast<float>(ranks.at);
  // For odd n, rank n / 2 is the middle: n = 3 gives rank 1.
  if (n % 2 == 1) return at;
  // Even n averages the two middle values in float: 2 and 3 give 2.5.
  return (static_cast<float>(ranks.below) + at) * 0.5F;
}

}  // namespace

// Each output value needs whole 2 × 2 blocks, so an odd last column or row of the input is
// dropped: a 5 × 3 image yields 2 × 1 values.
std::vector<float> half_resolution_luminance(const quorb_raster::LinearImage& image) {
  const std::size_t w = image.width() / 2;
  const std::size_t h = image.height() / 2;
  const std::size_t channels = image.channels();
  const std::size_t row = image.width() * channels;
  const std::span<const float> s = image.samples();
  std::vector<float> out(w * h);
  // Work is split by output rows, 8 per task. Each task writes only its own rows of `out`, and the
  // fixed summation order makes the result the same for any split.
  quorb_base::pool::parallel_for(0, h, 8, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t y = lo; y < hi; ++y) {
      // Output row y reads input rows 2y and 2y + 1. `row` is the number of floats in one input
      // row.
      const float* top = s.data() + 2 * y * row;
      const float* bottom = top + row;
      for (std::size_t x = 0; x < w; ++x) {
        const auto pixel = [&](const float* p) {
          float sum = p[0];
          for (std::size_t c = 1; c < channels; ++c) sum += p[c];
          return sum;
        };
        // Offset of input pixel 2x within a row, counted in floats.
        const std::size_t i = 2 * x * channels;
        out[y * w + x] = ((pixel(top + i) + pixel(top + i + channels)) + pixel(bottom + i)) +
                         pixel(bottom + i + channels);
      }
    }
  });
  return out;
}

// Builds a bx × by grid of whole 64 × 64 blocks and takes the median of each block's finite
// values. It returns the spread of those medians. A 130 × 70 plane has 2 × 1 blocks; width or
// height under 64 gives no block and so none.
std::optional<float> block_variation(std::span<const float> luminance, std::size_t width,
                                     std::size_t height) {
  const std::size_t bx = width / kBlock;
  const std::size_t by = height / kBlock;
  // NaN marks a block that produced no median; such blocks are filtered out further down.
  std::vector<float> values(bx * by, std::numeric_limits<float>::quiet_NaN());
  // Each task keeps its own scratch vector and writes only values[b] for its own range of blocks.
  quorb_base::pool::parallel_for(0, bx * by, 1, [&](std::size_t lo, std::size_t hi) {
    std::vector<float> block;
    block.reserve(kBlock * kBlock);
    for (std::size_t b = lo; b < hi; ++b) {
      block.clear();
      const std::size_t x0 = (b % bx) * kBlock;
      const std::size_t y0 = (b / bx) * kBlock;
      for (std::size_t y = y0; y < y0 + kBlock; ++y)
        for (std::size_t x = x0; x < x0 + kBlock; ++x) {
          const float v = luminance[y * width + x];
          if (std::isfinite(v)) block.push_back(v);
        }
      // No median comes back for a block with no finite value, so that block keeps its NaN.
      if (const auto m = quorb_stats::median_in_place(block)) values[b] = *m;
    }
  });
  std::vector<float> present;
  for (const float v : values)
    if (!std::isnan(v)) present.push_back(v);
  if (present.empty()) return std::nullopt;
  return spread(present);
}

// Returns none on any of these: an empty half-resolution plane, a flat or wholly non-finite plane,
// no detected star, no noise sample, zero noise, no qualifying star, or no whole block. A 300 ×
// 300 frame of 1.0 is flat; a 512 × 127 frame has h = 63, so it has no block.
std::optional<ReferenceScore> score_image(const quorb_raster::LinearImage& image) {
  const std::size_t w = image.width() / 2;
  const std::size_t h = image.height() / 2;
  if (w == 0 || h == 0) return std::nullopt;
  const std::vector<float> lum = half_resolution_luminance(image);
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (const float v : lum) {
    if (!std::isfinite(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // The negated test also catches the all-non-finite case, where lo stays +∞ and hi stays −∞.
  if (!(hi > lo)) return std::nullopt;
  const float range = hi - lo;
  std::vector<float> normalized(lum.size());
  quorb_base::pool::parallel_for(0, lum.size(), 1 << 16, [&](std::size_t a, std::size_t b) {
    for (std::size_t i = a; i < b; ++i)
      normalized[i] = std::isfinite(lum[i]) ? (lum[i] - lo) / range : 0.0F;
  });

  std::vector<quorb::detect::DetectedStar> stars;
  // The pixel count is checked in 64 bits because the detector takes 32-bit sizes. A larger plane
  // skips detection and keeps no stars, and the empty area median below then makes the result
  // none.
  if (static_cast<std::uint64_t>(w) * h < (std::uint64_t{1} << 32)) {
    const quorb::detect::DetectOptions options{
        .max_stars = 2000,
        .tile_size = 64,
        .sigma = 5.0F,
        .min_area = 3,
        .max_area = 20000,
        .max_elongation = 2.5F,
        .ignore_border = 0,
        .input = quorb::detect::DetectInput::kLuma32F,
    };
    stars = quorb::detect::detect_stars_luma(normalized, static_cast<std::uint32_t>(w),
                                             static_cast<std::uint32_t>(h), options);
  }
  ReferenceScore score;
  score.stars = stars.size();
  std::vector<float> areas;
  for (const auto& s : stars) areas.push_back(static_cast<float>(s.area));
  // No detected star gives no area median, hence no score.
  const auto area = quorb_stats::median_in_place(areas);
  if (!area) return std::nullopt;
  score.median_star_area = *area;

  // The background comes from the unnormalized luminance sums, not from the 0..1 plane.
  const auto background = finite_median(lum);
  if (!background) return std::nullopt;
  score.background = *background;

  std::vector<float> samples;
  // The noise is measured on the normalized plane, the same scale as the star peaks.
  for (std::size_t i = 0; i < normalized.size(); i += kNoiseStride) {
    if (std::isfinite(normalized[i])) samples.push_back(normalized[i]);
  }
  if (samples.empty()) return std::nullopt;
  const float sigma = spread(samples);
  if (!(sigma > 0.0F)) return std::nullopt;

  std::vector<float> strengths;
  // Strength is sqrt(flux × peak) / sigma. With flux 400, peak 0.25 and sigma 0.01 this gives
  // sqrt(100) / 0.01 = 1000.
  for (const auto& s : stars) {
    if (strengths.size() == kScoredStars) break;
    // The negated form also skips stars whose peak or flux is NaN.
    if (!(s.peak > 0.0F && s.peak < kSaturatedPeak && s.flux > 0.0)) continue;
    strengths.push_back(static_cast<float>(std::sqrt(s.flux * static_cast<double>(s.peak)) /
                                           static_cast<double>(sigma)));
  }
  const auto strength = quorb_stats::median_in_place(strengths);
  if (!strength) return std::nullopt;
  score.score = *strength;

  // The variation is measured in raw luminance units, on the same w × h plane.
  const auto variation = block_variation(lum, w, h);
  if (!variation) return std::nullopt;
  score.background_variation = *variation;
  return score;
}

std::optional<ReferenceScore> score_file(const std::filesystem::path& path) {
  auto frame = fits::FitsFrame::open(path);
  // A file that does not open gives none, like an unscorable image.
  if (!frame) return std::nullopt;
  return score_image(frame->image);
}

// With no scored candidate, `best` stays −∞ and so does the threshold; both groups stay empty and
// the ranking is empty. For scores 10, 7, 6.9 and 9, the threshold is 7: 6.9 goes to the second
// group and the rest are ordered by variation.
std::vector<std::size_t> rank_references(std::span<const std::optional<ReferenceScore>> scores) {
  float best = -std::numeric_limits<float>::infinity();
  for (const auto& s : scores)
    if (s) best = std::max(best, s->score);
  const float threshold = 0.7F * best;
  std::vector<std::size_t> first;
  std::vector<std::size_t> second;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (!scores[i]) continue;
    (scores[i]->score >= threshold ? first : second).push_back(i);
  }
  // total_less gives a strict order even with NaN. The stable sort keeps input order among equal
  // variations.
  std::stable_sort(first.begin(), first.end(), [&](std::size_t a, std::size_t b) {
    return quorb_base::total_less(scores[a]->background_variation, scores[b]->background_variation);
  });
  std::stable_sort(second.begin(), second.end(), [&](std::size_t a, std::size_t b) {
    // The arguments are swapped so the second group runs from the highest score down.
    return quorb_base::total_less(scores[b]->score, scores[a]->score);
  });
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

std::expected<ReferenceChoice, Error> choose_reference(std::span<const std::filesystem::path> paths,
                                                       std::size_t concurrency) {
  // Zero is treated as one path per batch.
  const std::size_t batch = std::max<std::size_t>(concurrency, 1);
  ReferenceChoice choice;
  choice.scores.resize(paths.size());
  for (std::size_t start = 0; start < paths.size(); start += batch) {
    const std::size_t end = std::min(paths.size(), start + batch);
    // Each batch runs on the pool, and each index writes only its own slot, so scores stay in path
    // order.
    quorb_base::pool::parallel_for(start, end, 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) choice.scores[i] = score_file(paths[i]);
    });
  }
  const std::vector<std::size_t> ranking = rank_references(choice.scores);
  // Empty input or no readable, scorable file both end here.
  if (ranking.empty()) {
    return std::unexpected(
        Error::with_message(Error::Kind::kStacking, "no frame could be scored as a reference"));
  }
  choice.index = ranking.front();
  return choice;
}

}  // namespace quorb_stacking::reference
