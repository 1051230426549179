// The whole-frame replay: the integration's loader with its read-ahead over the read schedule,
// the drizzle hook and the drizzle worker thread.
#include "quorb_stacking/replay/frames.hpp"

#include <deque>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "quorb_base/channel.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_stacking/batch/frames.hpp"
#include "quorb_stacking/batch/replay.hpp"
#include "quorb_stacking/internal/replay_frames.hpp"
#include "quorb_stacking/replay/context.hpp"

namespace quorb_stacking::replay {

// Pass-major order. For 2 frames the schedule is (0,0), (0,1), (1,0), (1,1), (2,0), (2,1); zero
// frames gives an empty schedule.
std::vector<ReadEntry> read_schedule(std::size_t frames) {
  std::vector<ReadEntry> schedule;
  schedule.reserve(3 * frames);
  for (std::uint8_t pass = 0; pass < 3; ++pass) {
    for (std::size_t i = 0; i < frames; ++i) schedule.push_back(ReadEntry{pass, i});
  }
  return schedule;
}

std::expected<FramesResult, Error> Replay::frames(
    std::optional<drizzle::DrizzleAccumulator> drizzle, std::size_t lookahead,
    const stack::FrameCache* cache, quorb_base::tasks::Ahead ahead) {
  // The reads include calibrated images only on the final pass, and only when a drizzle
  // accumulator is given.
  const internal::ReplayReads reads = internal::ledger_reads(*this, cache, drizzle.has_value());
  return internal::replay_frames(*this, std::move(drizzle), lookahead, cache, ahead, reads);
}

}  // namespace quorb_stacking::replay

namespace quorb_stacking::internal {
namespace {

using quorb_base::tasks::Ahead;
using quorb_base::tasks::ThreadScope;
using ReadResult = std::expected<ReplayRead, Error>;
using WorkerResult = std::expected<drizzle::DrizzleAccumulator, Error>;

Error stacking(std::string text) {
  return Error::with_message(Error::Kind::kStacking, std::move(text));
}

// Reports the ledger index one-based, so index 0 reads as frame 1.
Error out_of_memory_drizzling(std::size_t index) {
  return stacking("not enough memory to drizzle admitted frame " + std::to_string(index + 1));
}

/// A read of (pass, index), an allocation failure turned into a stacking error.
ReadResult guarded_read(const ReplayReads& reads, unsigned pass, std::size_t index) {
  // Only std::bad_alloc is converted, through batch::out_of_memory_replaying; any other exception
  // propagates.
  try {
    return reads.for_pass(pass, index);
  } catch (const std::bad_alloc&) {
    return std::unexpected(batch::out_of_memory_replaying(index));
  }
}

/// The integration's frame reader: starts the schedule's reads ahead and hands over the one
/// asked for; keeps the latest calibrated image for the drizzle hook.
class Loader final : public batch::FrameReader {
 public:
  // The schedule covers every ledger frame for all three passes. `reads` is shared so that spawned
  // reads keep it alive independently of the Loader.
  Loader(replay::Replay& replay, const stack::FrameCache* cache, bool drizzled,
         std::size_t lookahead, Ahead ahead, ThreadScope& threads,
         std::shared_ptr<const ReplayReads> reads)
      : replay_(replay),
        cache_(cache),
        drizzled_(drizzled),
        lookahead_(lookahead),
        ahead_(ahead),
        threads_(threads),
        reads_(std::move(reads)),
        schedule_(replay::read_schedule(replay.stacker().ledger().frames.size())) {}

