// The flat scratch: prepared flats stored input-major in a temporary file, combined tile by
// tile within a fixed memory budget with a per-position median/MAD clip and a mean.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "quorb_stacking/error.hpp"
#include "quorb_stacking/master/records.hpp"

namespace quorb_stacking::master {

/// The memory budget of an integration: tile buffer, output share and per-input bookkeeping.
inline constexpr std::uint64_t kFlatBudgetBytes = 67108864;

/// The combined flat and its tallies.
struct IntegratedFlat {
  std::vector<float> samples;
  std::vector<InputStatistics> input_tallies;
  std::uint64_t accepted_samples = 0;
  std::uint64_t rejected_samples = 0;
  std::uint64_t masked_samples = 0;
  std::uint64_t masked_pixels = 0;  ///< output samples with at least one masked input
  std::uint64_t minimum_coverage = 0;
  std::uint64_t maximum_coverage = 0;
  std::uint64_t low_coverage_samples = 0;  ///< fewer than 3 retained inputs
  std::uint64_t fallback_pixels = 0;       ///< all inputs rejected: the median instead
};

/// Sample positions per tile for `samples` positions of `inputs` inputs within `budget` bytes:
/// min(S, ⌊(B − 4N) / (4N + 4)⌋), after the input-count and size checks of an integration.
[[nodiscard]] std::expected<std::uint64_t, Error> flat_tile_length(std::uint64_t samples,
                                                                   std::uint64_t inputs,
                                                                   std::uint64_t budget);

/// Positions of the position-major block a pool worker transposes and combines at once: a
/// chunk of 1024, or the whole tile when it is shorter. A block holds the values of every input
/// at those positions, so however many inputs there are it is never larger than the tile buffer
/// the budget was cut for.
[[nodiscard]] std::uint64_t flat_block_positions(std::uint64_t tile) noexcept;

/// A temporary file "quorb-flat-XXXXXX" in the system temporary directory, created exclusively
/// with mode 0600, holding input k at bytes [4kS, 4(k+1)S) as little-endian floats (NaN =
/// masked). The file is removed when the scratch is destroyed, whatever happened before.
class FlatScratch {
 public:
  /// Error::Calibration "flat master scratch storage: {}" when the file cannot be created.
  [[nodiscard]] static std::expected<FlatScratch, Error> create();

  FlatScratch(FlatScratch&& other) noexcept;
  FlatScratch& operator=(FlatScratch&& other) noexcept;
  FlatScratch(const FlatScratch&) = delete;
  FlatScratch& operator=(const FlatScratch&) = delete;
  ~FlatScratch();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] std::uint64_t sample_count() const noexcept { return samples_; }
  [[nodiscard]] std::uint64_t input_count() const noexcept { return inputs_; }

  /// Appends one input in blocks of 1048576 samples, asking `cancel` before each block.
  [[nodiscard]] std::expected<void, Error> append(std::span<const float> samples,
                                                  const CancelCallback& cancel);

  /// Consumes the scratch (the file is removed when the call returns) and combines every
  /// position within kFlatBudgetBytes. `required_coverage` is present exactly when star masking
  /// is on. Progress reports count tiles (stage 3).
  [[nodiscard]] std::expected<IntegratedFlat, Error> integrate(
      float sigma_low, float sigma_high, std::optional<std::uint64_t> required_coverage,
      const CancelCallback& cancel, const ProgressCallback& progress) &&;
  /// The same with another budget.
  [[nodiscard]] std::expected<IntegratedFlat, Error> integrate_with_budget(
      float sigma_low, float sigma_high, std::optional<std::uint64_t> required_coverage,
      const CancelCallback& cancel, const ProgressCallback& progress, std::uint64_t budget) &&;

 private:
  FlatScratch(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
  void release() noexcept;
  [[nodiscard]] Error storage_error(const std::string& what) const;

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t samples_ = 0;
  std::uint64_t inputs_ = 0;
};

}  // namespace quorb_stacking::master
