// Sample statistics of analysed image values, and the curves the data-driven models derive.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "quorb_stretch/curve.hpp"
#include "quorb_stretch/error.hpp"
#include "quorb_stretch/model.hpp"

namespace quorb_stretch {

/// Sorted finite samples of one set of values, with their order statistics.
struct Distribution {
  /// Finite values, ascending by the IEEE total order (-0.0 before +0.0).
  std::vector<float> samples;
  double min = 0.0;
  double max = 0.0;
  /// The sample at index n / 2 (the upper median for even n).
  double median = 0.0;
  /// Element n / 2 of the ascending |v - median| computed in f32; not scaled by 1.4826.
  double mad = 0.0;
  std::size_t count = 0;

  /// Drops non-finite values and sorts the rest; "{label} contains no finite samples" when none
  /// is left.
  [[nodiscard]] static std::expected<Distribution, StretchError> create(std::vector<float> values,
                                                                        const std::string& label);
};

/// The percentile-asinh curve of a set: black and white at the percentiles' indices.
[[nodiscard]] std::expected<ResolvedCurve, StretchError> percentile_asinh_curve(
    const model::PercentileAsinh& m, const Distribution& set);

/// The auto-MTF curve of a set: the median placed at target_median (identity for a flat set).
[[nodiscard]] std::expected<ResolvedCurve, StretchError> auto_mtf_curve(const model::AutoMtf& m,
                                                                        const Distribution& set);

}  // namespace quorb_stretch