  // Fills the queue first, then serves the request from the queue's front only when that front is
  // the exact (pass, index) asked for. Any other request is read synchronously on the caller, and
  // the queued reads stay in place.
  [[nodiscard]] std::expected<quorb_raster::LinearImage, Error> read(unsigned pass,
                                                                     std::size_t index) override {
    top_up();
    std::optional<ReadResult> outcome;
    if (!queue_.empty() && schedule_[queue_.front().first] ==
                               replay::ReadEntry{static_cast<std::uint8_t>(pass), index}) {
      quorb_base::tasks::Started<ReadResult> started = std::move(queue_.front().second);
      queue_.pop_front();
      outcome.emplace(ahead_.join(started));
    } else {
      outcome.emplace(guarded_read(*reads_, pass, index));
    }
    // A failed read returns before the slot is touched, so the slot keeps whatever it held.
    if (!*outcome) return std::unexpected(std::move(outcome->error()));
    ReplayRead& read = **outcome;
    // Only final-pass reads of a drizzled replay carry a calibrated image. It replaces whatever
    // the slot held, so the slot holds at most the latest such frame.
    if (read.calibrated) slot_.emplace(index, std::move(*read.calibrated));
    return std::move(read.registered);
  }

  /// Empties the calibrated-image slot; its image when it holds frame `index`.
  std::optional<stack::CalibratedFrame> take_calibrated(std::size_t index) {
    // The slot is cleared whether or not it matches. An image for another frame is discarded, and
    // the caller then reads the frame again.
    std::optional<std::pair<std::size_t, stack::CalibratedFrame>> held = std::move(slot_);
    slot_.reset();
    if (!held || held->first != index) return std::nullopt;
    return std::move(held->second);
  }

 private:
  void top_up() {
    const stack::LiveStacker& stacker = replay_.stacker();
    // Keeps at most `lookahead_` reads queued. A lookahead of 0 queues nothing, and every read
    // goes through guarded_read on the caller.
    while (queue_.size() < lookahead_ && cursor_ < schedule_.size()) {
      const replay::ReadEntry entry = schedule_[cursor_];
      const stack::AdmittedFrame& frame = stacker.ledger().frames[entry.index];
      // On a pool worker the calibration masters are loaded here, before the spawn.
      if (quorb_base::pool::is_worker()) {
        (void)replay_.masters().get(stacker, frame.calibration);  // the read reports any error
      }
      auto files = [&] {
        std::vector<std::filesystem::path> list = stacker.replay_files(entry.index, frame, cache_);
        // On the final pass of a drizzled replay the read also opens the frame's source for
        // read_calibrated, so that file joins the read-ahead list.
        if (drizzled_ && entry.pass == 2 && frame.source) list.push_back(frame.source->path);
        return list;
      };
      queue_.emplace_back(cursor_,
                          ahead_.spawn<ReadResult>(threads_, files, [reads = reads_, entry] {
                            return guarded_read(*reads, entry.pass, entry.index);
                          }));
      ++cursor_;
    }
  }

  replay::Replay& replay_;
  const stack::FrameCache* cache_;
  bool drizzled_;
  std::size_t lookahead_;
  Ahead ahead_;
  ThreadScope& threads_;
  std::shared_ptr<const ReplayReads> reads_;
  std::vector<replay::ReadEntry> schedule_;
  // The next schedule position to spawn; every earlier position is queued or already handed over.
  std::size_t cursor_ = 0;
  // Spawned reads in schedule order, each tagged with its schedule position so that `read` can
  // compare the entry.
  std::deque<std::pair<std::size_t, quorb_base::tasks::Started<ReadResult>>> queue_;
  std::optional<std::pair<std::size_t, stack::CalibratedFrame>> slot_;
};

/// The drizzle worker: adds each received frame to the accumulator until the channel closes.
WorkerResult drizzle_worker(replay::Replay& replay, drizzle::DrizzleAccumulator accumulator,
                            quorb_base::Receiver<replay::DrizzleJob> jobs, Ahead ahead) {
  // Runs until receive returns no job. Each job is checked against cancellation before it is
  // added.
  for (;;) {
    std::optional<replay::DrizzleJob> job = jobs.receive();
    // A closed channel is the normal end, and the accumulator is returned to the joiner.
    if (!job) return accumulator;
    if (replay.options().stopped()) return std::unexpected(Error::cancelled());
    const stack::AdmittedFrame& admitted = replay.stacker().ledger().frames.at(job->index);
    // The DrizzleFrame points into the job and the ledger entry, which both outlive the add call
    // in this iteration.
    const drizzle::DrizzleFrame frame{job->weights,
                                      &job->image.image,
                                      &admitted.mapping,
                                      &job->normalization,
                                      drizzle::FateCodes{job->fates.words, job->fates.samples},
                                      job->image.layout};
    auto add = [&]() -> std::expected<void, Error> {
      try {
        return accumulator.add_frames(std::span<const drizzle::DrizzleFrame>(&frame, 1));
      } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory_drizzling(job->index));
      }
    };
    // On a pool the add runs through `ahead`; otherwise it runs on this worker thread. Either way
    // an error ends the worker with that error.
    const std::expected<void, Error> added =
        ahead.on_pool() ? ahead.run<std::expected<void, Error>>(add) : add();
    QUORB_TRY(added);
  }
}

