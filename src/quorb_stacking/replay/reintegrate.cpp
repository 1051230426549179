// The reintegration operation: availability, weights, band path, whole-frame fallback, result.
#include "quorb_stacking/replay/reintegrate.hpp"

#include <utility>

#include "quorb_base/expected.hpp"
#include "quorb_base/tasks.hpp"
#include "quorb_stacking/replay/context.hpp"
#include "quorb_stacking/stack/snapshot.hpp"

namespace quorb_stacking::replay {
namespace {

// Errors of this kind reach callers with a "stacking error: " prefix, as the reintegrate tests
// show.
Error stacking(std::string text) {
  return Error::with_message(Error::Kind::kStacking, std::move(text));
}

// Moves scratch_directory and cancel out of the request, so those members of the request are empty
// afterwards. Frame weights are passed only when the stack is weighted: one vector per ledger
// frame, in ledger order.
batch::BatchStackOptions options_for(const stack::LiveStacker& stacker,
                                     ReintegrationRequest& request) {
  batch::BatchStackOptions o;
  o.scratch_directory = std::move(request.scratch_directory);
  o.sigma_low = request.sigma_low;
  o.sigma_high = request.sigma_high;
  o.stop = std::move(request.cancel);
  o.memory_budget = request.memory_budget;
  o.minimum_sigma = 1.0e-6f;
  if (stacker.options().weighting.weighted()) {
    std::vector<std::vector<float>> weights;
    weights.reserve(stacker.ledger().frames.size());
    for (const stack::AdmittedFrame& f : stacker.ledger().frames) {
      weights.push_back(f.weight_record.weights);
    }
    o.frame_weights = std::move(weights);
  }
  return o;
}

/// The whole-frame path: every frame re-read in each pass (kept frames from the cache in use),
/// drizzled through the driver's worker when asked.
std::expected<Replay::BandsResult, Error> whole_frames(
    Replay& replay, const std::optional<drizzle::DrizzleSettings>& drizzle) {
  // The accumulator matches the reference's width, height and channels, and settings that create
  // refuses end the call here.
  std::optional<drizzle::DrizzleAccumulator> accumulator;
  if (drizzle) {
    const quorb_raster::LinearImage& ref = replay.stacker().reference();
    QUORB_ASSIGN_OR_RETURN(accumulator, drizzle::DrizzleAccumulator::create(
                                            *drizzle, ref.width(), ref.height(), ref.channels()));
  }
  // Runs the frame pass with read-ahead. The accumulator is moved into the pass and comes back in
  // done.drizzle.
  QUORB_ASSIGN_OR_RETURN(
      FramesResult done, quorb_base::tasks::ahead([&](quorb_base::tasks::Ahead& ahead) {
        return replay.frames(std::move(accumulator), replay_lookahead(), replay.cache(), ahead);
      }));
  Replay::BandsResult out{std::move(done.result), std::nullopt};
  if (done.drizzle) {
    // finish consumes the accumulator, which is why it is moved out of the optional.
    QUORB_ASSIGN_OR_RETURN(drizzle::DrizzleResult drizzled, std::move(*done.drizzle).finish());
    out.drizzle = std::move(drizzled);
  }
  return out;
}

// Accepted frames come from the integration and rejected frames from the live stack itself. For
// Bayer drizzle, gaps left between photosites are filled using coverage.
Reintegration result_of(const stack::LiveStacker& stacker, Replay::BandsResult done) {
  batch::BatchStackResult& r = done.integration;
  Reintegration out{std::move(r.image),     std::move(r.variance), std::move(r.coverage),
                    std::move(r.rejected),  r.accepted_frames,     stacker.rejected_frames(),
                    std::move(done.drizzle)};
  if (stacker.options().cfa_integration == stack::CfaIntegration::kBayerDrizzle) {
    stack::fill_photosite_gaps(out.mean.samples(), out.coverage, out.mean.width(),
                               out.mean.channels());
  }
  return out;
}

}  // namespace

std::expected<Reintegration, Error> reintegrate(const stack::LiveStacker& stacker,
                                                ReintegrationRequest request) {
  // Refused before any cache is made or frame is read.
  if (std::optional<std::string> why = stacker.reintegration_unavailable()) {
    return std::unexpected(stacking(std::move(*why)));
  }
  const std::optional<drizzle::DrizzleSettings> drizzle = request.drizzle;
  Replay replay(stacker, options_for(stacker, request));
  // An error from the band path is returned directly. Only an empty result, meaning no band path
  // was possible, falls through to the whole-frame path.
  QUORB_ASSIGN_OR_RETURN(std::optional<Replay::BandsResult> banded, replay.bands(drizzle));
  if (banded) return result_of(stacker, std::move(*banded));
  QUORB_ASSIGN_OR_RETURN(Replay::BandsResult whole, whole_frames(replay, drizzle));
  return result_of(stacker, std::move(whole));
}

}  // namespace quorb_stacking::replay
