// The candidate scan: threshold the smoothed structure map, erode a crowded mask, and grow
// blobs downward row by row with the scan-line rule, cutting each bounding box out of the mask.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "quorb_base/pool.hpp"
#include "quorb_imgproc/morphology.hpp"
#include "quorb_stars/hocus_focus_star_detection.hpp"
#include "quorb_stars/internal/detector.hpp"

namespace quorb_stars::hocus_focus_star_detection {
namespace {

namespace morphology = quorb_imgproc::morphology;

constexpr std::size_t kMaskChunk = 1 << 16;

struct Blob {
  std::vector<std::pair<std::size_t, std::size_t>> pixels;
  std::size_t x0 = 0, y0 = 0, w = 0, h = 0;
};

// Grows one blob from the seed (x, y). The span only ever widens, also on the empty row that
// ends the blob, where the right scan walks through zeros up to the span end.
Blob grow(std::span<const std::uint8_t> mask, std::size_t width, std::size_t height, std::size_t x,
          std::size_t y) {
  auto at = [&](std::size_t cx, std::size_t cy) { return mask[cy * width + cx] == 1; };
  Blob b;
  const std::size_t c = x;
  std::size_t s = c, e = c + 1;
  std::size_t row = y;
  std::size_t last = y;
  while (true) {
    std::size_t n_row = 0;
    std::size_t left = c;
    if (at(c, row)) {
      b.pixels.emplace_back(c, row);
      ++n_row;
      for (std::size_t i = c; i-- > 0;) {
        if (!at(i, row)) break;
        b.pixels.emplace_back(i, row);
        ++n_row;
        left = i;
      }
    }
    std::size_t p = c;
    while (true) {
      if (at(p + 1, row)) {
        b.pixels.emplace_back(p + 1, row);
        ++n_row;
        ++p;
      } else {
        if (n_row > 0 || p >= e) break;
        ++p;
      }
      if (p >= width - 1) break;
    }
    s = std::min(s, left);
    e = std::max(e, p + 1);
    if (n_row == 0) {
      last = row - 1;
      break;
    }
    if (row == height - 1) {
      last = row;
      break;
    }
    ++row;
  }
  b.x0 = s;
  b.w = e - s;
  b.y0 = y;
  b.h = last - y + 1;
  return b;
}

}  // namespace

std::vector<StarCandidate> find_candidates(std::span<const double> map, std::size_t width,
                                           std::size_t height, const DetectionParams& params,
                                           double sigma) {
  if (width * height == 0) return {};
  return internal::find_candidates_above(map, width, height, params, sigma, calculate_median(map));
}

}  // namespace quorb_stars::hocus_focus_star_detection