/// The drizzle hook's job for frame `index`: the calibrated image (from the slot, else read
/// again), the normalization, the fates and the weights.
std::expected<replay::DrizzleJob, Error> drizzle_job(replay::Replay& replay, Loader& loader,
                                                     const ReplayReads& reads, std::size_t index,
                                                     batch::PackedFates fates) {
  // Takes the image the final-pass read left in the slot. On a miss (another frame or none), the
  // frame is read calibrated again.
  std::optional<stack::CalibratedFrame> image = loader.take_calibrated(index);
  if (!image) {
    QUORB_ASSIGN_OR_RETURN(stack::CalibratedFrame read, reads.calibrated(index));
    image.emplace(std::move(read));
  }
  normalization::NormalizationMap map;
  // With a renormalizer, the refitted map stored for the frame is required. Without one, the
  // normalization recorded in the ledger mapping is used.
  if (replay.renormalizer() != nullptr) {
    auto fitted = replay.normalization(index);
    if (!fitted)
      return std::unexpected(stacking("a frame reached the drizzle without its normalization"));
    map = std::move(*fitted);
  } else {
    map = replay.stacker().ledger().frames.at(index).mapping.normalization();
  }
  return replay::DrizzleJob{index, std::move(*image), std::move(map), std::move(fates),
                            replay.frame_weights(index)};
}

}  // namespace

// Each call fetches the masters of the frame's own calibration set, so frames admitted under
// different sets replay with different masters.
ReplayReads ledger_reads(replay::Replay& replay, const stack::FrameCache* cache, bool drizzled) {
  ReplayReads reads;
  reads.for_pass = [&replay, cache, drizzled](
                       unsigned pass, std::size_t index) -> std::expected<ReplayRead, Error> {
    const stack::LiveStacker& stacker = replay.stacker();
    const stack::AdmittedFrame& frame = stacker.ledger().frames.at(index);
    QUORB_ASSIGN_OR_RETURN(auto masters, replay.masters().get(stacker, frame.calibration));
    QUORB_ASSIGN_OR_RETURN(
        stack::ReplayedFrame replayed,
        stacker.replay_frame(frame, *masters, index, replay.renormalizer(), cache));
    ReplayRead read{std::move(replayed.image), replayed.layout, std::nullopt};
    // Only the final pass of a drizzled replay pays for the extra calibrated read. The drizzle
    // hook later takes its image from the Loader's slot.
    if (drizzled && pass == 2) {
      QUORB_ASSIGN_OR_RETURN(stack::CalibratedFrame calibrated,
                             stacker.read_calibrated(frame, *masters));
      read.calibrated.emplace(std::move(calibrated));
    }
    return read;
  };
  reads.calibrated = [&replay](std::size_t index) -> std::expected<stack::CalibratedFrame, Error> {
    const stack::LiveStacker& stacker = replay.stacker();
    const stack::AdmittedFrame& frame = stacker.ledger().frames.at(index);
    QUORB_ASSIGN_OR_RETURN(auto masters, replay.masters().get(stacker, frame.calibration));
    return stacker.read_calibrated(frame, *masters);
  };
  return reads;
}

