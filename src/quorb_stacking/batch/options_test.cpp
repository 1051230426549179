/*
 * Tests option validation, the channel-weight builder and the output planes. Validation cases show
 * the order of checks, the exact messages and the boundary values. The planes are cut into chunks
 * whose lengths must cover the range, and finish's per-sample rules are checked for coverage 0, 1,
 * 2 and 3.
 */
#include "quorb_stacking/batch/options.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quorb_stacking::batch {
namespace {

// Folds success into the string "ok" so every case compares as one string.
std::string failure(std::uint64_t frames, const BatchStackOptions& o) {
  auto r = validate_options(frames, o);
  return r ? std::string("ok") : r.error().message();
}

// The bad sigma must not be reported when the count is zero, because the count is checked first.
// The largest u32 count passes and one more fails. -0.0 fails like zero, while a tiny positive
// denormal minimum sigma is accepted.
TEST(BatchOptions, ValidationOrderAndMessages) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  BatchStackOptions bad_sigma;
  bad_sigma.sigma_low = 0.0f;
  EXPECT_EQ(failure(0, bad_sigma),
            "stacking error: batch stack frame count must fit a nonzero u32");
  EXPECT_EQ(failure(4294967296ull, {}),
            "stacking error: batch stack frame count must fit a nonzero u32");
  EXPECT_EQ(failure(4294967295ull, {}), "ok");
  struct Case {
    float low, high, minimum;
    const char* expected;
  };
  for (const Case& c : {Case{0.0f, 3.0f, 1e-6f, "stacking error: invalid batch rejection options"},
                        Case{3.0f, inf, 1e-6f, "stacking error: invalid batch rejection options"},
                        Case{3.0f, 3.0f, nan, "stacking error: invalid batch rejection options"},
                        Case{-1.0f, 3.0f, 1e-6f, "stacking error: invalid batch rejection options"},
                        Case{-0.0f, 3.0f, 1e-6f, "stacking error: invalid batch rejection options"},
                        Case{3.0f, 3.0f, 1.0e-45f, "ok"}}) {
    BatchStackOptions o;
    o.sigma_low = c.low;
    o.sigma_high = c.high;
    o.minimum_sigma = c.minimum;
    EXPECT_EQ(failure(4, o), c.expected) << c.low << " " << c.high << " " << c.minimum;
  }
  BatchStackOptions o;
  // Three weight lists for four frames fail on the count before any list is inspected.
  o.frame_weights = std::vector<std::vector<float>>(3, {1.0f});
  EXPECT_EQ(failure(4, o), "stacking error: batch stack has 3 frame weights for 4 frames");
  // An empty list, a zero, a negative, and a NaN after a valid weight each fail in the second
  // frame's list.
  for (auto list : {std::vector<float>{}, std::vector<float>{0.0f}, std::vector<float>{-1.0f},
                    std::vector<float>{1.0f, nan}}) {
    o.frame_weights = std::vector<std::vector<float>>{{1.0f}, list};
    EXPECT_EQ(failure(2, o), "stacking error: batch frame weights must be finite and positive");
  }
}

// validate_options accepts three weights for one frame, because list lengths are checked only when
// the weights are built for a channel count. The reciprocal of 2 is stored as 0.5.
TEST(BatchOptions, ChannelWeightsCheckTheChannelCount) {
  BatchStackOptions o;
  o.frame_weights = std::vector<std::vector<float>>{{1.0f, 2.0f, 4.0f}};
  ASSERT_TRUE(validate_options(1, o));
  auto one = ChannelWeights<1>::for_frames(*o.frame_weights);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message(), "stacking error: frame 0 has 3 weights for 1 channel(s)");
  auto three = ChannelWeights<3>::for_frames(*o.frame_weights);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->entries[0].weights[2], 4.0);
  EXPECT_EQ(three->entries[0].inverses[1], 0.5);
  // Frame 0 is valid, so the error must name frame 1.
  auto late = ChannelWeights<3>::for_frames({{1.0f, 1.0f, 1.0f}, {2.0f}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "stacking error: frame 1 has 1 weights for 3 channel(s)");
}

