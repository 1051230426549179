// Resolution of a stretch request: explicit curves, or a strided analysis of the image.
#include "quorb_stretch/config.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_stretch/analysis.hpp"

namespace quorb_stretch {
namespace {

std::unexpected<StretchError> fail(std::string message) {
  return std::unexpected(StretchError(std::move(message)));
}

// The analysed pixels: the statistics of every finite value pooled, and the values of each
// channel (for more than one channel) and the luminances of pixels with three finite values
// (three channels). A channel's or the luminance's statistics are made only when the strategy
// asks for them: making them cannot fail, so the results and errors are those of making them all.
struct StretchAnalysis {
  // Statistics of every finite analysed value, built even when the strategy uses only channel or
  // luminance sets.
  Distribution image;
  // Raw finite values of each channel; empty when there is one channel.
  std::vector<std::vector<float>> channels;
  // Luminances of analysed pixels whose three values are all finite; empty unless there are three
  // channels.
  std::vector<float> luminance;
  std::size_t channel_count = 0;

  [[nodiscard]] static std::expected<StretchAnalysis, StretchError> analyze(
      std::span<const float> samples, std::size_t channels, std::size_t max_samples);
};

std::expected<StretchAnalysis, StretchError> StretchAnalysis::analyze(
    std::span<const float> samples, std::size_t channels, std::size_t max_samples) {
  const std::size_t pixels = samples.size() / channels;
  // The budget counts whole pixels: 10 samples over 3 channels gives 3 pixels.
  const std::size_t budget = max_samples / channels;  // at least 1: checked by the caller
  // The stride is pixels divided by budget, rounded up. 10 pixels with budget 3 gives stride 4,
  // and a budget at or above the pixel count gives stride 1.
  const std::size_t stride = pixels / budget + (pixels % budget != 0 ? 1 : 0);
  // With stride 4 over 10 pixels, ceil gives 3 pixels (0, 4, 8). The last analysed pixel index,
  // (analysed - 1) * stride, stays below pixels.
  const std::size_t analysed = std::min(budget, pixels / stride + (pixels % stride != 0 ? 1 : 0));

  std::vector<float> pooled;
  pooled.reserve(analysed * channels);
  // A single channel keeps no separate list; its values are the pooled ones.
  std::vector<std::vector<float>> per_channel(channels > 1 ? channels : 0);
  for (auto& list : per_channel) list.reserve(analysed);
  std::vector<float> luminance;
  if (channels == 3) luminance.reserve(analysed);

  for (std::size_t i = 0; i < analysed; ++i) {
    const float* px = samples.data() + i * stride * channels;
    bool all_finite = true;
    for (std::size_t c = 0; c < channels; ++c) {
      const float v = px[c];
      // A non-finite value is left out of the pooled and channel lists and excludes its whole
      // pixel from the luminance.
      if (!std::isfinite(v)) {
        all_finite = false;
        continue;
      }
      pooled.push_back(v);
      if (channels > 1) per_channel[c].push_back(v);
    }
    if (channels == 3 && all_finite) {
      // BT.709 luma weights applied in double with a fixed grouping, then rounded to float.
      const double l = (0.2126 * static_cast<double>(px[0]) + 0.7152 * static_cast<double>(px[1])) +
                       0.0722 * static_cast<double>(px[2]);
      luminance.push_back(static_cast<float>(l));
    }
  }

  // The pooled set must have a finite value whatever the strategy, so this error comes before any
  // channel or luminance check.
  QUORB_ASSIGN_OR_RETURN(Distribution image, Distribution::create(std::move(pooled), "image"));
  return StretchAnalysis{std::move(image), std::move(per_channel), std::move(luminance), channels};
}

// The statistics sets the strategy needs, in curve order.
std::expected<std::vector<Distribution>, StretchError> chosen_sets(StretchAnalysis a,
                                                                   ColorStrategy strategy) {
  std::vector<Distribution> sets;
  switch (strategy) {
    case ColorStrategy::kLinked:
      sets.push_back(std::move(a.image));
      return sets;
    case ColorStrategy::kUnlinked:
      // With one channel there are no per-channel lists; the pooled set is that channel.
      if (a.channel_count == 1) {
        sets.push_back(std::move(a.image));
        return sets;
      }
      for (std::size_t c = 0; c < a.channels.size(); ++c) {
        // Values here are already finite, so an empty list is the only way Distribution::create
        // can fail. The early check gives the same message.
        if (a.channels[c].empty())
          return fail("channel " + std::to_string(c) + " contains no finite samples");
        QUORB_ASSIGN_OR_RETURN(
            Distribution d,
            Distribution::create(std::move(a.channels[c]), "channel " + std::to_string(c)));
        sets.push_back(std::move(d));
      }
      return sets;
    case ColorStrategy::kLuminancePreserving: {
      // The list is empty both for a channel count other than three and when no pixel had three
      // finite values.
      if (a.luminance.empty())
        return fail("luminance-preserving stretch requires exactly three channels");
      QUORB_ASSIGN_OR_RETURN(Distribution d,
                             Distribution::create(std::move(a.luminance), "luminance"));
      sets.push_back(std::move(d));
      return sets;
    }
  }
  // Reached only for a strategy value outside the three handled cases.
  return fail("resolved curves do not match the requested channel strategy");
}

std::expected<ResolvedCurve, StretchError> data_driven_curve(const StretchModel& model,
                                                             const Distribution& set) {
  // Called only for data-driven models: anything but PercentileAsinh is taken as AutoMtf, and
  // std::get throws otherwise.
  if (const auto* p = std::get_if<model::PercentileAsinh>(&model.value))
    return percentile_asinh_curve(*p, set);
  return auto_mtf_curve(std::get<model::AutoMtf>(model.value), set);
}

}  // namespace

std::expected<StretchPlan, StretchError> StretchConfig::resolve_for(std::span<const float> samples,
                                                                    std::size_t channels) const {
  // Explicit models resolve before any sample, layout or budget check, so an empty image is
  // accepted.
  if (!model.is_data_driven()) return resolve_explicit(channels);
  if (samples.empty() || channels == 0 || samples.size() % channels != 0)
    return fail("image samples must have non-zero dimensions and complete interleaved pixels");
  // This guarantees a budget of at least one pixel, which analyze divides by.
  if (max_analysis_samples < channels)
    return fail("maximum analysis samples must accommodate one complete pixel");
  QUORB_ASSIGN_OR_RETURN(StretchAnalysis analysis,
                         StretchAnalysis::analyze(samples, channels, max_analysis_samples));
  // Channel and luminance sets are built only here, so their errors follow the pooled-set error
  // and precede the model's parameter rules.
  QUORB_ASSIGN_OR_RETURN(std::vector<Distribution> sets,
                         chosen_sets(std::move(analysis), strategy));
  std::vector<ResolvedCurve> curves;
  curves.reserve(sets.size());
  for (const Distribution& set : sets) {
    QUORB_ASSIGN_OR_RETURN(ResolvedCurve curve, data_driven_curve(model, set));
    curves.push_back(curve);
  }
  return StretchPlan::from_resolved(channels, strategy, std::move(curves));
}

std::expected<StretchPlan, StretchError> StretchConfig::resolve_explicit(
    std::size_t channels) const {
  QUORB_ASSIGN_OR_RETURN(ResolvedCurve curve, model.resolve_explicit());
  // Unlinked gets one copy of the curve per channel; linked and luminance-preserving get a single
  // curve.
  const std::size_t copies = strategy == ColorStrategy::kUnlinked ? channels : 1;
  return StretchPlan::from_resolved(channels, strategy, std::vector<ResolvedCurve>(copies, curve));
}

}  // namespace quorb_stretch
