// Admission of one prepared frame: counting pass, fraction check, integration, ledger entry and
// cache commit.
#include "quorb_stacking/stack/integration.hpp"

#include <limits>
#include <optional>
#include <span>
#include <stdexcept>

namespace quorb_stacking::stack {
namespace {

// Counters stop at the largest u32 instead of wrapping to zero.
std::uint32_t saturating_increment(std::uint32_t n) noexcept {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

}  // namespace

// A binary search over counts 0 to most + 1, using the very float test that admission applies, so
// rounding of float(count) past 2^24 cannot split the two. Because the test never turns false
// again as the count grows, lo ends at the first passing count. Example with minimum 0.75,
// denominator 4: mid 2 gives 0.5 and fails, so lo = 3; mid 4 gives 1.0 and passes, so hi = 4; mid
// 3 gives 0.75 and passes, so hi = 3; the result is 3.
std::size_t least_accepted_count(float minimum, std::size_t denominator,
                                 std::size_t most) noexcept {
  const auto passes = [&](std::size_t count) {
    const float fraction = static_cast<float>(count) / static_cast<float>(denominator);
    // Written as a negated greater-than so a NaN minimum, or the NaN from 0/0 with a zero
    // denominator, passes every count and the result is 0.
    return !(minimum > fraction);
  };
  std::size_t lo = 0;
  // mid always stays below hi, so most + 1 is never tested and is returned only when no count up
  // to most passes.
  std::size_t hi = most + 1;  // passes(hi) is taken as true
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (passes(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

PreparedFrame with_source(PreparedFrame prepared, std::optional<FrameSource> source) {
  // A rejected frame comes back unchanged and the source is dropped.
  if (!prepared.rejected()) prepared.ready().source = std::move(source);
  return prepared;
}

FrameDisposition IntegrationHalf::integrate(PreparedFrame prepared) {
  if (prepared.rejected()) {
    rejected_frames = saturating_increment(rejected_frames);
    return prepared.rejection();
  }
  // Checked before any counter, plane or ledger entry changes, so the throw leaves the whole state
  // as it was.
  if (cache != nullptr && cache->size() != ledger.frames.size()) {
    throw std::logic_error("frame cache slots do not match the admitted frames");
  }
  std::unique_ptr<ReadyFrame> ready = std::move(prepared).take_ready();
  ReadyFrame& f = *ready;
  const std::span<const float> samples = f.image.samples();
  std::optional<std::span<const float>> weights;
  if (!f.weights.empty()) weights = std::span<const float>(f.weights);

  const std::size_t pixels = f.image.width() * f.image.height();
  // A photosite frame has one real sample per pixel, so its fraction is over pixels; 100×100×3
  // with one finite value per pixel gives 10000 / 10000 = 1.0, not 1/3.
  const std::size_t denominator = f.photosites ? pixels : samples.size();
  const float minimum = options.acceptance.minimum_integrated_fraction;
  const auto fraction_of = [&](std::size_t accepted) {
    return static_cast<float>(accepted) / static_cast<float>(denominator);
  };
  // The counting pass only has to show that enough samples would be accepted (integration
  // accepts exactly the samples it counts); the exact count of a refused frame is still taken.
  const std::size_t needed = least_accepted_count(minimum, denominator, samples.size());
  // The cheap pass runs first so that a refused frame never touches the accumulator.
  if (!accumulator.accepts_at_least(samples, options.rejection, weights, needed)) {
    // The full classification only serves the refusal message's exact fraction.
    const SampleCounts counted = accumulator.classify(samples, options.rejection, weights);
    rejected_frames = saturating_increment(rejected_frames);
    // drops the staged files
    return FrameRejectionReason::integrated_fraction(fraction_of(counted.accepted), minimum);
  }

  const SampleCounts done = accumulator.integrate(samples, options.rejection, weights);
  const float fraction = fraction_of(done.accepted);
  accepted_frames = saturating_increment(accepted_frames);
  // The ledger copies frame_noise and weights before the result below moves them out; reversing
  // the order would record moved-from vectors. The ledger entry also comes before commit so slot n
  // matches ledger frame n.
  ledger.frames.push_back(AdmittedFrame{std::move(f.source), f.mapping,
                                        FrameWeightRecord{f.frame_noise, f.weights},
                                        ledger.current_calibration()});
  if (cache != nullptr) cache->commit(std::move(f.staged));
  // Releases what is left of the staged frame now rather than with `ready`: the moved-from value,
  // or the whole staged frame when there is no cache.
  f.staged.reset();

  return IntegratedFrame{std::move(f.frame_noise),
                         std::move(f.weights),
                         std::move(f.mapping),
                         f.matched_stars,
                         f.registration_rms,
                         f.registration_drift,
                         f.transform.scale,
                         f.transform.rotation,
                         f.transform.translation_x,
                         f.transform.translation_y,
                         f.mean_gain,
                         f.mean_offset,
                         f.overlap_fraction,
                         fraction,
                         done.accepted,
                         done.rejected};
}

}  // namespace quorb_stacking::stack
