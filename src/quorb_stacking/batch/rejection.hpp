// Everything the leave-one-out test needs that depends only on the frame count and the options
// (Student-t thresholds, prediction factors, expected squared maxima, truncation correction),
// and the per-sample first estimate with its trimming of the two extremes.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "quorb_stacking/batch/options.hpp"

namespace quorb_stacking::batch {

/// Built once per run, read-only afterwards. Every table has frames + 1 entries, indexed by a
/// sample count.
struct Rejection {
  /// (low, high) in spreads, at coverage n = peers + 1; infinite for n <= 2.
  std::vector<std::pair<double, double>> thresholds;
  /// 1 + 1/n (entry 0 infinite).
  std::vector<double> prediction_factors;
  /// Mean square of the largest of n standard normal values, n >= 10; 0 below.
  std::vector<double> expected_max_squares;
  /// 1 / variance of a standard normal truncated to [-sigma_low, sigma_high], within [1, 20].
  double truncation_correction = 1.0;
  float minimum_sigma = 0.0f;

  /// For validated options (frames >= 1, finite positive sigmas).
  [[nodiscard]] static Rejection create(std::uint64_t frames, const BatchStackOptions& options);
};

/// The quantile of Student's t distribution with nu degrees of freedom at p in [0, 1], from the
/// inverse regularized incomplete beta function.
[[nodiscard]] double student_t_quantile(double nu, double p);

/// Standard normal distribution function 0.5 erfc(-x / sqrt 2).
[[nodiscard]] double normal_cdf(double x);

/// Per-sample first-pass record (32 bytes). After finish() `high_weight` holds the
/// leave-one-out factor and `low_weight` the trimmed factor.
struct FirstEstimate {
  float mean = 0.0f;
  float m2 = 0.0f;
  float weight = 0.0f;
  std::uint32_t count = 0;
  float high = -std::numeric_limits<float>::infinity();
  float low = std::numeric_limits<float>::infinity();
  float high_weight = 0.0f;
  float low_weight = 0.0f;

  [[nodiscard]] float leave_one_out_factor() const noexcept { return high_weight; }
  [[nodiscard]] float trimmed_factor() const noexcept { return low_weight; }

  /// Trims the largest and the smallest sample (n >= 10) and sets the two variance factors;
  /// `table` is the run's expected_max_squares.
  void finish(std::span<const double> table);
};
static_assert(sizeof(FirstEstimate) == 32);

/// Per-sample moments of the samples pass 2 accepted (16 bytes).
struct Moments {
  float mean = 0.0f;
  float m2 = 0.0f;
  float weight = 0.0f;
  std::uint32_t count = 0;
};
static_assert(sizeof(Moments) == 16);

}  // namespace quorb_stacking::batch
