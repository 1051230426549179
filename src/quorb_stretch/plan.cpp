// Stretch plans: the strategy invariant and the chunked, parallel application.
#include "quorb_stretch/plan.hpp"

#include <algorithm>
#include <cmath>

#include "quorb_base/pool.hpp"
#include "quorb_stretch/internal/evaluate.hpp"

namespace quorb_stretch {
namespace {

using internal::Evaluator;
using internal::with_evaluator;

// Linked needs one curve for any channel count of at least 1. Unlinked needs one curve per
// channel. Luminance-preserving needs one curve and exactly three channels. The final false covers
// enum values outside the three cases.
bool fits(std::size_t channels, ColorStrategy strategy, std::size_t curves) {
  switch (strategy) {
    case ColorStrategy::kLinked:
      return curves == 1 && channels >= 1;
    case ColorStrategy::kUnlinked:
      return channels >= 1 && curves == channels;
    case ColorStrategy::kLuminancePreserving:
      return curves == 1 && channels == 3;
  }
  return false;
}

// One luminance-preserving pixel: the curve maps the Rec. 709 luminance and one factor scales
// the three channels, so their ratios survive unless the largest would pass 1.
template <typename Eval>
void luminance_pixel(const Eval& eval, const float* in, float* out) {
  const float r = in[0];
  const float g = in[1];
  const float b = in[2];
  // One non-finite channel blacks out the whole pixel.
  if (!(std::isfinite(r) && std::isfinite(g) && std::isfinite(b))) {
    out[0] = out[1] = out[2] = 0.0f;
    return;
  }
  // The weighted sum is taken in f64 and rounded to f32 before the curve sees it.
  const float l =
      static_cast<float>((0.2126 * static_cast<double>(r) + 0.7152 * static_cast<double>(g)) +
                         0.0722 * static_cast<double>(b));
  const float h = eval(l);
  // Below the threshold, including zero and negative luminance, no ratio is formed and the pixel
  // becomes grey at h.
  if (l > 1e-8f) {
    // Including 0 keeps the peak from going negative when every channel is negative.
    const float peak = std::max(b, std::max(g, std::max(r, 0.0f)));
    float k = h / l;
    // For example, r = 0.9, g = b = 0.1 gives l ≈ 0.270. If h = 0.6 then k ≈ 2.22 and k·0.9 > 1,
    // so k becomes 1/0.9: r maps to 1 and g, b to about 0.111.
    if (k * peak > 1.0f) k = 1.0f / peak;
    out[0] = internal::clamp_unit(r * k);
    out[1] = internal::clamp_unit(g * k);
    out[2] = internal::clamp_unit(b * k);
  } else {
    out[0] = out[1] = out[2] = h;
  }
}

// Pixels [first, last) of the image.
void apply_range(ColorStrategy strategy, const std::vector<Evaluator>& evaluators,
                 std::size_t channels, const float* in, float* out, std::size_t first,
                 std::size_t last) {
  // Linked samples are interleaved but share one curve, so the range is treated as one flat run of
  // samples.
  switch (strategy) {
    case ColorStrategy::kLinked:
      with_evaluator(evaluators[0], [&](const auto& eval) {
        for (std::size_t i = first * channels; i < last * channels; ++i) out[i] = eval(in[i]);
      });
      return;
    case ColorStrategy::kUnlinked:
      // Channels form the outer loop so the variant dispatch happens once per channel per range.
      // The inner loop strides by the channel count.
      for (std::size_t c = 0; c < channels; ++c) {
        with_evaluator(evaluators[c], [&](const auto& eval) {
          for (std::size_t p = first; p < last; ++p) {
            const std::size_t i = p * channels + c;
            out[i] = eval(in[i]);
          }
        });
      }
      return;
    case ColorStrategy::kLuminancePreserving:
      with_evaluator(evaluators[0], [&](const auto& eval) {
        for (std::size_t p = first; p < last; ++p) luminance_pixel(eval, in + 3 * p, out + 3 * p);
      });
      return;
  }
}

}  // namespace

std::expected<StretchPlan, StretchError> StretchPlan::from_resolved(
    std::size_t channels, ColorStrategy strategy, std::vector<ResolvedCurve> curves) {
  if (!fits(channels, strategy, curves.size()))
    return std::unexpected(
        StretchError("resolved curves do not match the requested channel strategy"));
  return StretchPlan(std::move(curves), channels, strategy);
}

std::expected<quorb_base::LargeBuffer<float>, StretchError> StretchPlan::apply_f32(
    std::span<const float> samples, std::size_t channels) const {
  // The zero check guards the modulo below, and the modulo rejects a trailing partial pixel.
  if (channels == 0 || channels != channels_ || samples.size() % channels != 0)
    return std::unexpected(StretchError("stretch plan and input channel layout differ"));
  std::vector<Evaluator> evaluators;
  evaluators.reserve(curves_.size());
  // Evaluators are prepared once per call, which also computes the asinh denominator. Workers then
  // share them read-only.
  for (const ResolvedCurve& curve : curves_) evaluators.push_back(internal::prepare(curve));

  // Every output sample is written below, so the buffer needs no zero fill first.
  quorb_base::LargeBuffer<float> out(samples.size(), quorb_base::Fill::kUninitialised);
  const std::size_t pixels = samples.size() / channels;
  // Ceiling division. The last chunk may be shorter, and the min at the chunk's end trims it to
  // the pixel count.
  const std::size_t chunks = (pixels + kApplyChunkPixels - 1) / kApplyChunkPixels;
  const float* in = samples.data();
  float* dst = out.data();
  // Chunk k covers pixels [k·kApplyChunkPixels, last), so workers write disjoint parts of the
  // output and need no locking.
  quorb_base::pool::parallel_for(0, chunks, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const std::size_t first = k * kApplyChunkPixels;
      const std::size_t last = std::min(pixels, first + kApplyChunkPixels);
      apply_range(strategy_, evaluators, channels, in, dst, first, last);
    }
  });
  return out;
}

}  // namespace quorb_stretch
