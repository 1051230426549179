// The three per-chunk passes of the leave-one-out reintegration for one frame: first estimate,
// refinement against the first estimate of the peers, and integration against the refined
// moments of the peers. Statistics are stored in single precision, every update is computed in
// double precision. Bit and fate positions count from the chunk's first sample.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "quorb_stacking/batch/options.hpp"
#include "quorb_stacking/batch/rejection.hpp"

namespace quorb_stacking::batch {

namespace rules {

/// Peers of a sample: mean, second moment, weight sum (single precision) and count.
struct Peers {
  float mean;
  float m2;
  float weight;
  std::uint32_t count;
};

/// Adds x with weight w (double arithmetic, stored rounded).
template <typename Record>
inline void add(Record& r, double x, double w) {
  const double mean = r.mean;
  const double d = (x - mean) * w;
  const double total = static_cast<double>(r.weight) + w;
  const double next = mean + d / total;
  r.m2 = static_cast<float>(static_cast<double>(r.m2) + (x - next) * d);
  r.mean = static_cast<float>(next);
  r.weight = static_cast<float>(total);
  r.count += 1;
}

/// Takes x with weight w out of the record (the caller checked count >= 2 and weight - w > 0).
template <typename Record>
inline Peers leave_out(const Record& r, double x, double w) {
  const double mean = r.mean;
  const double rest = static_cast<double>(r.weight) - w;
  const double mean1 = mean + (mean - x) * w / rest;
  const double m2 = std::max(0.0, static_cast<double>(r.m2) - (x - mean1) * (x - mean) * w);
  return Peers{static_cast<float>(mean1), static_cast<float>(m2), static_cast<float>(rest),
               r.count - 1};
}

/// The peer test: true when x is rejected. `v` is the variance numerator.
inline bool rejects(double x, const Peers& p, float v, double w, double r,
                    const Rejection& rejection) {
  const std::uint32_t m = p.count;
  const double weight = p.weight;
  if (m < 2 || !(weight > 0.0)) return false;
  double k = 1.0;
  if (!(w == 1.0 && weight == static_cast<double>(m))) {
    k = std::sqrt((1.0 / weight + r) / rejection.prediction_factors[m]);
  }
  const double sigma = std::sqrt(static_cast<double>(v) / static_cast<double>(m - 1)) * k;
  const double mean = p.mean;
  double s = std::fmax(sigma, static_cast<double>(rejection.minimum_sigma));
  s = std::fmax(s, std::fabs(mean) * 0x1p-20);
  const double d = x - mean;
  const auto [low, high] = rejection.thresholds[m + 1];
  return -low * s > d || d > high * s;
}

/// Pass 1 rule for one finite sample.
inline void estimate(FirstEstimate& e, float x, double w) {
  if (x > e.high) {
    e.high = x;
    e.high_weight = static_cast<float>(w);
  }
  if (x < e.low) {
    e.low = x;
    e.low_weight = static_cast<float>(w);
  }
  add(e, x, w);
}

/// Pass 2 rule for one finite sample: true when it joins the moments.
inline bool refine(Moments& mo, const FirstEstimate& e, float x, double w, double r,
                   const Rejection& rejection) {
  Peers p;
  float factor;
  if (x == e.high || x == e.low) {
    p = Peers{e.mean, e.m2, e.weight, e.count};
    factor = e.trimmed_factor();
  } else {
    if (e.count < 2 || !(static_cast<double>(e.weight) - w > 0.0)) {
      add(mo, x, w);
      return true;
    }
    p = leave_out(e, x, w);
    factor = e.leave_one_out_factor();
  }
  const float v = p.m2 * factor;
  if (rejects(x, p, v, w, r, rejection)) return false;
  add(mo, x, w);
  return true;
}

/// Pass 3 test for one finite sample: true when integrated.
inline bool accepts_final(const Moments& mo, float x, bool included, double w, double r,
                          const Rejection& rejection) {
  Peers p{mo.mean, mo.m2, mo.weight, mo.count};
  if (included) {
    if (mo.count < 2 || !(static_cast<double>(mo.weight) - w > 0.0)) return true;
    p = leave_out(mo, x, w);
  }
  const float v = static_cast<float>(static_cast<double>(p.m2) * rejection.truncation_correction);
  return !rejects(x, p, v, w, r, rejection);
}

/// Pass 3 output update of sample j of the chunk.
template <bool kWeighted>
inline void integrate(OutputChunk& out, std::size_t j, float x, double w) {
  out.coverage[j] += 1;
  const double value = out.value[j];
  if constexpr (kWeighted) {
    const double d = (x - value) * w;
    const double total = static_cast<double>(out.weight_sum[j]) + w;
    const double next = value + d / total;
    out.m2[j] = static_cast<float>(static_cast<double>(out.m2[j]) + (x - next) * d);
    out.value[j] = static_cast<float>(next);
    out.weight_sum[j] = static_cast<float>(total);
  } else {
    const double next = value + (x - value) / static_cast<double>(out.coverage[j]);
    out.m2[j] = static_cast<float>(static_cast<double>(out.m2[j]) + (x - next) * (x - value));
    out.value[j] = static_cast<float>(next);
  }
}

/// Pass 3 for sample j: 0 not finite, 1 rejected, 2 integrated.
template <bool kWeighted>
inline unsigned final_code(OutputChunk& out, const Moments& mo, std::size_t j, float x,
                           bool included, double w, double r, const Rejection& rejection) {
  if (!std::isfinite(x)) return 0;
  if (!accepts_final(mo, x, included, w, r, rejection)) {
    out.rejected[j] += 1;
    return 1;
  }
  integrate<kWeighted>(out, j, x, w);
  return 2;
}

}  // namespace rules

/// Pass 1 over one chunk.
template <std::size_t C>
void estimate_chunk(std::span<FirstEstimate> estimates, std::span<const float> samples,
                    const WeightEntry<C>& weights) {
  const std::size_t n = std::min(estimates.size(), samples.size()) / C * C;
  for (std::size_t s = 0; s < n; ++s) {
    const float x = samples[s];
    if (std::isfinite(x)) rules::estimate(estimates[s], x, weights.weights[s % C]);
  }
}

/// Finishes every first estimate of a chunk.
inline void finish_chunk(std::span<FirstEstimate> estimates, const Rejection& rejection) {
  for (FirstEstimate& e : estimates) e.finish(rejection.expected_max_squares);
}

/// Pass 2 over one chunk; sets the inclusion bit of every sample added to the moments.
template <std::size_t C>
void refine_chunk(std::span<Moments> moments, std::span<const FirstEstimate> estimates,
                  std::span<const float> samples, const WeightEntry<C>& weights,
                  const Rejection& rejection, std::span<std::uint64_t> inclusion) {
  std::size_t n = std::min({moments.size(), estimates.size(), samples.size()}) / C * C;
  n = std::min(n, inclusion.size() * 64);
  for (std::size_t s = 0; s < n; ++s) {
    const float x = samples[s];
    if (!std::isfinite(x)) continue;
    const std::size_t k = s % C;
    if (rules::refine(moments[s], estimates[s], x, weights.weights[k], weights.inverses[k],
                      rejection)) {
      inclusion[s / 64] |= std::uint64_t{1} << (s % 64);
    }
  }
}

/// Pass 3 over one chunk; `fates` empty when the run keeps none. Returns (considered,
/// integrated).
template <std::size_t C, bool kWeighted>
FrameTally integrate_chunk(OutputChunk out, std::span<const Moments> moments,
                           std::span<const float> samples, std::span<const std::uint64_t> inclusion,
                           std::span<std::uint64_t> fates, const WeightEntry<C>& weights,
                           const Rejection& rejection) {
  std::size_t n = std::min({out.value.size(), moments.size(), samples.size()}) / C * C;
  n = std::min(n, inclusion.size() * 64);
  if (!fates.empty()) n = std::min(n, fates.size() * 32);
  FrameTally tally;
  for (std::size_t s = 0; s < n; ++s) {
    const float x = samples[s];
    const std::size_t k = s % C;
    const bool included = ((inclusion[s / 64] >> (s % 64)) & 1u) != 0;
    const unsigned code = rules::final_code<kWeighted>(
        out, moments[s], s, x, included, weights.weights[k], weights.inverses[k], rejection);
    if (code == 0) continue;
    tally.considered += 1;
    if (code == 2) tally.integrated += 1;
    if (!fates.empty()) fates[s / 32] |= std::uint64_t{code} << (2 * (s % 32));
  }
  return tally;
}

}  // namespace quorb_stacking::batch
