// Online accumulation with delta-sigma rejection, in 32-bit floats on the process-wide pool.
#include "quorb_stacking/stack/accumulator.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "quorb_base/pool.hpp"

namespace quorb_stacking::stack {
namespace {

// Unweighted passes hand out whole chunks of this many positions; mean_snapshot uses it as its
// grain.
constexpr std::size_t kChunk = 16384;
constexpr std::uint32_t kCountMax = std::numeric_limits<std::uint32_t>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::uint32_t saturating_increment(std::uint32_t n) noexcept {
  // Stays at the maximum instead of wrapping to 0.
  return n == kCountMax ? n : n + 1;
}

enum class Decision : std::uint8_t { skip, accept, reject };

// The test of one sample x against coverage n, mean m and second moment M; w is the sample's
// weight in a weighted stack.
inline Decision decide(float x, std::uint32_t n, float m, float second, float w, bool weighted,
                       const RejectionMode& mode) noexcept {
  // A non-finite sample is skipped. It counts as neither accepted nor rejected and leaves every
  // plane untouched.
  if (!std::isfinite(x)) return Decision::skip;
  // Testing starts only from two samples and the warm-up count. With warm-up 5 and coverage 4, any
  // finite value is accepted.
  if (mode.kind == RejectionMode::Kind::delta_sigma && n >= 2 &&
      n >= mode.delta_sigma.warmup_samples) {
    const DeltaSigmaOptions& o = mode.delta_sigma;
    float n1 = static_cast<float>(n - 1);
    // The spread is the sample standard deviation sqrt(M/(n−1)); a weighted stack also divides by
    // the sample's weight, so a heavier sample gets a narrower band. Example: M 8, n 3, w 4 gives
    // sqrt(8/2/4) = 1.
    float s = weighted ? std::sqrt(second / n1 / w) : std::sqrt(second / n1);
    // A negative second moment from rounding gives a NaN root, which falls back to the floor;
    // otherwise the spread is never below the floor.
    float spread = std::isnan(s) ? o.minimum_sigma : std::max(s, o.minimum_sigma);
    float d = x - m;
    // Strict comparisons: with mean 100, spread 2 and low 3, 94 (d = −6) is accepted and 93.5
    // rejected.
    if (d < -o.low_sigma * spread || d > o.high_sigma * spread) return Decision::reject;
  }
  return Decision::accept;
}

// The planes one pass reads and, when kUpdate, writes.
struct Planes {
  float* mean;
  float* second;
  std::uint32_t* coverage;
  std::uint32_t* rejection;
  // Its null-ness is what pass uses to choose weighted arithmetic and weighted splitting.
  float* weight_sums;  // null when unweighted
};

// One pass over the samples. A counting pass with `enough` > 0 stops starting new ranges once
// that many samples are accepted (its counts are then only known to have reached it).
template <bool kUpdate>
SampleCounts pass(const Planes& p, std::span<const float> samples, const RejectionMode& mode,
                  std::span<const float> weights, std::size_t enough) {
  const bool weighted = p.weight_sums != nullptr;
  const std::size_t n = samples.size();
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> rejected{0};
  auto body = [&](std::size_t lo, std::size_t hi) {
    // Only a counting pass with enough > 0 stops. A range that starts after the total is reached
    // returns uncounted, so the counts are then lower bounds. Ranges already running finish and
    // count in full.
    if (!kUpdate && enough > 0 && accepted.load(std::memory_order_relaxed) >= enough) return;
    std::size_t acc = 0;
    std::size_t rej = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      float x = samples[i];
      // Weights cycle by position: with three interleaved channels and three weights, each channel
      // gets its own weight. effective_weights keeps the span non-empty whenever weighted.
      float w = weighted ? weights[i % weights.size()] : 1.0f;
      // Each position belongs to exactly one range, so its planes are read and written by one
      // thread only.
      Decision d = decide(x, p.coverage[i], p.mean[i], p.second[i], w, weighted, mode);
      if (d == Decision::skip) continue;
      if (d == Decision::reject) {
        ++rej;
        if constexpr (kUpdate) p.rejection[i] = saturating_increment(p.rejection[i]);
        continue;
      }
      ++acc;
      if constexpr (kUpdate) {
        float m = p.mean[i];
        float delta = x - m;
        if (weighted) {
          // Weighted update: the mean moves by delta·w/sum. Example: mean 0 with weight sum 1,
          // then x = 10 with w = 4, gives sum 5, t 40 and mean 8.
          float sum = p.weight_sums[i] + w;
          float t = delta * w;
          float m1 = m + t / sum;
          p.second[i] = p.second[i] + (x - m1) * t;
          p.mean[i] = m1;
          p.weight_sums[i] = sum;
          // Coverage still counts samples, not weight.
          p.coverage[i] = saturating_increment(p.coverage[i]);
        } else {
          // Unweighted running-mean update; once coverage saturates, the mean keeps dividing by
          // the maximum count.
          std::uint32_t n1 = saturating_increment(p.coverage[i]);
          float m1 = m + delta / static_cast<float>(n1);
          p.second[i] = p.second[i] + (x - m1) * delta;
          p.mean[i] = m1;
          p.coverage[i] = n1;
        }
      }
    }
    // Each range adds its totals once, keeping atomic traffic to one add per counter per range.
    accepted.fetch_add(acc, std::memory_order_relaxed);
    rejected.fetch_add(rej, std::memory_order_relaxed);
  };
  // Weighted passes split positions with grain 1, and the body indexes globally, so i %
  // weights.size() picks the right weight whatever ranges the pool makes. Unweighted passes split
  // chunk indices instead.
  if (weighted) {
    // Adaptive splitting; every position knows its global index (its weight depends on it).
    quorb_base::pool::parallel_for(0, n, 1, body);
  } else {
    // Ceiling division: 100000 positions give 7 chunks, the last holding 100000 − 6·16384 = 1696.
    std::size_t chunks = (n + kChunk - 1) / kChunk;
    quorb_base::pool::parallel_for(0, chunks, 1, [&](std::size_t c0, std::size_t c1) {
      for (std::size_t c = c0; c < c1; ++c) body(c * kChunk, std::min(n, (c + 1) * kChunk));
    });
  }
  return {accepted.load(), rejected.load()};
}

// Unweighted passes get an empty span, which is never read because w is 1. Weighted passes with
// absent or empty weights get the single static 1.0, so the modulo divides by 1.
std::span<const float> effective_weights(bool weighted,
                                         std::optional<std::span<const float>> weights) {
  static const float one = 1.0f;
  if (!weighted) return {};
  if (!weights || weights->empty()) return {&one, 1};
  return *weights;
}

}  // namespace

