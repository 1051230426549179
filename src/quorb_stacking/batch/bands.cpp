// The band loop with its look-ahead read and the band-wise run.
#include "quorb_stacking/batch/bands.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <stdexcept>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/tasks.hpp"
#include "quorb_stacking/batch/rejection.hpp"
#include "quorb_stacking/batch/tiles.hpp"

namespace quorb_stacking::batch {

namespace {

using BufferSet = std::vector<std::vector<float>>;
using BandRead = std::expected<BufferSet, Error>;

const char* const kShapeMessage = "batch frames must share a valid registered image shape";

// Reads band k of every frame in parallel into spare buffers, or into fresh ones of rows *
// row_samples floats. The last band fills only a prefix. For example, with height 10, rows 4 and k
// 2, first is 8 and rows_k is 2.
BandRead read_band(BandSource& source, std::size_t frames, std::size_t row_samples,
                   std::size_t height, std::size_t rows, std::size_t k,
                   const BatchStackOptions& options, std::optional<BufferSet> spare) {
  if (options.stopped()) return std::unexpected(Error::cancelled());
  BufferSet set =
      spare ? std::move(*spare) : BufferSet(frames, std::vector<float>(rows * row_samples));
  const std::size_t first = k * rows;
  const std::size_t rows_k = std::min(rows, height - first);
  std::vector<std::optional<Error>> errors(frames);
  std::atomic<bool> failed{false};
  quorb_base::pool::parallel_for(0, frames, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      // After one failure, the other workers skip their remaining frames. The flag only saves
      // work, because errors are read after parallel_for returns.
      if (failed.load(std::memory_order_relaxed)) return;
      auto r = source.read(i, first, std::span<float>(set[i]).first(rows_k * row_samples));
      if (!r) {
        errors[i] = std::move(r.error());
        failed.store(true, std::memory_order_relaxed);
      }
    }
  });
  // The error of the lowest-numbered failing frame is returned, not the first failure in time.
  for (auto& e : errors) {
    if (e) return std::unexpected(std::move(*e));
  }
  return set;
}

}  // namespace

// Each frame in frames_ is stored row-major with row_samples_ floats per row.
std::expected<void, Error> MemoryBands::read(std::size_t frame, std::size_t first_row,
                                             std::span<float> out) {
  if (frame >= frames_.size()) return std::unexpected(batch_error("no such frame"));
  const std::vector<float>& f = frames_[frame];
  const std::size_t begin = first_row * row_samples_;
  // Testing begin > f.size() first keeps f.size() - begin from wrapping.
  if (begin > f.size() || out.size() > f.size() - begin) {
    return std::unexpected(batch_error("rows past the frame's last row"));
  }
  std::copy_n(f.begin() + static_cast<std::ptrdiff_t>(begin), out.size(), out.begin());
  return {};
}

// Divides half the budget, capped at 134217728 bytes, by the bytes one row takes across all frames
// (frames * row_samples * 4). for_each_band holds two band sets at once. For example, 20 frames of
// 6000 samples take 480000 bytes a row, so a 1 GiB budget gives 279 rows, clamped to [1, height].
std::size_t band_rows(std::uint64_t budget, std::uint64_t frames, std::size_t row_samples,
                      std::size_t height) {
  const std::uint64_t b = std::min<std::uint64_t>(budget / 2, 134217728);
  std::uint64_t r = 0;
  // On overflow the row size saturates, which leads to 0 rows and then the clamp to 1.
  if (__builtin_mul_overflow(frames, std::uint64_t{row_samples}, &r) ||
      __builtin_mul_overflow(r, std::uint64_t{4}, &r)) {
    r = std::numeric_limits<std::uint64_t>::max();
  }
  // Zero frames or zero samples would divide by zero.
  if (r == 0) r = 1;
  const std::uint64_t rows = b / r;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(rows, 1, std::max<std::size_t>(height, 1)));
}

// Double-buffered: band k+1 is read while band k is processed, and band k's buffers become the
// spare set for band k+2. Callers pass bands = ceil(height / rows), so k * rows stays below
// height.
std::expected<void, Error> for_each_band(BandSource& source, std::size_t frames,
                                         std::size_t row_samples, std::size_t height,
                                         std::size_t rows, std::size_t bands,
                                         const BatchStackOptions& options,
                                         const BandFunction& band) {
  namespace tasks = quorb_base::tasks;
  return tasks::ahead([&](tasks::Ahead& ahead) -> std::expected<void, Error> {
    tasks::ThreadScope threads;
    auto no_files = [] { return std::vector<std::filesystem::path>{}; };
    auto start = [&](std::size_t k, std::optional<BufferSet> spare) {
      return ahead.spawn<BandRead>(threads, no_files,
                                   [&source, &options, frames, row_samples, height, rows, k,
                                    spare = std::move(spare)]() mutable {
                                     return read_band(source, frames, row_samples, height, rows, k,
                                                      options, std::move(spare));
                                   });
    };
    std::optional<tasks::Started<BandRead>> pending;
    pending.emplace(start(0, std::nullopt));
    std::optional<BufferSet> spare;
    for (std::size_t k = 0; k < bands; ++k) {
      if (!pending) throw std::logic_error("each band is read before it is needed");
      BandRead joined = ahead.join(*pending);
      pending.reset();
      // A read error returns before the next read is started.
      QUORB_TRY(joined);
      // The next read starts before band() runs on the current band, so reading overlaps
      // processing. The spare set is reused when there is one, and a new set is allocated
      // otherwise.
      if (k + 1 < bands) {
        std::optional<BufferSet> set = std::move(spare);
        spare.reset();
        if (!set) set.emplace(frames, std::vector<float>(rows * row_samples));
        pending.emplace(start(k + 1, std::move(set)));
      }
      // The stop check comes after the next read has started; that read checks stopped() itself
      // and returns cancelled.
      if (options.stopped()) return std::unexpected(Error::cancelled());
      const std::size_t rows_k = std::min(rows, height - k * rows);
      std::vector<std::span<const float>> spans;
      spans.reserve(frames);
      // Buffers keep the full band size, so on the last band the spans are trimmed to the rows
      // actually read.
      for (const auto& a : *joined) {
        if (a.size() < rows_k * row_samples)
          throw std::logic_error("a band span lies in its array");
        spans.emplace_back(a.data(), rows_k * row_samples);
      }
      QUORB_TRY(band(k, spans));
      // The buffers of this band become the spare set for the read after next.
      spare.emplace(std::move(*joined));
    }
    return {};
  });
}

