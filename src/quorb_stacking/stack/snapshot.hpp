// Snapshots of a live stack's running statistics (mean, variance, coverage, rejection counts)
// and the photosite gap filling of Bayer-drizzle stacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "quorb_base/large_buffer.hpp"
#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/error.hpp"
#include "quorb_stacking/stack/accumulator.hpp"
#include "quorb_stacking/stack/stack_options.hpp"

namespace quorb_stacking::stack {

/// The images a caller takes from a stack.
struct StackSnapshot {
  /// The stacked mean; not-a-number where nothing was integrated and no gap was filled.
  quorb_raster::LinearImage image;
  /// Per-sample variance of the integrated samples: M / (n - 1), 0 where n < 2.
  quorb_raster::LinearImage variance;
  quorb_base::LargeBuffer<std::uint32_t> coverage;          ///< integrated samples per position
  quorb_base::LargeBuffer<std::uint32_t> rejected_samples;  ///< rejected samples per position
  std::uint32_t accepted_frames = 0;  ///< admitted frames, the reference light included
  std::uint32_t rejected_frames = 0;
};

/// The grid and counters a snapshot is shaped by.
struct SnapshotShape {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 0;
  CfaIntegration cfa_integration = CfaIntegration::kDemosaic;
  std::uint32_t accepted_frames = 0;
  std::uint32_t rejected_frames = 0;
};

/// Fills, in place, each uncovered colour of a three-channel pixel that has at least one covered
/// colour with the mean of the covered finite values of that colour in its 3 x 3 window, else
/// its 5 x 5 window (clipped to the image; sums in f64); every fill is computed from the unfilled
/// plane. Does nothing unless `channels` is 3 and `width` is not 0.
void fill_photosite_gaps(std::span<float> mean, std::span<const std::uint32_t> coverage,
                         std::size_t width, std::size_t channels);

/// Ends a stack: its planes become the snapshot (the coverage and rejection planes are moved,
/// the weight sums dropped). Fails with the image construction error of a plane.
[[nodiscard]] std::expected<StackSnapshot, Error> into_snapshot(Accumulator&& accumulator,
                                                                const SnapshotShape& shape);

/// Finishes `mean` in place by the snapshot rules (not-a-number where uncovered, photosite gaps
/// filled), hands it to `use` and puts every changed sample back, whatever `use` returns: the
/// snapshot's image without a copy of the plane.
[[nodiscard]] std::expected<void, Error> with_finished_mean(
    std::span<float> mean, std::span<const std::uint32_t> coverage, const SnapshotShape& shape,
    const std::function<std::expected<void, Error>(std::span<const float>)>& use);

/// The same rules applied to copies of the planes of a stack that keeps running.
[[nodiscard]] std::expected<StackSnapshot, Error> snapshot_of(const Accumulator& accumulator,
                                                              const SnapshotShape& shape);

}  // namespace quorb_stacking::stack
