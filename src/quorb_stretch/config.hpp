// A stretch request and its resolution into a plan.
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "quorb_stretch/error.hpp"
#include "quorb_stretch/model.hpp"
#include "quorb_stretch/plan.hpp"

namespace quorb_stretch {

/// A stretch request. Building one validates nothing; the rules run at resolution.
struct StretchConfig {
  StretchModel model;
  /// The most samples the analysis of a data-driven model looks at (explicit models ignore it).
  std::size_t max_analysis_samples;
  ColorStrategy strategy;

  /// The plan for `samples` (interleaved, `channels` per pixel). Explicit models do not look at
  /// the samples; data-driven ones analyse an evenly strided subset of at most
  /// max_analysis_samples values.
  [[nodiscard]] std::expected<StretchPlan, StretchError> resolve_for(std::span<const float> samples,
                                                                     std::size_t channels) const;
  /// The plan of an explicit model for images of `channels` values per pixel.
  [[nodiscard]] std::expected<StretchPlan, StretchError> resolve_explicit(
      std::size_t channels) const;
};

}  // namespace quorb_stretch
