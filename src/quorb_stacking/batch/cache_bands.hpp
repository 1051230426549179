// Rows of kept frames read back from the frame cache and normalized chunk by chunk while they
// are still in the processor's cache: the band source of both cache-fed integrations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorb_stacking/batch/bands.hpp"
#include "quorb_stacking/normalization.hpp"
#include "quorb_stacking/stack/frame_cache.hpp"

namespace quorb_stacking::batch {

/// Frame k of the source is cache slot `slots[k]`, normalized with `maps[k]` over the whole
/// reference width. Read-only after construction, so reads of different frames may overlap.
class CacheBands final : public BandSource {
 public:
  /// `slots` and `maps` must have the same length (else std::logic_error).
  CacheBands(const stack::FrameCache& cache, std::vector<std::size_t> slots,
             std::vector<normalization::NormalizationMap> maps, std::uint64_t width,
             std::uint64_t height, std::uint64_t channels);
  CacheBands(const CacheBands&) = delete;
  CacheBands& operator=(const CacheBands&) = delete;

  /// FrameCache::read_band's rows, each chunk normalized as it arrives; its errors ("cannot read
  /// admitted frame {} back from {}: {}").
  [[nodiscard]] std::expected<void, Error> read(std::size_t frame, std::size_t first_row,
                                                std::span<float> out) override;

 private:
  const stack::FrameCache& cache_;
  std::vector<std::size_t> slots_;
  std::vector<normalization::NormalizationMap> maps_;  // the normalizers point into these
  std::vector<normalization::RowNormalizer> normalizers_;
  std::uint64_t width_, height_, channels_;
};

}  // namespace quorb_stacking::batch
