// The replay context shared by both reintegration drivers.
#include "quorb_stacking/replay/context.hpp"

#include <algorithm>
#include <string>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"

namespace quorb_stacking::replay {
namespace {

// Wraps text as a stacking-kind error; the tests show its message then reads "stacking error: "
// followed by the text.
Error stacking(std::string text) {
  return Error::with_message(Error::Kind::kStacking, std::move(text));
}

}  // namespace

// Worked example: 8 threads give min(1, 2) = 1, 12 give 2, and 64 give min(10, 2) = 2; below 6
// threads the depth is always 1.
std::size_t replay_lookahead_for(std::size_t threads) noexcept {
  return threads < 6 ? 1 : std::min<std::size_t>(threads / 6, 2);
}

std::size_t replay_lookahead() {
  return replay_lookahead_for(quorb_base::pool::thread_count());
}

std::uint64_t frames_in_half_budget(std::uint64_t memory_budget, std::uint64_t samples) noexcept {
  // An empty reference counts as 1 byte per frame, so the division never divides by zero.
  const std::uint64_t frame_bytes = samples == 0 ? 1 : 4 * samples;
  return (memory_budget / 2) / frame_bytes;
}

MastersCache::MastersCache()
    : loader_([](const stack::CalibrationRecord& r) {
        return calibration::CalibrationMasters::from_fits_paths(r.bias, r.dark, r.flat,
                                                                r.dark_exposure_seconds);
      }) {}

std::expected<std::shared_ptr<const calibration::CalibrationMasters>, Error> MastersCache::get(
    const stack::Ledger& ledger, const calibration::CalibrationMasters& current,
    std::uint32_t set) {
  // The current set is never loaded or cached. The handle is an aliasing shared_ptr with an empty
  // owner, so `current` must outlive it.
  if (set == ledger.current_calibration()) {
    // Borrowed: a handle that owns nothing.
    return std::shared_ptr<const calibration::CalibrationMasters>(
        std::shared_ptr<const calibration::CalibrationMasters>(), &current);
  }
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [s, masters] : entries_) {
      if (s == set) return masters;
    }
  }
  // A set beyond the ledger's list, or one without a record because its masters were supplied in
  // memory, cannot be reloaded.
  if (set >= ledger.calibrations.size() || !ledger.calibrations[set]) {
    return std::unexpected(stacking("calibration masters are no longer available"));
  }
  // Loads without the lock held so other sets can be served meanwhile. A load failure is returned
  // unchanged and nothing is cached.
  QUORB_ASSIGN_OR_RETURN(auto loaded, loader_(*ledger.calibrations[set]));
  auto fresh = std::make_shared<const calibration::CalibrationMasters>(std::move(loaded));
  const std::lock_guard lock(mutex_);
  for (const auto& [s, masters] : entries_) {
    if (s == set) return masters;  // another thread was first
  }
  // At most kKept = 2 older sets are held, and the oldest, at the front, goes first. Handles
  // already given out keep evicted masters alive.
  if (entries_.size() >= kKept) entries_.erase(entries_.begin());
  entries_.emplace_back(set, fresh);
  return fresh;
}

std::vector<std::uint32_t> MastersCache::cached_sets() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> out;
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

std::vector<float> Replay::frame_weights(std::size_t i) const {
  // Weights apply only when the options have an entry for frame i; otherwise each reference
  // channel gets 1.0.
  if (options_.frame_weights && i < options_.frame_weights->size()) {
    return (*options_.frame_weights)[i];
  }
  return std::vector<float>(stacker_.reference().channels(), 1.0f);
}

std::expected<normalization::NormalizationMap, Error> Replay::normalization(std::size_t i) const {
  if (renormalizer_) {
    // With a renormalizer only its fitted maps count; the ledger's map is never used as a
    // fallback.
    if (auto map = renormalizer_->fitted(i)) return *std::move(map);
    return std::unexpected(stacking("a frame's normalization was never fitted"));
  }
  const auto& frames = stacker_.ledger().frames;
  if (i >= frames.size())
    return std::unexpected(stacking("a frame's normalization was never fitted"));
  return frames[i].mapping.normalization();
}

}  // namespace quorb_stacking::replay
