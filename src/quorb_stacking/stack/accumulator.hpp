// The running per-sample statistics of a live stack: mean, second moment, coverage, rejection
// count and, for weighted stacks, weight sums, with online delta-sigma rejection. Every
// statistic is a 32-bit float and every count a saturating 32-bit unsigned integer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quorb_base/large_buffer.hpp"
#include "quorb_stacking/stack/rejection.hpp"

namespace quorb_stacking::stack {

/// Samples accepted into and rejected from the statistics by one frame.
struct SampleCounts {
  std::size_t accepted = 0;
  std::size_t rejected = 0;
  friend bool operator==(const SampleCounts&, const SampleCounts&) = default;
};

class Accumulator {
 public:
  Accumulator() = default;
  /// `positions` zero-filled positions (width x height x channels); `weighted` keeps weight sums.
  Accumulator(std::size_t positions, bool weighted);

  [[nodiscard]] std::size_t size() const noexcept { return mean.size(); }
  [[nodiscard]] bool weighted() const noexcept { return weight_sums.has_value(); }

  /// Folds one frame's samples in (the shorter of the two lengths is used). `weights` holds one
  /// weight per channel (position i uses weights[i mod len]); ignored unless weighted, where an
  /// absent or empty sequence counts as [1.0].
  SampleCounts integrate(std::span<const float> samples, const RejectionMode& mode,
                         std::optional<std::span<const float>> weights);
  /// The counts integrate() would give now, without changing anything.
  [[nodiscard]] SampleCounts classify(std::span<const float> samples, const RejectionMode& mode,
                                      std::optional<std::span<const float>> weights) const;
  /// Whether integrate() would accept at least `needed` samples now, without changing anything;
  /// stops counting as soon as it is known. True for `needed` 0.
  [[nodiscard]] bool accepts_at_least(std::span<const float> samples, const RejectionMode& mode,
                                      std::optional<std::span<const float>> weights,
                                      std::size_t needed) const;
  /// A copy of the mean with every uncovered position not-a-number.
  [[nodiscard]] quorb_base::LargeBuffer<float> mean_snapshot() const;

  quorb_base::LargeBuffer<float> mean;
  quorb_base::LargeBuffer<float> second_moment;
  quorb_base::LargeBuffer<std::uint32_t> coverage;
  quorb_base::LargeBuffer<std::uint32_t> rejection;
  std::optional<quorb_base::LargeBuffer<float>> weight_sums;

 private:
  template <bool kUpdate>
  SampleCounts run(std::span<const float> samples, const RejectionMode& mode,
                   std::optional<std::span<const float>> weights, std::size_t enough);
};

}  // namespace quorb_stacking::stack
