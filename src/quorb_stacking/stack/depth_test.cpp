// Depth readings of synthetic planes: the size and coverage limits, neighbours of unequal
// coverage, the top-percent signal, and the checkpoint ladder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "quorb_stacking/stack/depth.hpp"

namespace quorb_stacking::stack {
namespace {

struct Planes {
  std::size_t w, h, c;
  std::vector<float> mean;
  std::vector<std::uint32_t> coverage;
};

Planes noisy(std::size_t w, std::size_t h, std::size_t c = 1, std::uint32_t n = 4) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g(100.0F, 2.0F);
  Planes p{w, h, c, std::vector<float>(w * h * c), std::vector<std::uint32_t>(w * h * c, n)};
  for (float& v : p.mean) v = g(rng);
  return p;
}

std::optional<DepthSample> measure(const Planes& p) {
  return measure_depth(p.w, p.h, p.c, p.mean, p.coverage, 9);
}

TEST(Depth, SizeAndCoverageLimits) {
  EXPECT_TRUE(measure(noisy(34, 34)).has_value());
  EXPECT_FALSE(measure(noisy(33, 33)).has_value());  // 31 × 31 = 961 values
  EXPECT_FALSE(measure(noisy(600, 2)).has_value());
  EXPECT_FALSE(measure(noisy(2, 600)).has_value());
  Planes uncovered = noisy(40, 40, 1, 0);
  EXPECT_FALSE(measure(uncovered).has_value());
  Planes flat = noisy(40, 40);
  std::fill(flat.mean.begin(), flat.mean.end(), 5.0F);
  EXPECT_FALSE(measure(flat).has_value());
  Planes short_plane = noisy(40, 40);
  short_plane.coverage.pop_back();
  EXPECT_FALSE(measure(short_plane).has_value());
  EXPECT_FALSE(measure_depth(40, 40, 0, {}, {}, 1).has_value());
  const std::size_t huge = std::size_t{1} << 33;
  EXPECT_FALSE(measure_depth(huge, huge, 1, {}, {}, 1).has_value());
}

TEST(Depth, NeighboursOfUnequalCoverageAreLeftOut) {
  // 34 wide, 35 high: 32 × 33 = 1056 centres. A border pixel with one frame more than its
  // row's first centre takes that centre's horizontal pair only; 32 such rows leave 1024
  // horizontal values (measured), 33 leave 1023 (none). The vertical case is the transpose.
  for (const bool transposed : {false, true}) {
    for (const std::size_t rows : {32, 33}) {
      Planes p = transposed ? noisy(35, 34) : noisy(34, 35);
      for (std::size_t r = 1; r <= rows; ++r)
        p.coverage[transposed ? r : r * 34] = 5;  // row 0 / column 0 are never centres
      EXPECT_EQ(measure(p).has_value(), rows == 32) << transposed << " " << rows;
    }
  }
}

TEST(Depth, SignalAveragesTheElevenLargestOf1024) {
  // 34 × 34 plane: centres 0 … 1023 in a shuffled arrangement plus alternating noise.
  Planes p = noisy(34, 34);
  std::vector<float> centres(1024);
  for (std::size_t i = 0; i < centres.size(); ++i) centres[i] = static_cast<float>(i);
  std::shuffle(centres.begin(), centres.end(), std::mt19937(3));
  std::size_t j = 0;
  for (std::size_t y = 1; y <= 32; ++y)
    for (std::size_t x = 1; x <= 32; ++x) p.mean[y * 34 + x] = centres[j++];
  const auto d = measure(p);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->background, 511.5);
  double top = 0;
  for (int v = 1013; v <= 1023; ++v) top += v;
  EXPECT_DOUBLE_EQ(d->signal, top / 11.0 - 511.5);
  EXPECT_EQ(d->frames, 9U);
  EXPECT_EQ(d->channel_noise.size(), 1U);
}

TEST(Depth, ChannelsAreAveraged) {
  const auto d = measure(noisy(40, 40, 3));
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->channel_noise.size(), 3U);
  EXPECT_DOUBLE_EQ(d->noise, (d->channel_noise[0] + d->channel_noise[1] + d->channel_noise[2]) / 3);
  // Independent Gaussian noise of sigma 2: the second-difference estimate is close to it.
  for (double n : d->channel_noise) EXPECT_NEAR(n, 2.0, 0.25);
}

TEST(Depth, CheckpointLadder) {
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(checkpoint_depths(0), V{});
  EXPECT_EQ(checkpoint_depths(1), V{1});
  EXPECT_EQ(checkpoint_depths(2), (V{1, 2}));
  EXPECT_EQ(checkpoint_depths(4), (V{1, 2, 4}));
  EXPECT_EQ(checkpoint_depths(5), (V{1, 2, 4, 5}));
  EXPECT_EQ(checkpoint_depths(500), (V{1, 2, 4, 8, 16, 32, 64, 128, 256, 500}));
  const V top = checkpoint_depths(UINT64_MAX);
  ASSERT_EQ(top.size(), 65U);
  EXPECT_EQ(top[63], std::uint64_t{1} << 63);
  EXPECT_EQ(top[64], UINT64_MAX);
}

}  // namespace
}  // namespace quorb_stacking::stack
