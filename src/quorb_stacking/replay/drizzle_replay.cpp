// The drizzle replay worker.
#include "quorb_stacking/replay/drizzle_replay.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_stacking/replay/context.hpp"

namespace quorb_stacking::replay {

namespace tasks = quorb_base::tasks;

// Clamps the half-budget frame count into 1..4. A k of 0 still gives batches of 1, and a k of 10
// gives 4.
std::size_t drizzle_batch(std::uint64_t memory_budget, std::uint64_t samples) {
  const std::uint64_t k = frames_in_half_budget(memory_budget, samples);
  return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(k, 1), 4));
}

// Each returned function captures `replay` and its stacker by reference, so both must outlive the
// reads. Frame i is looked up in the ledger on every call, and an out-of-range i throws from `at`.
DrizzleReads ledger_reads(Replay& replay) {
  const stack::LiveStacker& stacker = replay.stacker();
  DrizzleReads reads;
  reads.read = [&replay, &stacker](std::size_t i) -> std::expected<stack::CalibratedFrame, Error> {
    const stack::AdmittedFrame& f = stacker.ledger().frames.at(i);
    QUORB_ASSIGN_OR_RETURN(auto masters, replay.masters().get(stacker, f.calibration));
    return stacker.read_calibrated(f, *masters);
  };
  // Only a frame with a recorded source yields a path; otherwise the list is empty.
  reads.files = [&stacker](std::size_t i) {
    const stack::AdmittedFrame& f = stacker.ledger().frames.at(i);
    std::vector<std::filesystem::path> out;
    if (f.source) out.push_back(f.source->path);
    return out;
  };
  // The masters result is dropped because read(i) fetches the same set again and reports any error
  // there.
  reads.preload = [&replay, &stacker](std::size_t i) {
    (void)replay.masters().get(stacker, stacker.ledger().frames.at(i).calibration);
  };
  return reads;
}

// Reads are started in index order and joined from the front, so the deque's front is always frame
// `start` when a batch is collected.
std::expected<void, Error> drizzle_replay(tasks::Ahead& ahead,
                                          const batch::BatchStackOptions& options,
                                          std::size_t batch, std::size_t lookahead,
                                          const DrizzleReads& reads, DrizzleInputs inputs,
                                          const DrizzleSink& add) {
  using Read = std::expected<stack::CalibratedFrame, Error>;
  const std::size_t n = inputs.frames.size();
  // Empty input returns success before the size checks, so an empty frame span passes with any
  // batch value.
  if (n == 0) return {};
  if (inputs.maps.size() != n || inputs.fates.size() != n || batch == 0) {
    throw std::logic_error("the drizzle replay needs one map and one fate list per frame");
  }
  // Declared before `in_flight`, so it is destroyed after the queued reads. An early return drops
  // the reads still in the deque.
  tasks::ThreadScope threads;
  std::deque<tasks::Started<Read>> in_flight;
  std::size_t start = 0;
  std::size_t next = 0;
  // With n = 10, batch 4 and lookahead 2, the first round starts reads 0..5 and joins 0..3. The
  // second starts 6..9 and joins 4..7. The third starts none and joins 8 and 9.
  while (start < n) {
    // Checked once per round, before any new read of that round is started.
    if (options.stopped()) return std::unexpected(Error::cancelled());
    const std::size_t end = std::min(start + batch, n);
    const std::size_t limit = std::min(end + lookahead, n);
    for (; next < limit; ++next) {
      const std::size_t i = next;
      // On a pool worker the masters are loaded here, on the caller, before the read is spawned.
      if (quorb_base::pool::is_worker() && reads.preload) reads.preload(i);
      auto files = [&reads, i] {
        return reads.files ? reads.files(i) : std::vector<std::filesystem::path>{};
      };
      in_flight.push_back(ahead.spawn<Read>(threads, files, [&reads, i] { return reads.read(i); }));
    }
    std::vector<stack::CalibratedFrame> images;
    images.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      // Joins in frame order. A failed read returns at once, leaving later started reads unjoined
      // in the deque.
      Read r = ahead.join(in_flight.front());
      in_flight.pop_front();
      QUORB_TRY(r);
      images.push_back(std::move(*r));
    }
    std::vector<batch::PackedFates> fates;
    std::vector<std::vector<float>> weights;
    fates.reserve(end - start);
    weights.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      // Each fate list is moved out and its slot reset to an empty PackedFates, so a frame's fates
      // leave the caller's vector only when its batch is built.
      fates.push_back(std::move(inputs.fates[i]));
      inputs.fates[i] = batch::PackedFates{};
      weights.push_back(inputs.weights(i));
    }
    // The DrizzleFrames point into `images`, the caller's spans and the local `fates` vector, and
    // the last two of these live only until this round ends. The sink must not keep them past its
    // return.
    std::vector<drizzle::DrizzleFrame> frames(end - start);
    for (std::size_t j = 0; j < frames.size(); ++j) {
      const std::size_t i = start + j;
      frames[j].weights = weights[j];
      frames[j].image = &images[j].image;
      frames[j].mapping = &inputs.frames[i].mapping;
      frames[j].normalization = &inputs.maps[i];
      frames[j].fates = drizzle::FateCodes{fates[j].words, fates[j].samples};
      frames[j].bayer = images[j].layout;
    }
    QUORB_TRY(add(frames));
    start = end;
  }
  return {};
}

}  // namespace quorb_stacking::replay
