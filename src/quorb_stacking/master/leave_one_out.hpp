// The per-sample kernels of the two-pass leave-one-out combine of bias and dark masters, and
// the non-finite search of input preparation. All run on the pool in chunks of 16384 samples.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <utility>

#include "quorb_stacking/error.hpp"

namespace quorb_stacking::master {

/// One Welford step per position in 32-bit floats: d = x − mean, mean += d / n,
/// m2 += (x − mean′) · d. `n` is the 1-based index of this input in the pass.
void accumulate_frame(std::span<float> mean, std::span<float> m2, std::span<const float> samples,
                      float n);

/// Tests each sample against the mean and deviation of the other n − 1 inputs (taken out of the
/// first-pass accumulators, in 64-bit floats; no test below 3 inputs) and averages the ones that
/// pass into `combined`, counting them in `count`. Returns (accepted, rejected) of this input,
/// or Error::Calibration "too many calibration frames" when a count would pass 2^32 − 1.
[[nodiscard]] std::expected<std::pair<std::uint64_t, std::uint64_t>, Error> integrate_frame(
    std::span<float> combined, std::span<std::uint32_t> count, std::span<const float> samples,
    std::span<const float> mean, std::span<const float> m2, std::uint64_t n, float sigma_low,
    float sigma_high);

/// Gives every position with count 0 the first-pass mean; returns how many there were.
std::uint64_t fall_back_to_mean(std::span<float> combined, std::span<const std::uint32_t> count,
                                std::span<const float> mean);

/// True when any sample is a NaN or an infinity.
[[nodiscard]] bool has_non_finite(std::span<const float> samples);

}  // namespace quorb_stacking::master