// 2500 samples in 1024-sample chunks split as 1024, 1024 and 452, and all five slices of a chunk
// have equal length.
TEST(BatchOutputs, ChunksCoverTheRangeAndWeightSliceFollowsTheMode) {
  Outputs plain(2500, false);
  ASSERT_EQ(Outputs::chunk_count(0, 2500, 1024), 3u);
  std::size_t lengths[3];
  for (std::size_t k = 0; k < 3; ++k) {
    OutputChunk c = plain.chunk_mut(0, 2500, 1024, k);
    lengths[k] = c.value.size();
    EXPECT_TRUE(c.weight_sum.empty());
    EXPECT_EQ(c.m2.size(), lengths[k]);
    EXPECT_EQ(c.coverage.size(), lengths[k]);
    EXPECT_EQ(c.rejected.size(), lengths[k]);
  }
  EXPECT_EQ(lengths[0], 1024u);
  EXPECT_EQ(lengths[1], 1024u);
  EXPECT_EQ(lengths[2], 452u);
  Outputs weighted(10, true);
  // Range [2, 10) with chunk 4 gives chunk 1 as samples 6..9, so its weight slice holds 4.
  EXPECT_EQ(weighted.chunk_mut(2, 10, 4, 1).weight_sum.size(), 4u);
  // An end of 2501 goes past the 2500-sample planes, and a zero chunk and end < start are rejected
  // too.
  EXPECT_THROW((void)plain.chunk_mut(0, 2501, 1024, 0), std::logic_error);
  EXPECT_THROW((void)Outputs::chunk_count(0, 10, 0), std::logic_error);
  EXPECT_THROW((void)Outputs::chunk_count(5, 4, 1), std::logic_error);
}

// Sample 0 has coverage 0, so its value is NaN and its variance 0. Sample 1 has coverage 1, so its
// variance is 0. Sample 2 gives 8 / (3 - 1) = 4, and sample 3's negative m2 is clamped to 0.
TEST(BatchOutputs, FinishTurnsPlanesIntoTheResult) {
  Outputs out(4, false);
  OutputChunk c = out.chunk_mut(0, 4, 4, 0);
  c.coverage[1] = 1;
  c.value[1] = 5.0f;
  c.m2[1] = 3.0f;
  c.coverage[2] = 3;
  c.value[2] = 2.0f;
  c.m2[2] = 8.0f;
  c.coverage[3] = 2;
  c.m2[3] = -1e-7f;
  c.rejected[3] = 7;
  auto r = std::move(out).finish(2, 2, 1, 5, std::vector<FrameTally>(5));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r->image.samples()[0]), 0x7FC00000u);
  EXPECT_EQ(r->variance.samples()[0], 0.0f);
  EXPECT_EQ(r->variance.samples()[1], 0.0f);
  EXPECT_EQ(r->variance.samples()[2], 4.0f);
  EXPECT_EQ(r->variance.samples()[3], 0.0f);
  EXPECT_EQ(r->image.samples()[2], 2.0f);
  EXPECT_EQ(r->rejected[3], 7u);
  EXPECT_EQ(r->accepted_frames, 5u);
  EXPECT_EQ(r->rejected_frames, 0u);
  EXPECT_EQ(r->frame_tallies.size(), 5u);
  // A 3x2x1 image needs 6 samples but the planes hold 4, so the image cannot be built.
  Outputs wrong(4, false);
  auto e = std::move(wrong).finish(3, 2, 1, 1, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "invalid image: pixel buffer has 4 samples; expected 6");
}

// 33 two-bit codes need two 64-bit words, and zero samples need no words.
TEST(BatchOutputs, MissingFatesAreZeroWords) {
  EXPECT_EQ(PackedFates::missing(33).words, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(PackedFates::missing(0).words.empty());
}

}  // namespace
}  // namespace quorb_stacking::batch
