// What both reintegration drivers share during one call: the masters of older calibration sets
// loaded once, the read-ahead depth, each frame's weights and normalization map, and the refit
// of local-background maps from background samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quorb_base/tasks.hpp"
#include "quorb_stacking/batch/options.hpp"
#include "quorb_stacking/batch/reference_samples.hpp"
#include "quorb_stacking/calibration.hpp"
#include "quorb_stacking/drizzle/accumulator.hpp"
#include "quorb_stacking/normalization.hpp"
#include "quorb_stacking/stack/ledger.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"
#include "quorb_stacking/stack/renormalizer.hpp"

namespace quorb_stacking::replay {

/// Frames read ahead for a pool of `threads` threads: 1 below 6, else min(threads / 6, 2).
[[nodiscard]] std::size_t replay_lookahead_for(std::size_t threads) noexcept;
/// The same for the data-parallel pool.
[[nodiscard]] std::size_t replay_lookahead();

/// The per-sample mean that the normalization reference is built from.
using batch::mean;

/// Masters of calibration sets other than the current one, at most two kept (oldest evicted).
class MastersCache {
 public:
  /// Loads one calibration set's masters from its files.
  using Loader = std::function<std::expected<calibration::CalibrationMasters, Error>(
      const stack::CalibrationRecord&)>;

  /// Loads with CalibrationMasters::from_fits_paths.
  MastersCache();
  explicit MastersCache(Loader loader) : loader_(std::move(loader)) {}

  /// The current set (the last, or 0 without sets) borrows `current`; other sets come from the
  /// cache or are loaded without the lock held (the first insert wins). A set supplied in memory
  /// fails with "calibration masters are no longer available".
  [[nodiscard]] std::expected<std::shared_ptr<const calibration::CalibrationMasters>, Error> get(
      const stack::Ledger& ledger, const calibration::CalibrationMasters& current,
      std::uint32_t set);
  [[nodiscard]] std::expected<std::shared_ptr<const calibration::CalibrationMasters>, Error> get(
      const stack::LiveStacker& stacker, std::uint32_t set) {
    return get(stacker.ledger(), stacker.masters(), set);
  }

  /// The sets held now, oldest first.
  [[nodiscard]] std::vector<std::uint32_t> cached_sets() const;

 private:
  static constexpr std::size_t kKept = 2;

  Loader loader_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, std::shared_ptr<const calibration::CalibrationMasters>>>
      entries_;
};

/// What the whole-frame replay gives back: the integration's result and, when one was given,
/// the drizzle accumulator with every admitted frame added.
struct FramesResult {
  batch::BatchStackResult result;
  std::optional<drizzle::DrizzleAccumulator> drizzle;
};

/// One reintegration call's context, shared read-only by every stage and thread of the call.
class Replay {
 public:
  Replay(const stack::LiveStacker& stacker, batch::BatchStackOptions options,
         std::unique_ptr<stack::Renormalizer> renormalizer = nullptr)
      : stacker_(stacker), options_(std::move(options)), renormalizer_(std::move(renormalizer)) {}

  [[nodiscard]] const stack::LiveStacker& stacker() const noexcept { return stacker_; }
  [[nodiscard]] const batch::BatchStackOptions& options() const noexcept { return options_; }
  [[nodiscard]] MastersCache& masters() noexcept { return masters_; }
  [[nodiscard]] stack::Renormalizer* renormalizer() noexcept { return renormalizer_.get(); }

  /// The options' weights of frame i, or 1.0 per reference channel without weights.
  [[nodiscard]] std::vector<float> frame_weights(std::size_t i) const;
  /// The ledger's map of frame i, or its refitted map with a renormalizer ("a frame's
  /// normalization was never fitted" when none is stored).
  [[nodiscard]] std::expected<normalization::NormalizationMap, Error> normalization(
      std::size_t i) const;

  // Whole-frame replay (body in frames.cpp).
  /// Integrates every admitted frame again, re-read in each pass from the cache's kept file
  /// (demosaic stacks) or its source and calibrated with the masters of its own calibration set,
  /// with up to `lookahead` reads in flight (pool tasks when `ahead` holds a pool scope, scoped
  /// threads otherwise). With an accumulator every frame, calibrated but not resampled, is also
  /// handed with its final fates to a drizzle worker thread; the accumulator comes back when
  /// every frame reached it. The drizzle worker's error wins over the integration's.
  [[nodiscard]] std::expected<FramesResult, Error> frames(
      std::optional<drizzle::DrizzleAccumulator> drizzle, std::size_t lookahead,
      const stack::FrameCache* cache, quorb_base::tasks::Ahead ahead);

  // The band path (bodies in bands.cpp).
  /// What the band path gives back.
  struct BandsResult {
    batch::BatchStackResult integration;
    std::optional<drizzle::DrizzleResult> drizzle;  ///< present exactly when asked for
  };
  /// Fills the frame cache (the stacker's own when it has one slot per admitted frame, else one
  /// made for this call) and integrates band by band from it; with `drizzle`, then drizzles
  /// every frame with the integration's fates. None when the whole-frame path must take over:
  /// no cache could be made, or a frame is still not kept; cache() and renormalizer() are then
  /// what it is handed.
  [[nodiscard]] std::expected<std::optional<BandsResult>, Error> bands(
      const std::optional<drizzle::DrizzleSettings>& drizzle);
  /// The frame cache bands() chose, or null.
  [[nodiscard]] stack::FrameCache* cache() const noexcept { return cache_; }
  /// Jobs the last fill stage started, in start order (frame indices).
  [[nodiscard]] const std::vector<std::size_t>& fill_jobs() const noexcept { return fill_jobs_; }

 private:
  [[nodiscard]] std::expected<void, Error> fill(std::span<const std::size_t> work,
                                                std::size_t lookahead);
  [[nodiscard]] std::expected<void, Error> fill_one(std::size_t i, std::vector<float>& buffer);

  const stack::LiveStacker& stacker_;
  batch::BatchStackOptions options_;
  MastersCache masters_;
  std::unique_ptr<stack::Renormalizer> renormalizer_;
  std::unique_ptr<stack::FrameCache> own_cache_;  // a cache made for this call
  stack::FrameCache* cache_ = nullptr;
  std::vector<std::size_t> fill_jobs_;
};

/// k: whole frames of `samples` f32 samples in half the memory budget, (budget / 2) / (4 ×
/// samples, or 1 for an empty reference).
[[nodiscard]] std::uint64_t frames_in_half_budget(std::uint64_t memory_budget,
                                                  std::uint64_t samples) noexcept;

/// Frames read ahead while the band path fills the cache: max(replay_lookahead(), min(k, 4)).
[[nodiscard]] std::size_t fill_lookahead(std::uint64_t memory_budget, std::uint64_t samples);

}  // namespace quorb_stacking::replay
