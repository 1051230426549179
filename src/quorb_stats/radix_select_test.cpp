// Radix selection against a full total-order sort.
#include "quorb_stats/radix_select.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorb_base/total_order.hpp"

namespace quorb_stats {
namespace {

std::uint64_t bits(double v) {
  return std::bit_cast<std::uint64_t>(v);
}

// Every listed rank, and ranks spread over the whole range, against the sorted copy, bit for bit.
void expect_matches_sort(const std::vector<double>& values, const std::string& name) {
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end(), quorb_base::TotalLess{});
  const std::size_t n = values.size();
  std::vector<std::size_t> ks{0, 1, n / 2 - 1, n / 2, n - 2, n - 1};
  for (std::size_t i = 1; i < 40; ++i) ks.push_back(i * (n - 1) / 40);
  for (std::size_t k : ks) {
    const AdjacentRanks r = radix_select_adjacent(values, k);
    EXPECT_EQ(bits(r.at), bits(sorted[k])) << name << " k=" << k;
    EXPECT_EQ(bits(r.below), bits(sorted[k == 0 ? 0 : k - 1])) << name << " k=" << k;
  }
}

TEST(RadixSelect, MatchesTotalOrderSort) {
  std::mt19937_64 rng(7);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  // Wide spread of signs and magnitudes: the wanted bucket shrinks after the first digit.
  std::vector<double> spread(60000);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (double& v : spread) v = normal(rng) * std::exp2(normal(rng) * 20.0);
  expect_matches_sort(spread, "spread");

  // Non-negative map-like values with many exact zeros, the smoothed structure map's shape.
  std::vector<double> map(80000);
  std::exponential_distribution<double> expo(0.5);
  for (std::size_t i = 0; i < map.size(); ++i) map[i] = i % 3 == 0 ? 0.0 : expo(rng);
  expect_matches_sort(map, "map");

  // Neighbours one ulp apart: only the lowest digits tell them apart.
  std::vector<double> ulps(30000);
  for (std::size_t i = 0; i < ulps.size(); ++i)
    ulps[i] = std::bit_cast<double>(bits(1.0) + (i * 7919) % ulps.size());
  expect_matches_sort(ulps, "ulps");

  // Few distinct values in large runs: whole buckets of one value, ranks that open a bucket,
  // both zeros, infinities and NaNs of both signs in their total-order places.
  const double kinds[] = {-nan, -inf, -2.5, -0.0, 0.0, 1.0, 3.0, inf, nan};
  std::vector<double> runs(45000);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kinds) - 1);
  for (double& v : runs) v = kinds[pick(rng)];
  expect_matches_sort(runs, "runs");
  std::vector<double> flat(20000, 0.0);
  flat[123] = 5.0;
  expect_matches_sort(flat, "flat");

  // Frame-sized inputs take the pass around sample pivots: a smooth spread, a spread whose
  // evenly spaced sample lies far above the rest (the pivots miss the rank, so the histogram
  // passes decide), and one value nearly everywhere (too many keys between the pivots).
  std::vector<double> big(300000);
  for (double& v : big) v = 1000.0 + 45.0 * normal(rng);
  expect_matches_sort(big, "big");
  std::vector<double> decoy = big;
  const std::size_t stride = decoy.size() / 16384;
  for (std::size_t i = 0; i < 16384; ++i) decoy[i * stride] = 1e9 + static_cast<double>(i);
  expect_matches_sort(decoy, "decoy");
  std::vector<double> mostly(300000, 7.0);
  for (std::size_t i = 0; i < mostly.size(); i += 1000) mostly[i] = static_cast<double>(i);
  expect_matches_sort(mostly, "mostly");

  // Small inputs are selected directly.
  expect_matches_sort({4.0, 1.0, 3.0, 2.0}, "four");
  expect_matches_sort({2.0, -1.0}, "two");
  const AdjacentRanks one = radix_select_adjacent(std::vector<double>{42.0}, 0);
  EXPECT_EQ(one.at, 42.0);
  EXPECT_EQ(one.below, 42.0);
}

}  // namespace
}  // namespace quorb_stats
