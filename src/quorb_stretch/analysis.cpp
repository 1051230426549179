// Sample statistics and the percentile-asinh and auto-MTF curves derived from them.
#include "quorb_stretch/analysis.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "quorb_base/expected.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_stats/stats.hpp"
#include "quorb_stretch/internal/rules.hpp"

namespace quorb_stretch {
namespace {

// Ascending by the IEEE total order: the order keys sorted as integers (much faster than a float
// comparator), then turned back (the key mapping is its own inverse).
void sort_total_order(std::vector<float>& values) {
  std::vector<std::int32_t> keys(values.size());
  std::transform(values.begin(), values.end(), keys.begin(),
                 [](float v) { return quorb_base::total_order_key(v); });
  // Integer order of the keys matches the IEEE total order of the floats, so one plain integer
  // sort gives the ascending order.
  std::sort(keys.begin(), keys.end());
  std::transform(keys.begin(), keys.end(), values.begin(), [](std::int32_t k) {
    return std::bit_cast<float>(quorb_base::total_order_key(std::bit_cast<float>(k)));
  });
}

}  // namespace

std::expected<Distribution, StretchError> Distribution::create(std::vector<float> values,
                                                               const std::string& label) {
  // NaNs and infinities are removed first, so neither the sort nor the deviations ever see them;
  // when nothing is left the error carries the label.
  std::erase_if(values, [](float v) { return !std::isfinite(v); });
  if (values.empty()) return std::unexpected(StretchError(label + " contains no finite samples"));
  sort_total_order(values);
  const std::size_t n = values.size();
  // Index n / 2 is the upper median for even n: sorted {1, 2, 3, 4} gives 3.
  const float median = values[n / 2];
  std::vector<float> deviations(n);
  // Deviations are taken in float. With median 3 the values {1, 2, 3, 4} give {2, 1, 0, 1}.
  std::transform(values.begin(), values.end(), deviations.begin(),
                 [median](float v) { return std::fabs(v - median); });
  // Only the element at n / 2 of the sorted deviations is needed; selection finds the same one.
  const float mad = *quorb_stats::upper_median_in_place(deviations);
  Distribution d;
  d.min = values.front();
  d.max = values.back();
  d.median = median;
  d.mad = mad;
  d.count = n;
  // The samples are moved in last, after min and max have been read from them.
  d.samples = std::move(values);
  return d;
}

std::expected<ResolvedCurve, StretchError> percentile_asinh_curve(const model::PercentileAsinh& m,
                                                                  const Distribution& set) {
  QUORB_TRY(internal::check_percentile_asinh(m));
  const std::size_t n = set.samples.size();
  // The index is floor(p * n) clamped to n - 1: p = 1 with n = 1000 gives 1000, clamped to 999.
  const auto index = [n](double p) {
    return std::min(
        quorb_base::saturating_cast<std::size_t>(std::floor(p * static_cast<double>(n))), n - 1);
  };
  const float black = set.samples[index(m.black_percentile)];
  // White is kept at least 2^-23 above black, so a flat set of 0.25 still gets white 0.25 + 2^-23.
  const float white = std::max(set.samples[index(m.white_percentile)], black + 0x1p-23f);
  return ResolvedCurve{curve::Asinh{black, white, internal::to_f32(m.strength)}};
}

std::expected<ResolvedCurve, StretchError> auto_mtf_curve(const model::AutoMtf& m,
                                                          const Distribution& set) {
  QUORB_TRY(internal::check_auto_mtf(m));
  const float sigma = static_cast<float>(set.mad) * 1.4826f;
  // A sigma of at most 2^-23 counts as flat and gets the identity curve.
  if (sigma <= 0x1p-23f) return ResolvedCurve{curve::Identity{}};
  const float median = static_cast<float>(set.median);
  const float clip = internal::to_f32(m.shadows_clip);
  const double t = m.target_median;
  float shadows;
  float highlights;
  float x;
  // Only a median strictly above 0.5 takes the bright branch. There highlights move off the median
  // by -clip * sigma; median 0.6 with clip 0 gives highlights 0.6 and x = 1.
  if (median > 0.5f) {
    shadows = 0.0f;
    highlights = median - clip * sigma;
    x = (median - highlights) + 1.0f;
  } else {
    // Shadows sit clip * sigma from the median, floored at 0; x is the median's distance above
    // them.
    shadows = std::max(0.0f, median + clip * sigma);
    highlights = 1.0f;
    x = median - shadows;
  }
  double midtone;
  // x outside (0, 1) pins the midtone to 0 or 1, which also avoids the formula's edges.
  if (x <= 0.0f) {
    midtone = 0.0;
  } else if (x >= 1.0f) {
    midtone = 1.0;
  } else {
    const double xd = x;
    // This midtone sends x to t. For x = 0.5 and t = 0.2: (-0.8 * 0.5) / (-0.6 * 0.5 - 0.2) = 0.8.
    midtone = (t - 1.0) * xd / ((2.0 * t - 1.0) * xd - t);
  }
  return ResolvedCurve{curve::Mtf{shadows, highlights, midtone}};
}

}  // namespace quorb_stretch