Accumulator::Accumulator(std::size_t positions, bool weighted)
    : mean(positions, quorb_base::Fill::kZero),
      second_moment(positions, quorb_base::Fill::kZero),
      coverage(positions, quorb_base::Fill::kZero),
      rejection(positions, quorb_base::Fill::kZero) {
  // weighted() reports exactly whether this plane exists.
  if (weighted) weight_sums.emplace(positions, quorb_base::Fill::kZero);
}

template <bool kUpdate>
SampleCounts Accumulator::run(std::span<const float> samples, const RejectionMode& mode,
                              std::optional<std::span<const float>> weights, std::size_t enough) {
  // Extra samples are dropped; if samples are shorter, later positions are left unchanged.
  samples = samples.first(std::min(samples.size(), size()));
  Planes p{mean.data(), second_moment.data(), coverage.data(), rejection.data(),
           weight_sums ? weight_sums->data() : nullptr};
  return pass<kUpdate>(p, samples, mode, effective_weights(weighted(), weights), enough);
}

SampleCounts Accumulator::integrate(std::span<const float> samples, const RejectionMode& mode,
                                    std::optional<std::span<const float>> weights) {
  return run<true>(samples, mode, weights, 0);
}

SampleCounts Accumulator::classify(std::span<const float> samples, const RejectionMode& mode,
                                   std::optional<std::span<const float>> weights) const {
  // The counting pass only reads the planes.
  return const_cast<Accumulator*>(this)->run<false>(samples, mode, weights, 0);
}

bool Accumulator::accepts_at_least(std::span<const float> samples, const RejectionMode& mode,
                                   std::optional<std::span<const float>> weights,
                                   std::size_t needed) const {
  // Answers without a pass when nothing is needed.
  if (needed == 0) return true;
  return const_cast<Accumulator*>(this)->run<false>(samples, mode, weights, needed).accepted >=
         needed;
}

quorb_base::LargeBuffer<float> Accumulator::mean_snapshot() const {
  quorb_base::LargeBuffer<float> out(size(), quorb_base::Fill::kUninitialised);
  float* dst = out.data();
  const float* src = mean.data();
  const std::uint32_t* cov = coverage.data();
  quorb_base::pool::parallel_for(0, size(), kChunk, [&](std::size_t lo, std::size_t hi) {
    // Coverage counts only accepted samples, so a position with none accepted reads NaN.
    for (std::size_t i = lo; i < hi; ++i) dst[i] = cov[i] == 0 ? kNaN : src[i];
  });
  return out;
}

}  // namespace quorb_stacking::stack
