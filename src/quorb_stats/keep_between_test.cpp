// Every level of the counting pass gives the portable version's counts and keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "quorb_base/total_order.hpp"
#include "quorb_stats/internal/keep_between.hpp"

namespace quorb_stats::internal {
namespace {

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

// The fixed seed makes the data repeatable; the value at each i with i % 9 == 4 is a special,
// taken in turn from the list.
std::vector<float> mixed_values(std::size_t n) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g(100.0f, 5.0f);
  // NaNs with their own payloads: a difference of two NaNs keeps the first operand's.
  const float specials[] = {kNan,
                            -kNan,
                            kInf,
                            -kInf,
                            0.0f,
                            -0.0f,
                            1e-45f,
                            -3e38f,
                            std::bit_cast<float>(0x7fc01234u),
                            std::bit_cast<float>(0xffa00001u)};
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Normal values around 100, rounded to quarter steps, give many ties and land exactly on
    // bracket ends such as 98.0 and 102.0.
    v[i] = i % 9 == 4 ? specials[(i / 9) % std::size(specials)] : std::round(g(rng) * 4) / 4;
  }
  return v;
}

TEST(KeepBetweenKernel, EveryLevelMatchesPortable) {
  const std::vector<float> values = mixed_values(1100);
  std::vector<std::int32_t> keys(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Stored keys are value keys mixed with an index-dependent pattern, so they spread over the
    // whole int32 range rather than only float keys.
    keys[i] = quorb_base::total_order_key(values[i]) ^ static_cast<std::int32_t>(i * 2654435761u);
  }
  // The centres include -0, NaNs and infinity, so the differences produce NaNs with various
  // payloads, infinities and signed zeros.
  const KeySource sources[] = {
      {KeyKind::kValue, values.data(), 0.0f, nullptr},
      {KeyKind::kDeviation, values.data(), 100.0f, nullptr},
      {KeyKind::kDeviation, values.data(), -0.0f, nullptr},
      {KeyKind::kDeviation, values.data(), kNan, nullptr},
      {KeyKind::kDeviation, values.data(), std::bit_cast<float>(0x7fc00777u), nullptr},
      {KeyKind::kDeviation, values.data(), kInf, nullptr},
      {KeyKind::kStored, nullptr, 0.0f, keys.data()},
  };
  const auto key = [](float v) { return quorb_base::total_order_key(v); };
  // Brackets cover a span around the data, single points, the whole range, everything up to -inf's
  // key (negative NaNs), everything from +inf's key (positive NaNs), and an integer span crossing
  // zero.
  const std::pair<std::int32_t, std::int32_t> brackets[] = {
      {key(98.0f), key(102.0f)},  {key(0.0f), key(3.0f)}, {key(-0.0f), key(0.0f)},
      {key(100.0f), key(100.0f)}, {kMin, kMax},           {kMin, key(-kInf)},
      {key(kInf), kMax},          {kMin + 1, kMax - 1},   {-5, 1 << 30},
  };
  // Each level that the table's `supported()` lists is compared with the portable version.
  for (const auto& version : keep_between_levels().supported()) {
    for (const KeySource& source : sources) {
      for (const auto& [lo, hi] : brackets) {
        // Lengths around every vector step.
        for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 1100u}) {
          // Both buffers start with the same filler so that neither version's output is compared
          // against uninitialised memory.
          std::vector<std::int32_t> want(size + 1, 7), got(size + 1, 7);
          const KeepResult w = keep_between_portable(source, size, lo, hi, want.data());
          const KeepResult g = version.fn(source, size, lo, hi, got.data());
          ASSERT_EQ(g, w) << quorb_base::simd_level_name(version.level) << " " << size << " [" << lo
                          << ", " << hi << "]";
          // Only the first `kept` entries are defined; the versions may leave different scratch
          // beyond them.
          want.resize(w.kept);
          got.resize(g.kept);
          ASSERT_EQ(got, want) << quorb_base::simd_level_name(version.level);
        }
      }
    }
  }
}

// The portable pass against the plain reading of its contract.
TEST(KeepBetweenKernel, PortableCountsBelowAndKeepsBetweenInOrder) {
  // Checks only the portable pass, against a plain loop that keeps exactly lo <= k <= hi.
  const std::vector<float> values = mixed_values(500);
  const std::int32_t lo = quorb_base::total_order_key(1.0f);
  const std::int32_t hi = quorb_base::total_order_key(99.5f);
  // Centre 0 keeps the deviations of the values themselves; centre 99 puts part of the normal data
  // inside the bracket.
  for (const float centre : {0.0f, 99.0f}) {
    const KeySource deviations{KeyKind::kDeviation, values.data(), centre, nullptr};
    std::vector<std::int32_t> want;
    KeepResult expected{0, 0, std::numeric_limits<std::int32_t>::max(),
                        std::numeric_limits<std::int32_t>::min()};
    for (float v : values) {
      const std::int32_t k = quorb_base::total_order_key(std::fabs(v - centre));
      expected.below += k < lo ? 1 : 0;
      if (k >= lo && k <= hi) {
        want.push_back(k);
        expected.lowest = std::min(expected.lowest, k);
        expected.highest = std::max(expected.highest, k);
      }
    }
    expected.kept = want.size();
    std::vector<std::int32_t> got(values.size());
    const KeepResult r = keep_between_portable(deviations, values.size(), lo, hi, got.data());
    got.resize(r.kept);
    EXPECT_EQ(r, expected);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace quorb_stats::internal
