// Band-wise reintegration: bands of whole rows of every frame are read (the next one while the
// current one is integrated, at most two buffer sets) and integrated tile by tile within a
// memory budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "quorb_stacking/batch/options.hpp"

namespace quorb_stacking::batch {

/// Whole rows of the run's frames. read() may be called concurrently for different frames.
class BandSource {
 public:
  virtual ~BandSource() = default;
  /// Fills `out` (a whole number of rows) with the frame's rows from `first_row` on.
  [[nodiscard]] virtual std::expected<void, Error> read(std::size_t frame, std::size_t first_row,
                                                        std::span<float> out) = 0;
};

/// Frames held in memory (tests and tools): each of height x row_samples samples.
class MemoryBands final : public BandSource {
 public:
  MemoryBands(std::vector<std::vector<float>> frames, std::size_t row_samples)
      : frames_(std::move(frames)), row_samples_(row_samples) {}
  [[nodiscard]] std::expected<void, Error> read(std::size_t frame, std::size_t first_row,
                                                std::span<float> out) override;

 private:
  std::vector<std::vector<float>> frames_;
  std::size_t row_samples_;
};

/// Rows of a full band: min(budget / 2, 128 MiB) over the bytes of one row in all frames,
/// clamped to 1 .. height.
[[nodiscard]] std::size_t band_rows(std::uint64_t budget, std::uint64_t frames,
                                    std::size_t row_samples, std::size_t height);

/// Called once per band with the band number and one span of the band's samples per frame.
using BandFunction =
    std::function<std::expected<void, Error>(std::size_t, std::span<const std::span<const float>>)>;

/// Reads band after band (band k + 1 while band k is processed) and calls `band` on each.
[[nodiscard]] std::expected<void, Error> for_each_band(BandSource& source, std::size_t frames,
                                                       std::size_t row_samples, std::size_t height,
                                                       std::size_t rows, std::size_t bands,
                                                       const BatchStackOptions& options,
                                                       const BandFunction& band);

/// A band-wise result, with every frame's fates when they were kept.
struct BandRunResult {
  BatchStackResult result;
  std::optional<std::vector<PackedFates>> fates;
};

/// Called on the caller's thread before each band: (band number, band count).
using BandProgress = std::function<void(std::size_t, std::size_t)>;

/// The band-wise reintegration of `frames` frames of width x height x channels samples.
[[nodiscard]] std::expected<BandRunResult, Error> integrate_bands(
    std::size_t width, std::size_t height, std::size_t channels, std::uint64_t frames,
    const BatchStackOptions& options, BandSource& source, bool keep_fates,
    const BandProgress& progress);

}  // namespace quorb_stacking::batch
