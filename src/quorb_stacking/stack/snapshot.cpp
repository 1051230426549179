// Snapshot images of the accumulator planes and photosite gap filling on the pool.
#include "quorb_stacking/stack/snapshot.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"

namespace quorb_stacking::stack {
namespace {

// Marks uncovered samples in a finished mean.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Mean of colour c over the covered finite samples of the window of half-size r around (x, y).
bool window_mean(std::span<const float> mean, std::span<const std::uint32_t> coverage,
                 std::size_t width, std::size_t height, std::size_t x, std::size_t y, std::size_t c,
                 std::size_t r, float& out) {
  // The window is clipped at the image edges. At x = 0 with r = 1, columns 0 and 1 are used.
  const std::size_t x0 = x >= r ? x - r : 0;
  const std::size_t y0 = y >= r ? y - r : 0;
  const std::size_t x1 = std::min(width - 1, x + r);
  const std::size_t y1 = std::min(height - 1, y + r);
  // Summing in double limits rounding over a window of up to 25 samples.
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t yy = y0; yy <= y1; ++yy) {
    for (std::size_t xx = x0; xx <= x1; ++xx) {
      // Samples are interleaved three per pixel, so colour c of pixel (xx, yy) sits at (yy*width +
      // xx)*3 + c.
      const std::size_t i = (yy * width + xx) * 3 + c;
      if (coverage[i] > 0 && std::isfinite(mean[i])) {
        sum += static_cast<double>(mean[i]);
        ++count;
      }
    }
  }
  // With no covered finite sample, out is left as it was and false is returned.
  if (count == 0) return false;
  out = static_cast<float>(sum / static_cast<double>(count));
  return true;
}

// The number of samples each parallel_for chunk handles.
constexpr std::size_t kChunk = 1 << 16;

// Mean with uncovered positions not-a-number, variance M / (n - 1) clamped at 0 (f32 rounding
// can leave M slightly negative), 0 where n < 2.
void finish_planes(std::span<float> mean, std::span<float> variance,
                   std::span<const std::uint32_t> coverage) {
  // Every sample is finished independently, so chunks need no ordering. For example, n = 3 with M
  // = 0.6 gives a variance of 0.3.
  quorb_base::pool::parallel_for(0, mean.size(), kChunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint32_t n = coverage[i];
      if (n == 0) mean[i] = kNaN;
      if (n < 2) {
        variance[i] = 0.0f;
      } else {
        const float v = variance[i] / static_cast<float>(n - 1);
        variance[i] = v < 0.0f ? 0.0f : v;
      }
    }
  });
}

// Gap filling of a Bayer-drizzle mean whose uncovered samples are already not-a-number.
void fill_gaps_of(std::span<float> mean, std::span<const std::uint32_t> coverage,
                  const SnapshotShape& shape) {
  // Only Bayer-drizzle stacks fill gaps. Other stacks leave uncovered samples as NaN.
  if (shape.cfa_integration == CfaIntegration::kBayerDrizzle)
    fill_photosite_gaps(mean, coverage, shape.width, shape.channels);
}

std::expected<StackSnapshot, Error> assemble(quorb_base::LargeBuffer<float> mean,
                                             quorb_base::LargeBuffer<float> variance,
                                             quorb_base::LargeBuffer<std::uint32_t> coverage,
                                             quorb_base::LargeBuffer<std::uint32_t> rejection,
                                             const SnapshotShape& shape) {
  // Finishing comes first so that uncovered means are NaN before gaps are filled. Pixels that stay
  // wholly uncovered remain NaN.
  finish_planes(mean.span(), variance.span(), coverage.span());
  fill_gaps_of(mean.span(), coverage.span(), shape);
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      quorb_raster::LinearImage image,
      quorb_raster::LinearImage::create(shape.width, shape.height, shape.channels, std::move(mean)),
      Error::from_raster);
  QUORB_ASSIGN_OR_RETURN_MAPPED(quorb_raster::LinearImage var,
                                quorb_raster::LinearImage::create(
                                    shape.width, shape.height, shape.channels, std::move(variance)),
                                Error::from_raster);
  return StackSnapshot{std::move(image),     std::move(var),        std::move(coverage),
                       std::move(rejection), shape.accepted_frames, shape.rejected_frames};
}

