// The band path of a reintegration: cache choice, renormalizer, source checks, the fill stage,
// the band integration from the cache and, drizzled, the drizzle stage.
#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_base/tasks.hpp"
#include "quorb_stacking/batch/bands.hpp"
#include "quorb_stacking/batch/cache_bands.hpp"
#include "quorb_stacking/batch/reference_samples.hpp"
#include "quorb_stacking/replay/context.hpp"
#include "quorb_stacking/replay/drizzle_replay.hpp"

namespace quorb_stacking::replay {
namespace {

namespace tasks = quorb_base::tasks;

/// Sample buffers shared by the fill stage's jobs: at most as many exist as jobs ran at once.
class BufferPool {
 public:
  // Hands out a buffer an earlier job gave back, or an empty vector when none is free; the lock
  // lets concurrently running jobs call take and give.
  std::vector<float> take() {
    const std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    std::vector<float> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // The buffer comes back with whatever capacity its job left it, ready for the next job's take.
  void give(std::vector<float> b) {
    const std::lock_guard lock(mutex_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mutex_;
  // Buffers not in use; the last one given back is the first one taken.
  std::vector<std::vector<float>> free_;
};

}  // namespace

// Worked example: with a 1 GiB budget and 50,000,000 samples, k = 536,870,912 / 200,000,000 = 2,
// so the depth is max(replay_lookahead(), 2). k is capped at 4. A frame larger than half the
// budget gives k = 0, which leaves replay_lookahead() alone.
std::size_t fill_lookahead(std::uint64_t memory_budget, std::uint64_t samples) {
  const std::uint64_t k = frames_in_half_budget(memory_budget, samples);
  return std::max<std::size_t>(replay_lookahead(),
                               static_cast<std::size_t>(std::min<std::uint64_t>(k, 4)));
}

// Brings frame i into the cache and, with a renormalizer, fits its map. Three routes are tried in
// order: refit from samples already cached, the Bayer-drizzle photosite route, and full
// preparation.
std::expected<void, Error> Replay::fill_one(std::size_t i, std::vector<float>& buffer) {
  const stack::AdmittedFrame& f = stacker_.ledger().frames.at(i);
  // With a renormalizer, when the cache already returns samples for frame i, no source is read:
  // the map is refitted from those samples alone.
  if (renormalizer_) {
    if (std::optional<std::vector<float>> samples = cache_->samples(i)) {
      QUORB_TRY(renormalizer_->map_from_samples(f, i, *samples));
      return {};
    }
  }
  // Masters of the frame's own calibration set: borrowed for the current set, otherwise taken from
  // MastersCache or loaded into it.
  QUORB_ASSIGN_OR_RETURN(auto masters, masters_.get(stacker_, f.calibration));
  // In a Bayer-drizzle stack the cache keeps the frame's photosites. Background samples are cut
  // from the registered image only when the cache has a sample layout, and the map is refitted
  // only when such samples exist.
  if (stacker_.options().cfa_integration == stack::CfaIntegration::kBayerDrizzle) {
    QUORB_TRY(stacker_.source_unchanged(f));
    QUORB_ASSIGN_OR_RETURN(stack::KeptFrame k, stacker_.kept_frame(f, *masters));
    std::optional<std::vector<float>> samples;
    if (cache_->layout()) {
      auto of = cache_->layout()->of(k.registered);
      if (of) samples = std::move(*of);
    }
    if (renormalizer_ && samples) QUORB_TRY(renormalizer_->map_from_samples(f, i, *samples));
    cache_->keep(i, k.photosites, std::move(samples), k.keep_signed_zeros);
    return {};
  }
  // Other stacks: the frame is prepared with the pooled buffer handed over as its storage, and
  // prepared_into is given the cache.
  QUORB_ASSIGN_OR_RETURN(quorb_raster::LinearImage image,
                         stacker_.prepared_into(i, f, *masters, cache_, std::move(buffer)));
  // A failed refit is held rather than returned at once, so that the image's storage still goes
  // back into buffer for the pool.
  std::expected<void, Error> refit;
  if (renormalizer_) {
    if (auto m = renormalizer_->map_for(f, i, image); !m) refit = std::unexpected(m.error());
  }
  // Reclaims the image's samples as the buffer the caller gives back to the pool.
  buffer = std::move(image).into_samples();
  return refit;
}

// Runs fill_one for each frame in work, with at most lookahead jobs in flight, and joins the jobs
// in the order they started. It returns the first error met in that order, or cancellation.
std::expected<void, Error> Replay::fill(std::span<const std::size_t> work, std::size_t lookahead) {
  using Outcome = std::expected<void, Error>;
  BufferPool buffers;
  return tasks::ahead([&](tasks::Ahead& ahead) -> Outcome {
    tasks::ThreadScope threads;
    std::deque<tasks::Started<Outcome>> in_flight;
    std::size_t next = 0;
    // Each pass tops the window up to lookahead, then waits for its oldest job. The loop ends once
    // every frame was started and joined.
    while (next < work.size() || !in_flight.empty()) {
      // Checked before any start, so a caller that is already stopped starts no job and fill_jobs
      // stays empty.
      if (options_.stopped()) return std::unexpected(Error::cancelled());
      while (in_flight.size() < lookahead && next < work.size()) {
        const std::size_t i = work[next++];
        const stack::AdmittedFrame& f = stacker_.ledger().frames.at(i);
        // Settled means a renormalized stack whose slot already holds samples; fill_one then
        // refits from the cache and reads no source file.
        const bool settled = renormalizer_ && cache_->slot(i) == stack::CacheSlot::kKeptWithSamples;
        // On a pool worker, the frame's masters are fetched on this thread before the job is
        // spawned. The result is dropped; a load failure is met again when fill_one asks for the
        // same set.
        if (!settled && quorb_base::pool::is_worker()) (void)masters_.get(stacker_, f.calibration);
        // Files the job will read, handed to spawn together with the job; a settled frame has
        // none.
        auto files = [this, i, &f, settled] {
          return settled ? std::vector<std::filesystem::path>{}
                         : stacker_.replay_files(i, f, cache_);
        };
        // Recorded at start, in start order, which is what fill_jobs() reports.
        fill_jobs_.push_back(i);
        // The job borrows a buffer, fills frame i, and returns the buffer even when the fill
        // failed.
        in_flight.push_back(ahead.spawn<Outcome>(threads, files, [this, i, &buffers]() -> Outcome {
          std::vector<float> buffer = buffers.take();
          Outcome r = fill_one(i, buffer);
          buffers.give(std::move(buffer));
          return r;
        }));
      }
      // Results are consumed in start order, so an error from a later job waits until earlier jobs
      // have been joined.
      Outcome r = ahead.join(in_flight.front());
      in_flight.pop_front();
      QUORB_TRY(r);
    }
    return {};
  });
}

std::expected<std::optional<Replay::BandsResult>, Error> Replay::bands(
    const std::optional<drizzle::DrizzleSettings>& drizzle) {
  const auto& frames = stacker_.ledger().frames;
  const std::size_t n = frames.size();
  const quorb_raster::LinearImage& ref = stacker_.reference();
  const std::uint64_t samples = ref.samples().size();
  // Resetting here keeps fill_jobs() to the jobs of this call alone.
  fill_jobs_.clear();

  // 1. The cache: the stacker's own when it covers every frame, else one for this call.
  cache_ = nullptr;
  // Clears the cache an earlier call on this Replay chose or made.
  own_cache_.reset();
  const std::optional<normalization::BackgroundSamples> layout =
      stack::background_samples(stacker_);
  // The stacker's cache is reused only when it has exactly one slot per admitted frame. Otherwise
  // a new cache is created under the scratch directory; if that fails, cache_ stays null.
  if (stack::FrameCache* own = stacker_.frame_cache(); own != nullptr && own->size() == n) {
    cache_ = own;
  } else if (auto made = stack::FrameCache::create(options_.scratch_directory, n, layout)) {
    own_cache_ = std::move(*made);
    cache_ = own_cache_.get();
  }
  // 2. The renormalizer of a local-background stack.
  if (layout) {
    // The reference is built before the cache check, so a local-background stack gets its
    // renormalizer even when the whole-frame path takes over.
    QUORB_ASSIGN_OR_RETURN(
        std::vector<float> reference,
        batch::normalization_reference(stacker_, *layout, masters_, cache_, options_));
    renormalizer_ = std::make_unique<stack::Renormalizer>(*layout, std::move(reference), n);
  }
  // 3. No cache: the whole-frame path.
  if (cache_ == nullptr) return std::nullopt;
  // 4. Every source must be the file that was stacked, cached or not.
  for (const stack::AdmittedFrame& f : frames) QUORB_TRY(stacker_.source_unchanged(f));
  // A kept file removed or cut short behind the stack's back can never be read back: the frame
  // is prepared again and taken by the whole-frame path.
  const std::uint64_t frame_bytes = 24 + 4 * samples;
  // A kept frame file must be 24 bytes plus 4 per sample; for example, 10,000 samples give 40,024
  // bytes. Any other size marks the slot failed, and so does a file_size error, which returns
  // (uintmax_t)-1.
  for (std::size_t i = 0; i < n; ++i) {
    // with_slot hands the slot's state by reference, so it can be rewritten here.
    cache_->with_slot(i, [&](stack::CacheSlot& state) {
      std::error_code ec;
      if (stack::holds_frame(state) &&
          std::filesystem::file_size(cache_->frame_path(i), ec) != frame_bytes) {
        state = stack::CacheSlot::kFailed;
      }
    });
  }
  // 5.–7. The work list and the fill stage.
  std::vector<std::size_t> work;
  // With a renormalizer every frame is filled, kept or not, to refit its map. Without one, only
  // frames the cache does not hold are filled.
  for (std::size_t i = 0; i < n; ++i) {
    if (renormalizer_ || !stack::holds_frame(cache_->slot(i))) work.push_back(i);
  }
  // The same depth is reused by the drizzle stage below.
  const std::size_t lookahead = fill_lookahead(options_.memory_budget, samples);
  QUORB_TRY(fill(work, lookahead));
  // 8. A frame still not kept: the whole-frame path reads the kept ones from this cache.
  for (std::size_t i = 0; i < n; ++i) {
    // Any slot still not holding a frame after the fill, such as a failed one, sends the whole
    // call to the whole-frame path.
    if (!stack::holds_frame(cache_->slot(i))) return std::nullopt;
  }
  // 9. Maps and the band source.
  std::vector<normalization::NormalizationMap> maps;
  maps.reserve(n);
  // normalization(i) gives the refitted map with a renormalizer, or the ledger's map otherwise. A
  // single missing fit fails the whole call.
  for (std::size_t i = 0; i < n; ++i) {
    QUORB_ASSIGN_OR_RETURN(normalization::NormalizationMap m, normalization(i));
    maps.push_back(std::move(m));
  }
  // An identity list: frame i reads cache slot i.
  std::vector<std::size_t> slots(n);
  for (std::size_t i = 0; i < n; ++i) slots[i] = i;
  // 10. The band integration, with every frame's fates for a drizzle.
  std::optional<batch::BandRunResult> run;
  {
    // The source reads bands from the cache with each frame's map. Fates are requested from
    // integrate_bands only when drizzle settings were given.
    batch::CacheBands source(*cache_, std::move(slots), maps, ref.width(), ref.height(),
                             ref.channels());
    QUORB_ASSIGN_OR_RETURN(
        run, batch::integrate_bands(ref.width(), ref.height(), ref.channels(), n, options_, source,
                                    drizzle.has_value(), [](std::size_t, std::size_t) {}));
  }
  // Without drizzle settings, out.drizzle stays empty.
  BandsResult out{std::move(run->result), std::nullopt};
  if (!drizzle) return out;

  QUORB_ASSIGN_OR_RETURN(
      drizzle::DrizzleAccumulator accumulator,
      drizzle::DrizzleAccumulator::create(*drizzle, ref.width(), ref.height(), ref.channels()));
  // Present because integrate_bands was asked for fates whenever drizzle is set.
  std::vector<batch::PackedFates> fates = std::move(*run->fates);
  const DrizzleReads reads = ledger_reads(*this);
  DrizzleInputs inputs{frames, maps, fates, [this](std::size_t i) { return frame_weights(i); }};
  // Per the tests: a 1 GiB budget with 50,000,000 samples gives 2, and a frame over half the
  // budget still gives 1.
  const std::size_t batch = drizzle_batch(options_.memory_budget, samples);
  // drizzle_replay runs in a fresh Ahead scope with the fill's depth and hands each batch of
  // frames to the accumulator.
  QUORB_TRY(tasks::ahead([&](tasks::Ahead& ahead) {
    return drizzle_replay(ahead, options_, batch, lookahead, reads, std::move(inputs),
                          [&accumulator](std::span<const drizzle::DrizzleFrame> batch_frames) {
                            return accumulator.add_frames(batch_frames);
                          });
  }));
  // A stop during the drizzle stage is reported as cancellation even when drizzle_replay itself
  // succeeded.
  if (options_.stopped()) return std::unexpected(Error::cancelled());
  QUORB_ASSIGN_OR_RETURN(drizzle::DrizzleResult drizzled, std::move(accumulator).finish());
  out.drizzle = std::move(drizzled);
  return out;
}

}  // namespace quorb_stacking::replay
