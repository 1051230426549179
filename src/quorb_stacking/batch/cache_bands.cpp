// Band source over the frame cache.
#include "quorb_stacking/batch/cache_bands.hpp"

#include <stdexcept>
#include <utility>

namespace quorb_stacking::batch {

CacheBands::CacheBands(const stack::FrameCache& cache, std::vector<std::size_t> slots,
                       std::vector<normalization::NormalizationMap> maps, std::uint64_t width,
                       std::uint64_t height, std::uint64_t channels)
    : cache_(cache),
      slots_(std::move(slots)),
      maps_(std::move(maps)),
      width_(width),
      height_(height),
      channels_(channels) {
  // Checked before any normalizer is built, because frame k uses slots_[k] and normalizers_[k]
  // together.
  if (slots_.size() != maps_.size()) {
    throw std::logic_error("cache bands need one normalization map per frame");
  }
  normalizers_.reserve(maps_.size());
  // Each normalizer covers columns 0 to width_ and is built from an element of maps_, which
  // already holds its final contents and is not resized afterwards.
  for (const auto& m : maps_) normalizers_.emplace_back(m, 0, width_);
}

std::expected<void, Error> CacheBands::read(std::size_t frame, std::size_t first_row,
                                            std::span<float> out) {
  if (frame >= slots_.size()) throw std::logic_error("cache bands frame index out of range");
  const normalization::RowNormalizer& normalizer = normalizers_[frame];
  // These coefficients are local to this call, so concurrent reads of different frames share no
  // mutable state. The same object is passed to every chunk of this band.
  normalization::RowCoefficients coefficients;
  float* const base = out.data();
  // read_band hands each chunk as a read-only view of `out`; normalize it in place there.
  return cache_.read_band(slots_[frame], width_, height_, channels_, first_row, out,
                          [&](std::span<const float> chunk, std::uint64_t row) {
                            // The chunk arrives read-only, so its offset from the start of `out`
                            // locates the same samples in the writable span. For example, a chunk
                            // starting 300 floats in is normalized as out.subspan(300, size),
                            // using `row` as its frame row.
                            const std::size_t at = static_cast<std::size_t>(chunk.data() - base);
                            normalizer.apply(coefficients, out.subspan(at, chunk.size()), row);
                          });
}

}  // namespace quorb_stacking::batch