namespace {

// C is the weight channel count and kWeighted picks the weighted accumulation. g is samples per
// row, and bands is the ceiling, so height 10 with rows 4 gives 3. fates gets (n + 31) / 32 words
// of 64 bits per frame, which is two bits per sample. For example, n = 100 gives 4 words.
template <std::size_t C, bool kWeighted>
std::expected<BandRunResult, Error> run_integrate(std::size_t width, std::size_t height,
                                                  std::size_t channels, std::uint64_t frames,
                                                  const BatchStackOptions& options,
                                                  const ChannelWeights<C>& weights,
                                                  BandSource& source, bool keep_fates,
                                                  const BandProgress& progress) {
  const Rejection rejection = Rejection::create(frames, options);
  const std::size_t n_frames = static_cast<std::size_t>(frames);
  const std::size_t g = width * channels;
  const std::size_t rows = band_rows(options.memory_budget, frames, g, height);
  const std::size_t bands = (height + rows - 1) / rows;
  const std::size_t tile = tile_samples(channels, frames);
  const std::size_t n = height * g;
  Outputs outputs(n, kWeighted);
  std::vector<FrameTally> totals(n_frames);
  std::vector<std::vector<std::uint64_t>> fates;
  if (keep_fates) fates.assign(n_frames, std::vector<std::uint64_t>((n + 31) / 32, 0));
  auto step = [&](std::size_t k,
                  std::span<const std::span<const float>> spans) -> std::expected<void, Error> {
    if (progress) progress(k, bands);
    TileInputs<C> in;
    in.bands = spans;
    in.weights = weights.entries;
    in.rejection = &rejection;
    in.totals = totals;
    in.options = &options;
    in.fates = fates;
    // The flat index of the band's first sample. For example, k 2, rows 4 and g 300 give 2400.
    in.band_start = static_cast<std::uint64_t>(k) * rows * g;
    // spans.front().size() is the sample count of this band in each frame.
    integrate_band_tiles<C, kWeighted>(in, tile, spans.front().size(), outputs);
    if (options.stopped()) return std::unexpected(Error::cancelled());
    return {};
  };
  QUORB_TRY(for_each_band(source, n_frames, g, height, rows, bands, options, step));
  std::optional<std::vector<PackedFates>> packed;
  if (keep_fates) {
    packed.emplace();
    packed->reserve(n_frames);
    for (auto& words : fates) packed->push_back(PackedFates{std::move(words), n});
  }
  QUORB_ASSIGN_OR_RETURN(
      BatchStackResult result,
      std::move(outputs).finish(width, height, channels, static_cast<std::uint32_t>(frames),
                                std::move(totals)));
  return BandRunResult{std::move(result), std::move(packed)};
}

}  // namespace

// Validates the options and the shape, with 1 or 3 channels. Without frame weights, unit weights
// with one channel are used even for colour images; otherwise weights with one or three channels
// follow the image's channel count.
std::expected<BandRunResult, Error> integrate_bands(std::size_t width, std::size_t height,
                                                    std::size_t channels, std::uint64_t frames,
                                                    const BatchStackOptions& options,
                                                    BandSource& source, bool keep_fates,
                                                    const BandProgress& progress) {
  QUORB_TRY(validate_options(frames, options));
  if (width == 0 || height == 0 || (channels != 1 && channels != 3)) {
    return std::unexpected(batch_error(kShapeMessage));
  }
  if (!options.frame_weights) {
    const auto weights = ChannelWeights<1>::unit(static_cast<std::size_t>(frames));
    return run_integrate<1, false>(width, height, channels, frames, options, weights, source,
                                   keep_fates, progress);
  }
  if (channels == 1) {
    QUORB_ASSIGN_OR_RETURN(auto weights, ChannelWeights<1>::for_frames(*options.frame_weights));
    return run_integrate<1, true>(width, height, channels, frames, options, weights, source,
                                  keep_fates, progress);
  }
  QUORB_ASSIGN_OR_RETURN(auto weights, ChannelWeights<3>::for_frames(*options.frame_weights));
  return run_integrate<3, true>(width, height, channels, frames, options, weights, source,
                                keep_fates, progress);
}

}  // namespace quorb_stacking::batch
