// The records shared by both reintegration drivers: run options and their check, per-frame
// channel weights, the per-sample output planes with their chunk view, the result and the
// per-frame fate record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorb_raster/linear_image.hpp"
#include "quorb_stacking/error.hpp"

namespace quorb_stacking::batch {

using quorb_raster::LinearImage;

/// The options of one reintegration.
struct BatchStackOptions {
  /// One list of per-channel weights per frame in run order; absent: weight 1 everywhere.
  std::optional<std::vector<std::vector<float>>> frame_weights;
  /// Where the frame cache is created (band route only); absent: the system temporary directory.
  std::optional<std::filesystem::path> scratch_directory;
  float sigma_low = 3.0f;
  float sigma_high = 3.0f;
  /// Optional stop probe, shared by every copy; once true it stays true for the run.
  std::shared_ptr<const std::function<bool()>> stop;
  /// Bytes the band route may spend on band buffers.
  std::uint64_t memory_budget = 1073741824;
  /// The smallest spread the rejection test uses.
  float minimum_sigma = 1.0e-6f;

  /// Whether the stop probe is present and answers true.
  [[nodiscard]] bool stopped() const { return stop && (*stop)(); }
};

/// Checks the frame count, the sigmas and the weight lists (not their lengths).
[[nodiscard]] std::expected<void, Error> validate_options(std::uint64_t frames,
                                                          const BatchStackOptions& options);

/// A frame's weight and reciprocal per channel, both 64-bit.
template <std::size_t C>
struct WeightEntry {
  std::array<double, C> weights;
  std::array<double, C> inverses;
};

/// One WeightEntry per frame in run order, for C = 1 or 3 channels.
template <std::size_t C>
struct ChannelWeights {
  std::vector<WeightEntry<C>> entries;

  /// Each list must hold exactly C weights: "frame {} has {} weights for {} channel(s)".
  [[nodiscard]] static std::expected<ChannelWeights, Error> for_frames(
      const std::vector<std::vector<float>>& weights);
  /// The pair (1.0, 1.0) for each of `frames` frames (C = 1 only).
  [[nodiscard]] static ChannelWeights unit(std::size_t frames);
};

/// One work item's share of the output planes: five slices over the same samples.
struct OutputChunk {
  std::span<float> value;
  std::span<float> m2;
  std::span<float> weight_sum;  // empty in an equal-weight run
  std::span<std::uint32_t> coverage;
  std::span<std::uint32_t> rejected;
};

/// Considered and integrated samples of one frame.
struct FrameTally {
  std::uint64_t considered = 0;
  std::uint64_t integrated = 0;
  friend bool operator==(const FrameTally&, const FrameTally&) = default;
};

/// What a finished run returns.
struct BatchStackResult {
  LinearImage image;
  LinearImage variance;
  std::vector<std::uint32_t> coverage;
  std::vector<std::uint32_t> rejected;
  std::uint32_t accepted_frames = 0;
  std::uint32_t rejected_frames = 0;
  std::vector<FrameTally> frame_tallies;
};

/// The per-sample output planes of one run; pass 3 is their only writer.
class Outputs {
 public:
  /// Zeroed planes for `samples` samples; a weight-sum plane only when `weighted`.
  Outputs(std::size_t samples, bool weighted);

  [[nodiscard]] std::size_t size() const noexcept { return value_.size(); }
  [[nodiscard]] bool weighted() const noexcept { return !weight_sum_.empty(); }
  /// The number of chunks chunks_mut(start, end, chunk) cuts.
  [[nodiscard]] static std::size_t chunk_count(std::size_t start, std::size_t end,
                                               std::size_t chunk);
  /// Chunk k of the range [start, end) cut into runs of `chunk` samples (the last shorter).
  /// A zero chunk, end < start, end beyond the planes or k out of range is an internal fault.
  [[nodiscard]] OutputChunk chunk_mut(std::size_t start, std::size_t end, std::size_t chunk,
                                      std::size_t k);
  /// Turns the planes into the result: value NaN and variance 0 where nothing was integrated,
  /// variance m2 / (c - 1) (at least 0) where c >= 2.
  [[nodiscard]] std::expected<BatchStackResult, Error> finish(
      std::size_t width, std::size_t height, std::size_t channels, std::uint32_t accepted_frames,
      std::vector<FrameTally> frame_tallies) &&;

  // The planes, for tests and the result.
  [[nodiscard]] std::span<const float> value() const noexcept { return value_; }
  [[nodiscard]] std::span<const float> weight_sum() const noexcept { return weight_sum_; }

 private:
  std::vector<float> value_;
  std::vector<float> m2_;
  std::vector<float> weight_sum_;
  std::vector<std::uint32_t> coverage_;
  std::vector<std::uint32_t> rejected_;
};

/// The 2-bit fate codes of one frame (0 not considered, 1 rejected, 2 integrated), 32 per word.
struct PackedFates {
  std::vector<std::uint64_t> words;
  std::uint64_t samples = 0;

  /// Every code 0.
  [[nodiscard]] static PackedFates missing(std::uint64_t samples);
  /// The code of sample s.
  [[nodiscard]] unsigned code(std::uint64_t s) const {
    return static_cast<unsigned>((words[s / 32] >> (2 * (s % 32))) & 3u);
  }
};

/// The stacking error of this subsystem's own messages.
[[nodiscard]] Error batch_error(std::string message);

}  // namespace quorb_stacking::batch
