// Robust statistics: medians and 1.4826 x median absolute deviation.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace quorb_stats {

/// Median by in-place selection; the buffer is left partitioned. None for an empty list.
/// An even count averages the two middle values in single precision.
[[nodiscard]] std::optional<float> median_in_place(std::span<float> values) noexcept;
/// Median by selection on a private copy; the input is untouched. None for an empty list. An
/// even count averages the two middle values.
[[nodiscard]] std::optional<double> median_f64(std::span<const double> values);
/// Upper median by in-place selection: what an ascending total-order sort puts at index n / 2
/// (of an even count, the larger middle value). The buffer is left partitioned. None when empty.
[[nodiscard]] std::optional<float> upper_median_in_place(std::span<float> values) noexcept;
/// The double-precision `upper_median_in_place`.
[[nodiscard]] std::optional<double> upper_median_f64_in_place(std::span<double> values) noexcept;
/// Median of a list already in ascending order: the middle value, or the mean of the two middle
/// values in single precision. Requires a non-empty list.
[[nodiscard]] inline float median_of_sorted(std::span<const float> sorted) noexcept {
  const std::size_t n = sorted.size();
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5f;
}
/// 1.4826 x median of |v - centre|, on a private copy. None for an empty list.
[[nodiscard]] std::optional<double> robust_sigma_f64(std::span<const double> values, double centre);
/// Overwrites each value by |v - centre| and returns 1.4826 x their median (single precision).
[[nodiscard]] std::optional<float> robust_sigma_in_place(std::span<float> values,
                                                         float centre) noexcept;

}  // namespace quorb_stats
