// Impulse suppression over same-colour neighbourhoods.
#include "quorb_stacking/cosmetic.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "quorb_base/pool.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_stacking::cosmetic {
namespace {

// Insertion sort of at most eight values, ascending.
void sort_small(float* v, std::size_t n) noexcept {
  // Each value shifts larger predecessors one place right and drops into the gap. Callers pass at
  // most eight values, one per neighbour, so the quadratic cost stays small.
  for (std::size_t i = 1; i < n; ++i) {
    const float x = v[i];
    std::size_t j = i;
    for (; j > 0 && v[j - 1] > x; --j) v[j] = v[j - 1];
    v[j] = x;
  }
}

// NaN fails std::isfinite, so zero, negative, infinite and NaN sigmas are all refused.
bool valid_sigma(float s) noexcept {
  return std::isfinite(s) && s > 0;
}

}  // namespace

std::expected<std::size_t, Error> suppress_impulses(quorb_raster::LinearImage& image,
                                                    std::optional<quorb_fits::BayerPattern> bayer,
                                                    const ImpulseFilterOptions& options) {
  if (!valid_sigma(options.low_sigma) || !valid_sigma(options.high_sigma))
    return std::unexpected(Error::with_message(
        Error::Kind::kCalibration, "impulse filter sigmas must be positive finite numbers"));
  if (bayer && image.channels() != 1)
    return std::unexpected(Error::with_message(Error::Kind::kCalibration,
                                               "a CFA impulse filter needs a one-channel image"));
  // With a Bayer pattern, same-colour pixels repeat every two columns and rows, so neighbours are
  // taken two pixels apart.
  const std::ptrdiff_t step = bayer ? 2 : 1;
  const std::size_t w = image.width();
  const std::size_t h = image.height();
  const std::size_t ch = image.channels();
  // The image must be wider and taller than 2·step, or it is left untouched and 0 is returned. For
  // example, a 4 × 10 Bayer image fails because 4 < 4 is false.
  if (!(static_cast<std::size_t>(2 * step) < w && static_cast<std::size_t>(2 * step) < h)) return 0;

  // Neighbours are read from this unmodified copy, so a replacement made by one row band never
  // feeds another sample's median, whatever order the threads run in.
  const std::vector<float> copy(image.samples().begin(), image.samples().end());
  std::span<float> out = image.samples();
  const float low = options.low_sigma;
  const float high = options.high_sigma;
  // This is the smallest normal float. It floors sigma so that a flat neighbourhood, whose
  // deviations are all 0, does not get sigma 0. A subnormal step above the median then stays.
  constexpr float kMinSigma = std::numeric_limits<float>::min();
  std::atomic<std::size_t> total{0};
  quorb_base::pool::parallel_for(0, h, 1, [&](std::size_t y0, std::size_t y1) {
    std::size_t count = 0;
    float values[8];
    float dev[8];
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t c = 0; c < ch; ++c) {
          const std::size_t idx = (y * w + x) * ch + c;
          // Only this iteration writes idx, so out[idx] still equals copy[idx] here. A non-finite
          // centre is skipped.
          const float v = out[idx];
          if (!std::isfinite(v)) continue;
          std::size_t n = 0;
          // This walks the 3 × 3 grid scaled by step. It skips the centre, positions outside the
          // image and non-finite neighbours, leaving at most eight values.
          for (std::ptrdiff_t dy = -step; dy <= step; dy += step) {
            const auto ny = static_cast<std::ptrdiff_t>(y) + dy;
            if (ny < 0 || ny >= static_cast<std::ptrdiff_t>(h)) continue;
            for (std::ptrdiff_t dx = -step; dx <= step; dx += step) {
              if (dx == 0 && dy == 0) continue;
              const auto nx = static_cast<std::ptrdiff_t>(x) + dx;
              if (nx < 0 || nx >= static_cast<std::ptrdiff_t>(w)) continue;
              const float s =
                  copy[(static_cast<std::size_t>(ny) * w + static_cast<std::size_t>(nx)) * ch + c];
              if (std::isfinite(s)) values[n++] = s;
            }
          }
          // With fewer than five usable neighbours the sample is kept. Corners (three neighbours)
          // are therefore never replaced, and edges (five) only when all five are finite.
          if (n < 5) continue;
          sort_small(values, n);
          const float m = quorb_stats::median_of_sorted({values, n});
          for (std::size_t i = 0; i < n; ++i) dev[i] = std::fabs(values[i] - m);
          sort_small(dev, n);
          // 1.4826 × the median absolute deviation estimates a normal sigma. For example,
          // neighbours −1 ×4 and 1 ×4 give median 0, deviations all 1, and sigma 1.4826.
          const float sigma =
              std::max(1.4826f * quorb_stats::median_of_sorted({dev, n}), kMinSigma);
          // The comparisons are strict, so a sample exactly high·sigma above the median stays. The
          // low and high limits apply independently to each side.
          if (v - m > high * sigma || m - v > low * sigma) {
            out[idx] = m;
            ++count;
          }
        }
      }
    }
    // Each chunk counts locally and adds to the shared total once.
    total.fetch_add(count, std::memory_order_relaxed);
  });
  return total.load();
}

}  // namespace quorb_stacking::cosmetic
