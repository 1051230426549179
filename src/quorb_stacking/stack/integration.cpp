// Admission of one prepared frame: counting pass, fraction check, integration, ledger entry and
// cache commit.
#include "quorb_stacking/stack/integration.hpp"

#include <limits>
#include <optional>
#include <span>

namespace quorb_stacking::stack {
namespace {

std::uint32_t saturating_increment(std::uint32_t n) noexcept {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

}  // namespace

PreparedFrame PreparedFrame::with_source(std::optional<FrameSource> source) && {
  if (ready()) frame().source = std::move(source);
  return std::move(*this);
}

FrameDisposition IntegrationHalf::integrate(PreparedFrame prepared) {
  if (!prepared.ready()) {
    rejected_frames = saturating_increment(rejected_frames);
    return std::move(prepared).take_reason();
  }
  std::unique_ptr<ReadyFrame> ready = std::move(prepared).take_frame();
  ReadyFrame& f = *ready;
  const std::span<const float> samples = f.image.samples();
  std::optional<std::span<const float>> weights;
  if (!f.weights.empty()) weights = std::span<const float>(f.weights);

  const SampleCounts counted = accumulator.classify(samples, options.rejection, weights);
  const std::size_t pixels = f.image.width() * f.image.height();
  const std::size_t denominator = f.photosite_frame ? pixels : samples.size();
  const float fraction = static_cast<float>(counted.accepted) / static_cast<float>(denominator);
  const float minimum = options.acceptance.minimum_integrated_fraction;
  if (minimum > fraction) {
    rejected_frames = saturating_increment(rejected_frames);
    return FrameRejectionReason::integrated_fraction(fraction, minimum);  // drops the staged files
  }

  const SampleCounts done = accumulator.integrate(samples, options.rejection, weights);
  accepted_frames = saturating_increment(accepted_frames);
  ledger.frames.push_back(AdmittedFrame{std::move(f.source), *f.mapping,
                                        FrameWeightRecord{f.noise, f.weights},
                                        ledger.current_calibration()});
  if (cache_directory != nullptr && cache_slots != nullptr) {
    const std::size_t n = cache_slots->size();
    cache_slots->push_back(f.staged ? f.staged->commit(*cache_directory, n) : CacheSlot::kEmpty);
  }
  f.staged.reset();

  IntegratedFrame out;
  out.noise = std::move(f.noise);
  out.weights = std::move(f.weights);
  out.mapping = std::move(f.mapping);
  out.matched_stars = f.matched_stars;
  out.registration_rms_pixels = f.registration_rms_pixels;
  out.registration_drift_pixels = f.registration_drift_pixels;
  out.scale = f.scale;
  out.rotation = f.rotation;
  out.translation_x = f.translation_x;
  out.translation_y = f.translation_y;
  out.normalization_mean_gain = f.normalization_mean_gain;
  out.normalization_mean_offset = f.normalization_mean_offset;
  out.overlap_fraction = f.overlap_fraction;
  out.integrated_fraction = fraction;
  out.accepted_samples = done.accepted;
  out.rejected_samples = done.rejected;
  return out;
}

}  // namespace quorb_stacking::stack
