// Robust statistics: medians and 1.4826 x median absolute deviation.
#pragma once

#include <optional>
#include <span>

namespace quorb_stats {

/// Median by in-place selection; the buffer is left partitioned. None for an empty list.
/// An even count averages the two middle values in single precision.
[[nodiscard]] std::optional<float> median_in_place(std::span<float> values) noexcept;
/// Median of a private sorted copy; the input is untouched. None for an empty list.
[[nodiscard]] std::optional<double> median_f64(std::span<const double> values);
/// 1.4826 x median of |v - centre|, on a private copy. None for an empty list.
[[nodiscard]] std::optional<double> robust_sigma_f64(std::span<const double> values, double centre);
/// Overwrites each value by |v - centre| and returns 1.4826 x their median (single precision).
[[nodiscard]] std::optional<float> robust_sigma_in_place(std::span<float> values,
                                                         float centre) noexcept;

}  // namespace quorb_stats
