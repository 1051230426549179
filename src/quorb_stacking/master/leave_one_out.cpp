// Leave-one-out combine kernels: chunks of positions on the pool, each chunk its own.
#include "quorb_stacking/master/leave_one_out.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "quorb_base/pool.hpp"

namespace quorb_stacking::master {
namespace {

// Each chunk of 16384 positions is one unit of work and owns one slot of any per-chunk tally, so
// chunks never share counters; 50000 positions make 4 chunks, the last one 848 long.
constexpr std::size_t kChunk = 16384;

// Ceiling division. An empty range gives 0 chunks, so for_chunks then calls body not at all.
std::size_t chunk_count(std::size_t n) {
  return (n + kChunk - 1) / kChunk;
}

// Runs body(chunk index, lo, hi) for every chunk of [0, n).
template <typename Body>
void for_chunks(std::size_t n, Body&& body) {
  quorb_base::pool::parallel_for(0, chunk_count(n), 1, [&](std::size_t c0, std::size_t c1) {
    // Chunk c covers [c·kChunk, (c+1)·kChunk) clipped to n, so different chunks write disjoint
    // positions of the shared spans.
    for (std::size_t c = c0; c < c1; ++c) body(c, c * kChunk, std::min(n, (c + 1) * kChunk));
  });
}

}  // namespace

void accumulate_frame(std::span<float> mean, std::span<float> m2, std::span<const float> samples,
                      float n) {
  // The shortest span bounds the work; positions past it are left untouched.
  const std::size_t len = std::min({mean.size(), m2.size(), samples.size()});
  for_chunks(len, [&](std::size_t, std::size_t lo, std::size_t hi) {
    // __restrict promises the three buffers do not overlap, so callers must pass distinct mean, m2
    // and samples storage.
    float* __restrict mp = mean.data();
    float* __restrict qp = m2.data();
    const float* __restrict xp = samples.data();
    for (std::size_t i = lo; i < hi; ++i) {
      const float x = xp[i];
      const float d = x - mp[i];
      const float m = mp[i] + d / n;
      mp[i] = m;
      // Uses the updated mean for the second factor. Example: mean 4 and m2 0 after x=4; then x=2
      // with n=2 gives d=−2, m=3, m2=(2−3)(−2)=2, the sample variance of 4 and 2.
      qp[i] = qp[i] + (x - m) * d;
    }
  });
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, Error> integrate_frame(
    std::span<float> combined, std::span<std::uint32_t> count, std::span<const float> samples,
    std::span<const float> mean, std::span<const float> m2, std::uint64_t n, float sigma_low,
    float sigma_high) {
  const std::size_t len =
      std::min({combined.size(), count.size(), samples.size(), mean.size(), m2.size()});
  struct Tally {
    std::uint64_t accepted = 0;
    std::uint64_t rejected = 0;
  };
  std::vector<Tally> tallies(chunk_count(len));
  std::atomic<bool> overflow{false};
  // The leave-one-out deviation divides by n−2, so with fewer than three inputs every sample is
  // accepted.
  const bool test = n >= 3;
  const double nd = static_cast<double>(n);
  const double low = sigma_low;
  const double high = sigma_high;
  constexpr double kExact = 2.220446049250313e-16;
  constexpr double kFloatBand = 1.1920928955078125e-07 * 8.0;
  for_chunks(len, [&](std::size_t c, std::size_t lo, std::size_t hi) {
    Tally t;
    for (std::size_t i = lo; i < hi; ++i) {
      // Once any chunk hits the count limit, the others stop early; their tallies are never read
      // because an error is returned.
      if (overflow.load(std::memory_order_relaxed)) return;
      const float x = samples[i];
      bool reject = false;
      if (test) {
        const double xd = x;
        const double m = mean[i];
        const double q = m2[i];
        // Removes x from the first-pass mean. For 10, 10, 100 with n=3: m=40,
        // m_other=(120−100)/2=10, d=90.
        const double m_other = (m * nd - xd) / (nd - 1.0);
        const double d = xd - m_other;
        // Reverses the Welford step. The negated test also turns NaN, and not only negative
        // rounding residue, into 0.
        double q_other = q - (xd - m) * d;
        if (!(q_other >= 0.0)) q_other = 0.0;
        const double s = std::sqrt(q_other / (nd - 2.0));
        // With 10, 10, 100, m2=5400 and q_other=5400−60·90=0. So s is 0 and the exact-agreement
        // branch rejects 100, since 90 exceeds 10 times the float band.
        if (s <= kExact) {
          reject = std::fabs(d) > std::max(std::fabs(m_other), 1.0) * kFloatBand;
        } else {
          reject = d < -low * s || d > high * s;
        }
      }
      if (reject) {
        ++t.rejected;
        continue;
      }
      // Checked before the increment, so a count never wraps past 2^32−1.
      if (count[i] == std::numeric_limits<std::uint32_t>::max()) {
        overflow.store(true, std::memory_order_relaxed);
        return;
      }
      count[i] += 1;
      // Running mean of the accepted values only; a rejected sample touches neither combined nor
      // count.
      combined[i] = combined[i] + (x - combined[i]) / static_cast<float>(count[i]);
      ++t.accepted;
    }
    tallies[c] = t;
  });
  if (overflow.load())
    return std::unexpected(
        Error::with_message(Error::Kind::kCalibration, "too many calibration frames"));
  std::pair<std::uint64_t, std::uint64_t> total{0, 0};
  for (const Tally& t : tallies) {
    total.first += t.accepted;
    total.second += t.rejected;
  }
  return total;
}

std::uint64_t fall_back_to_mean(std::span<float> combined, std::span<const std::uint32_t> count,
                                std::span<const float> mean) {
  const std::size_t len = std::min({combined.size(), count.size(), mean.size()});
  std::vector<std::uint64_t> filled(chunk_count(len), 0);
  for_chunks(len, [&](std::size_t c, std::size_t lo, std::size_t hi) {
    std::uint64_t k = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      // Count 0 means every input was rejected here; for 0, 1000, 0, 1000 the first-pass mean 500
      // is used.
      if (count[i] == 0) {
        combined[i] = mean[i];
        ++k;
      }
    }
    filled[c] = k;
  });
  std::uint64_t total = 0;
  for (std::uint64_t k : filled) total += k;
  return total;
}

bool has_non_finite(std::span<const float> samples) {
  std::atomic<bool> found{false};
  for_chunks(samples.size(), [&](std::size_t, std::size_t lo, std::size_t hi) {
    if (found.load(std::memory_order_relaxed)) return;
    for (std::size_t i = lo; i < hi; ++i) {
      if (!std::isfinite(samples[i])) {
        found.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  return found.load();
}

}  // namespace quorb_stacking::master