std::expected<replay::FramesResult, Error> replay_frames(
    replay::Replay& replay, std::optional<drizzle::DrizzleAccumulator> drizzle,
    std::size_t lookahead, const stack::FrameCache* cache, Ahead ahead, const ReplayReads& reads) {
  const std::size_t n = replay.stacker().ledger().frames.size();
  const bool drizzled = drizzle.has_value();
  // Shared ownership lets queued tasks keep the reads alive past the Loader.
  auto shared_reads = std::make_shared<const ReplayReads>(reads);
  // Declared first, ended last: every thread of the call is joined before returning.
  ThreadScope threads;
  std::optional<quorb_base::Sender<replay::DrizzleJob>> sender;
  std::optional<quorb_base::tasks::JoinHandle<WorkerResult>> worker;
  if (drizzled) {
    // A channel of capacity 1 runs from the hook on the integration side to the worker thread,
    // which owns the moved accumulator.
    auto [tx, rx] = quorb_base::make_channel<replay::DrizzleJob>(1);
    sender.emplace(std::move(tx));
    worker.emplace(quorb_base::tasks::spawn_thread<WorkerResult>(
        threads,
        [&replay, accumulator = std::move(*drizzle), jobs = std::move(rx), ahead]() mutable {
          return drizzle_worker(replay, std::move(accumulator), std::move(jobs), ahead);
        }));
  }
  // Held in an optional so that it, and its queued reads, can be destroyed before the worker is
  // joined.
  std::optional<Loader> loader;
  loader.emplace(replay, cache, drizzled, lookahead, ahead, threads, shared_reads);
  // integrate_frames calls the hook with each frame's final fates. It builds the job and sends it,
  // turning an allocation failure or a true result from `send` into a stacking error. `*sender` is
  // dereferenced only when drizzled, since the hook is passed only then.
  const batch::FateSink hook = [&](std::size_t index,
                                   batch::PackedFates fates) -> std::expected<void, Error> {
    try {
      QUORB_ASSIGN_OR_RETURN(replay::DrizzleJob job,
                             drizzle_job(replay, *loader, *shared_reads, index, std::move(fates)));
      if (ahead.send(*sender, std::move(job))) {
        return std::unexpected(stacking("the drizzle stopped early"));
      }
      return {};
    } catch (const std::bad_alloc&) {
      return std::unexpected(out_of_memory_drizzling(index));
    }
  };
  auto integrate = [&]() -> std::expected<batch::BatchStackResult, Error> {
    const batch::BatchStackOptions& options = replay.options();
    QUORB_TRY(batch::validate_options(n, options));
    QUORB_ASSIGN_OR_RETURN(quorb_raster::LinearImage first,
                           batch::load_unchanged(options, *loader, 0, 0, std::nullopt));
    return batch::integrate_frames(options, n, std::move(first), *loader,
                                   drizzled ? &hook : nullptr);
  };
  std::expected<batch::BatchStackResult, Error> integrated = integrate();
  loader.reset();  // reads still queued are dropped (their work is waited for)
  std::optional<WorkerResult> drizzled_result;
  if (drizzled) {
    // Dropping the sender ends the job stream, since the worker runs until its channel closes. The
    // join then yields its accumulator or its error.
    sender.reset();
    drizzled_result.emplace(ahead.join_helper(*worker));
  }
  // The worker's error is returned before the integration's, so a refused add is reported rather
  // than the hook's "the drizzle stopped early".
  if (drizzled_result) QUORB_TRY(*drizzled_result);
  QUORB_TRY(integrated);
  replay::FramesResult result{std::move(*integrated), std::nullopt};
  if (drizzled_result) result.drizzle.emplace(std::move(**drizzled_result));
  return result;
}

}  // namespace quorb_stacking::internal