namespace quorb_stars::internal {
namespace {

void release_bits(std::vector<std::uint64_t>& bits) {
  std::vector<std::uint64_t>().swap(bits);
}

}  // namespace

std::vector<hocus_focus_star_detection::StarCandidate> find_candidates_above(
    std::span<const double> map, std::size_t width, std::size_t height,
    const hocus_focus_star_detection::DetectionParams& params, double sigma, double median) {
  auto mask = threshold_mask(map, median + params.noise_kappa * sigma);
  return candidates_in_mask(std::move(mask), width, height, params);
}

ThresholdMask threshold_mask(std::span<const double> map, double threshold) {
  const std::size_t n = map.size();
  const std::size_t words = (n + 63) / 64;
  ThresholdMask out{std::vector<std::uint64_t>(words), 0};
  std::uint64_t* bits = out.bits.data();
  // Each task writes whole words, each sample's bit stands alone and the count is an integer
  // sum: words run in parallel with the same result.
  std::atomic<std::size_t> count{0};
  quorb_base::pool::parallel_for(0, words, hocus_focus_star_detection::kMaskChunk / 64,
                                 [&](std::size_t lo, std::size_t hi) {
                                   std::size_t local = 0;
                                   for (std::size_t w = lo; w < hi; ++w) {
                                     std::uint64_t word = 0;
                                     const std::size_t end = std::min(n, 64 * w + 64);
                                     for (std::size_t i = 64 * w; i < end; ++i) {
                                       const std::uint64_t set = map[i] > threshold ? 1 : 0;
                                       word |= set << (i - 64 * w);
                                       local += set;
                                     }
                                     bits[w] = word;
                                   }
                                   count.fetch_add(local, std::memory_order_relaxed);
                                 });
  out.count = count.load();
  return out;
}

std::vector<hocus_focus_star_detection::StarCandidate> candidates_in_mask(
    ThresholdMask thresholded, std::size_t width, std::size_t height,
    const hocus_focus_star_detection::DetectionParams& params) {
  std::vector<std::uint8_t> scratch(2 * width * height);
  return candidates_in_mask(std::move(thresholded), width, height, params, scratch);
}

std::vector<hocus_focus_star_detection::StarCandidate> candidates_in_mask(
    ThresholdMask thresholded, std::size_t width, std::size_t height,
    const hocus_focus_star_detection::DetectionParams& params, std::span<std::uint8_t> scratch) {
  using namespace hocus_focus_star_detection;
  std::vector<StarCandidate> out;
  const std::size_t n = width * height;
  if (n == 0) return out;
  if (scratch.size() < 2 * n) throw std::logic_error("mask scratch too small");
  // One byte per sample for the erosion and the scan, 0 or 1.
  std::span<std::uint8_t> mask = scratch.first(n);
  quorb_base::pool::parallel_for(0, n, kMaskChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) mask[i] = (thresholded.bits[i / 64] >> (i % 64)) & 1;
  });
  release_bits(thresholded.bits);
  if (thresholded.count > n / 100) {
    // The minimum over the element treats 1 as it would 255: the 0/1 mask erodes to the 0/1
    // form of the eroded 0/255 mask.
    const auto element =
        morphology::StructuringElement::create(morphology::ElementShape::kEllipse, 3);
    const std::span<std::uint8_t> eroded = scratch.subspan(n, n);
    morphology::morph_into(mask, width, height, element, morphology::BorderMode::kReflect, false,
                           eroded);
    mask = eroded;
  }
  if (width < 2 || height < 2) return out;

  for (std::size_t y = 0; y + 1 < height; ++y) {
    const std::uint8_t* row = mask.data() + y * width;
    // Seeds are the 1s of the row left of its last column, in order; testing the other samples
    // has no effect, so the search jumps over them.
    for (std::size_t x = 0; x + 1 < width; ++x) {
      const void* seed = std::memchr(row + x, 1, width - 1 - x);
      if (seed == nullptr) break;
      x = static_cast<std::size_t>(static_cast<const std::uint8_t*>(seed) - row);
      Blob b = grow(mask, width, height, x, y);
      const std::size_t x_end = std::min(b.x0 + b.w, width);
      for (std::size_t r = b.y0; r < b.y0 + b.h; ++r)
        std::fill(mask.begin() + static_cast<std::ptrdiff_t>(r * width + b.x0),
                  mask.begin() + static_cast<std::ptrdiff_t>(r * width + x_end), std::uint8_t{0});
      if (b.w < params.min_box_size || b.h < params.min_box_size) continue;
      if (b.w > params.max_box_size || b.h > params.max_box_size) continue;
      StarCandidate c;
      double sx = 0.0, sy = 0.0;
      for (const auto& [px, py] : b.pixels) {
        sx += static_cast<double>(px);
        sy += static_cast<double>(py);
      }
      const double count_px = static_cast<double>(b.pixels.size());
      c.centroid_x = sx / count_px;
      c.centroid_y = sy / count_px;
      c.coordinates = std::move(b.pixels);
      c.box_x = b.x0;
      c.box_y = b.y0;
      c.box_width = b.w;
      c.box_height = b.h;
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace quorb_stars::internal