// Each chunk writes only its own range of the uninitialised buffer, so the parallel copy fills
// every element exactly once.
template <typename T>
quorb_base::LargeBuffer<T> copy_of(const quorb_base::LargeBuffer<T>& b) {
  quorb_base::LargeBuffer<T> out(b.size(), quorb_base::Fill::kUninitialised);
  quorb_base::pool::parallel_for(0, b.size(), kChunk, [&](std::size_t lo, std::size_t hi) {
    std::copy(b.begin() + lo, b.begin() + hi, out.begin() + lo);
  });
  return out;
}

}  // namespace

// Each pixel with some, but not all, colours covered gets each missing colour from the mean of
// that colour over its 3x3 window, or else its 5x5 window. Wholly uncovered pixels are skipped.
void fill_photosite_gaps(std::span<float> mean, std::span<const std::uint32_t> coverage,
                         std::size_t width, std::size_t channels) {
  if (channels != 3 || width == 0) return;
  // The height is derived from the buffer size, which is taken to hold width * height * 3 samples.
  const std::size_t height = mean.size() / (width * 3);
  // One fill list per row lets each row be worked on in parallel. Holding the fills back until the
  // end means every window mean reads only unfilled values.
  std::vector<std::vector<std::pair<std::size_t, float>>> fills(height);
  const std::span<const float> plane = mean;
  quorb_base::pool::parallel_for(0, height, 1, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t y = r0; y < r1; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        const std::size_t base = (y * width + x) * 3;
        if (coverage[base] == 0 && coverage[base + 1] == 0 && coverage[base + 2] == 0) continue;
        for (std::size_t c = 0; c < 3; ++c) {
          if (coverage[base + c] != 0) continue;
          float value = 0;
          if (window_mean(plane, coverage, width, height, x, y, c, 1, value) ||
              window_mean(plane, coverage, width, height, x, y, c, 2, value))
            fills[y].emplace_back(base + c, value);
        }
      }
    }
  });
  // Fills are applied after the parallel pass so that no window saw a filled neighbour.
  for (const auto& row : fills)
    for (const auto& [i, v] : row) mean[i] = v;
}

std::expected<StackSnapshot, Error> into_snapshot(Accumulator&& accumulator,
                                                  const SnapshotShape& shape) {
  // The planes become the snapshot's own, without a copy.
  accumulator.weight_sums.reset();
  return assemble(std::move(accumulator.mean), std::move(accumulator.second_moment),
                  std::move(accumulator.coverage), std::move(accumulator.rejection), shape);
}

std::expected<void, Error> with_finished_mean(
    std::span<float> mean, std::span<const std::uint32_t> coverage, const SnapshotShape& shape,
    const std::function<std::expected<void, Error>(std::span<const float>)>& use) {
  // Finishing changes only uncovered samples; their values are kept aside (almost always +0,
  // which needs no room) and put back afterwards.
  std::vector<std::pair<std::size_t, float>> kept;
  // Each uncovered sample whose bits are nonzero, -0 included, is saved with its index. Each
  // uncovered sample is then set to NaN, just as finish_planes would do.
  for (std::size_t i = 0; i < mean.size(); ++i) {
    if (coverage[i] != 0) continue;
    if (std::bit_cast<std::uint32_t>(mean[i]) != 0) kept.emplace_back(i, mean[i]);
    mean[i] = kNaN;
  }
  fill_gaps_of(mean, coverage, shape);
  // The caller sees the mean as it would appear in a snapshot, with NaN gaps and, for Bayer
  // drizzle, filled colours.
  auto result = use(mean);
  // Fills land only on uncovered samples, so resetting every uncovered sample to +0 undoes both
  // the NaNs and the fills. Restoring the saved values then returns the exact original bits.
  for (std::size_t i = 0; i < mean.size(); ++i)
    if (coverage[i] == 0) mean[i] = 0.0f;
  for (const auto& [i, v] : kept) mean[i] = v;
  // use's result is returned only after the mean is restored, so a failing use still leaves the
  // mean as it was.
  return result;
}

std::expected<StackSnapshot, Error> snapshot_of(const Accumulator& accumulator,
                                                const SnapshotShape& shape) {
  // Every plane is copied, so the accumulator is left unchanged and can keep stacking.
  return assemble(copy_of(accumulator.mean), copy_of(accumulator.second_moment),
                  copy_of(accumulator.coverage), copy_of(accumulator.rejection), shape);
}

}  // namespace quorb_stacking::stack
