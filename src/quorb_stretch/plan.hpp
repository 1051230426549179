// A resolved stretch plan and its application to interleaved f32 samples.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "quorb_base/large_buffer.hpp"
#include "quorb_stretch/curve.hpp"
#include "quorb_stretch/error.hpp"
#include "quorb_stretch/model.hpp"

namespace quorb_stretch {

/// Pixels per task of the plan application.
inline constexpr std::size_t kApplyChunkPixels = 16384;

/// The curves a strategy runs over an image of `channels()` values per pixel. Invariant: linked
/// and luminance-preserving hold one curve, unlinked one per channel; at least one channel, and
/// exactly three for luminance-preserving.
class StretchPlan {
 public:
  /// The plan of `curves`, or "resolved curves do not match the requested channel strategy".
  [[nodiscard]] static std::expected<StretchPlan, StretchError> from_resolved(
      std::size_t channels, ColorStrategy strategy, std::vector<ResolvedCurve> curves);

  [[nodiscard]] const std::vector<ResolvedCurve>& curves() const noexcept { return curves_; }
  [[nodiscard]] std::size_t channels() const noexcept { return channels_; }
  [[nodiscard]] ColorStrategy strategy() const noexcept { return strategy_; }

  /// New samples in [0, 1], one per input sample, computed on the process-wide pool in chunks of
  /// kApplyChunkPixels pixels. Fails with "stretch plan and input channel layout differ" when
  /// `channels` is 0, differs from the plan's, or does not divide the sample count.
  [[nodiscard]] std::expected<quorb_base::LargeBuffer<float>, StretchError> apply_f32(
      std::span<const float> samples, std::size_t channels) const;

 private:
  StretchPlan(std::vector<ResolvedCurve> curves, std::size_t channels, ColorStrategy strategy)
      : curves_(std::move(curves)), channels_(channels), strategy_(strategy) {}

  std::vector<ResolvedCurve> curves_;
  std::size_t channels_;
  ColorStrategy strategy_;
};

}  // namespace quorb_stretch
