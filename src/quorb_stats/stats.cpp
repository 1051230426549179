// Robust statistics under the IEEE total order.
#include "quorb_stats/stats.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "quorb_base/total_order.hpp"
#include "quorb_stats/select.hpp"

namespace quorb_stats {

std::optional<float> median_in_place(std::span<float> values) noexcept {
  const std::size_t n = values.size();
  if (n == 0) return std::nullopt;
  // For n = 4, k = 2 selects the upper middle value; the lower middle is the largest of the first
  // k.
  const std::size_t k = n / 2;
  select_nth(values, k);
  if (n % 2 == 1) return values[k];
  // After select_nth nothing before k ranks above v[k], so the largest of v[0 .. k) is rank k - 1.
  const float lower = *std::max_element(values.begin(), values.begin() + static_cast<long>(k),
                                        quorb_base::TotalLess{});
  return (lower + values[k]) * 0.5f;
}

std::optional<double> median_f64(std::span<const double> values) {
  const std::size_t n = values.size();
  if (n == 0) return std::nullopt;
  if (n == 1) return values[0];
  std::vector<double> copy(values.begin(), values.end());
  const auto middle = copy.begin() + static_cast<std::ptrdiff_t>(n / 2);
  // The copy is reordered in place so that `middle` holds rank n / 2 under the total order.
  std::nth_element(copy.begin(), middle, copy.end(), quorb_base::TotalLess{});
  if (n % 2 == 1) return *middle;
  // Rank n / 2 - 1 is the largest of the elements before `middle`.
  const double lower = *std::max_element(copy.begin(), middle, quorb_base::TotalLess{});
  return (lower + *middle) * 0.5;
}

std::optional<float> upper_median_in_place(std::span<float> values) noexcept {
  if (values.empty()) return std::nullopt;
  const std::size_t k = values.size() / 2;
  select_nth(values, k);
  return values[k];
}

// Reorders the caller's buffer directly, with no copy.
std::optional<double> upper_median_f64_in_place(std::span<double> values) noexcept {
  if (values.empty()) return std::nullopt;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end(), quorb_base::TotalLess{});
  return *middle;
}

std::optional<double> robust_sigma_f64(std::span<const double> values, double centre) {
  if (values.empty()) return std::nullopt;
  std::vector<double> dev(values.size());
  // The deviations are formed in double precision on a separate vector, so `values` is unchanged.
  for (std::size_t i = 0; i < values.size(); ++i) dev[i] = std::fabs(values[i] - centre);
  // `dev` has as many entries as `values`, which is non-empty here, so median_f64 returns a value.
  return *median_f64(dev) * 1.4826;
}

std::optional<float> robust_sigma_in_place(std::span<float> values, float centre) noexcept {
  if (values.empty()) return std::nullopt;
  // The caller's values are replaced by their absolute deviations before the median is selected.
  for (float& v : values) v = std::fabs(v - centre);
  return *median_in_place(values) * 1.4826f;
}

}  // namespace quorb_stats
