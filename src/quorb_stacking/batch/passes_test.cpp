/*
 * Runs the three batch passes end to end on small one-chunk frames and checks the resulting mean,
 * variance, coverage, rejection counts, per-frame fate codes and tallies. The Stack helper keeps
 * the order the passes need. First every frame's pass 1 runs, then the estimates are finished,
 * then every frame's pass 2 runs into shared moments with one inclusion bit vector per frame.
 * Last, every frame's pass 3 runs into one output. Every run uses one channel and unit weights, so
 * weight sums equal counts and the spread factor k in the peer test stays 1.
 */
#include "quorb_stacking/batch/passes.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quorb_stacking::batch {
namespace {

/// Runs the three passes over frames of `n` samples (one chunk each).
struct Stack {
  // Every frame must have the same number of samples, since run() takes the length from the first
  // frame.
  std::vector<std::vector<float>> frames;
  BatchStackOptions options;
  std::vector<FrameTally> tallies;
  std::vector<PackedFates> fates;

  Outputs run() {
    const std::size_t n = frames[0].size();
    const Rejection rejection = Rejection::create(frames.size(), options);
    const auto w = ChannelWeights<1>::unit(frames.size());
    std::vector<FirstEstimate> firsts(n);
    for (std::size_t f = 0; f < frames.size(); ++f)
      estimate_chunk<1>(firsts, frames[f], w.entries[f]);
    finish_chunk(firsts, rejection);
    std::vector<Moments> moments(n);
    // One 64-bit word per 64 samples, rounded up: three samples still get one word.
    std::vector<std::vector<std::uint64_t>> bits(frames.size(),
                                                 std::vector<std::uint64_t>((n + 63) / 64));
    for (std::size_t f = 0; f < frames.size(); ++f) {
      refine_chunk<1>(moments, firsts, frames[f], w.entries[f], rejection, bits[f]);
    }
    Outputs out(n, false);
    for (std::size_t f = 0; f < frames.size(); ++f) {
      // Pass 3 writes two bits per sample into these words: 0 not finite, 1 rejected, 2
      // integrated.
      fates.push_back(PackedFates::missing(n));
      tallies.push_back(integrate_chunk<1, false>(out.chunk_mut(0, n, n, 0), moments, frames[f],
                                                  bits[f], fates.back().words, w.entries[f],
                                                  rejection));
    }
    return out;
  }
};

TEST(BatchPasses, OutlierOfFiveFramesIsRejectedTwice) {
  Stack s;
  // Five frames keep the count below 10, so finish() does no trimming and each sample is tested
  // against the other four. For 30 those are 10, 10, 11 and 9, with mean 10 and m2 2. That gives a
  // spread of sqrt(2/3), about 0.816, so 30 lies about 24.5 spreads above them. It is left out of
  // the moments in pass 2 and rejected again in pass 3.
  for (float v : {10.0f, 10.0f, 11.0f, 9.0f, 30.0f}) s.frames.push_back({v});
  auto r = std::move(s.run()).finish(1, 1, 1, 5, s.tallies);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->image.samples()[0], 10.0f);
  EXPECT_FLOAT_EQ(r->variance.samples()[0], 2.0f / 3.0f);  // m2 2 over 3
  EXPECT_EQ(r->coverage[0], 4u);
  EXPECT_EQ(r->rejected[0], 1u);
  for (std::size_t f = 0; f < 4; ++f) EXPECT_EQ(s.fates[f].code(0), 2u);
  EXPECT_EQ(s.fates[4].code(0), 1u);
  // The outlier frame considered one sample and integrated none.
  EXPECT_EQ(s.tallies[4], (FrameTally{1, 0}));
}

TEST(BatchPasses, NonFiniteSamplesAreNeverCounted) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Stack s;
  s.frames = {{nan, 1.0f, inf}, {nan, 2.0f, 5.0f}, {nan, nan, -inf}};
  auto r = std::move(s.run()).finish(3, 1, 1, 3, s.tallies);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::isnan(r->image.samples()[0]));
  EXPECT_EQ(r->coverage[0], 0u);
  // Two finite samples: fewer than two peers, both integrated.
  EXPECT_EQ(r->coverage[1], 2u);
  EXPECT_EQ(r->image.samples()[1], 1.5f);
  // The lone finite 5 meets the count < 2 shortcut in both passes and is integrated without a
  // test.
  EXPECT_EQ(r->coverage[2], 1u);
  EXPECT_EQ(s.fates[2].code(1), 0u);
  EXPECT_EQ(s.fates[0].code(2), 0u);
  EXPECT_EQ(s.tallies[2], (FrameTally{0, 0}));
}

TEST(BatchPasses, TrailBrighterThanTwentyFramesIsRejected) {
  Stack s;
  for (int f = 0; f < 20; ++f) {
    float base = 100.0f + static_cast<float>((f * 7) % 5) - 2.0f;
    // Frame 6 has (6 × 7) % 5 = 2, so its base is 100 and its third sample 400, while every other
    // value lies in 98..102. With 20 samples finish() trims the extremes, so in pass 2 the 400
    // equals e.high and is tested against the trimmed peers.
    s.frames.push_back({base, base, f == 6 ? base + 300.0f : base});
  }
  auto r = std::move(s.run()).finish(3, 1, 1, 20, s.tallies);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rejected[2], 1u);
  EXPECT_EQ(r->coverage[2], 19u);
  EXPECT_EQ(s.fates[6].code(2), 1u);
  EXPECT_EQ(r->rejected[0], 0u);
}

TEST(BatchPasses, EqualSamplesHaveNoSpreadAndAreAllIntegrated) {
  Stack s;
  // All twelve values equal both e.high and e.low, so each is tested against the trimmed peers.
  // Its distance from their mean is 0, which crosses neither bound, so nothing is rejected.
  for (int f = 0; f < 12; ++f) s.frames.push_back({7.5f});
  auto r = std::move(s.run()).finish(1, 1, 1, 12, s.tallies);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->coverage[0], 12u);
  EXPECT_EQ(r->image.samples()[0], 7.5f);
  EXPECT_EQ(r->variance.samples()[0], 0.0f);
}

TEST(BatchPasses, SpreadFloorFollowsTheMagnitudeOfTheMean) {
  // Four samples of 1024 have no spread, so s = 1024 × 2^-20 ≈ 0.000977 and a fifth sample is
  // kept up to 10.307 s ≈ 0.0101 above them: 1024.0075 is integrated, 1024.0125 rejected.
  Stack s;
  // Five frames keep the count below 10, so no trimming happens and every test uses the other four
  // samples.
  for (int f = 0; f < 4; ++f) s.frames.push_back({1024.0f, 1024.0f});
  s.frames.push_back({1024.0075f, 1024.0125f});
  auto r = std::move(s.run()).finish(2, 1, 1, 5, s.tallies);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->coverage[0], 5u);
  EXPECT_EQ(r->rejected[0], 0u);
  EXPECT_EQ(s.fates[4].code(0), 2u);
  EXPECT_EQ(r->coverage[1], 4u);
  EXPECT_EQ(r->rejected[1], 1u);
  EXPECT_EQ(s.fates[4].code(1), 1u);
}

}  // namespace
}  // namespace quorb_stacking::batch
