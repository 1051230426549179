/*
 * Tests the sample checksum against fixed vectors and drives integrate_frames through an in-memory
 * FrameReader that records every (pass, index) it is asked for and can alter one frame from a
 * chosen pass onward. The cases pin the pass-major read order, the checksum mismatch caught in
 * pass 1 or 2, the shape check against frame 0, and where the stop probe is asked. The local run
 * helper copies the caller's sequence: it reads frame 0 for pass 0 with no expected shape, then
 * hands that frame to integrate_frames.
 */
#include "quorb_stacking/batch/frames.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "quorb_base/expected.hpp"
#include "quorb_stacking/batch/checksum.hpp"

namespace quorb_stacking::batch {
namespace {

// An empty span gives 0 and a single +0.0 gives 1. The 65,537-sample vector crosses the
// 65,536-sample chunk split, so its fixed value also covers combining chunks. The last check shows
// that -0.0 and +0.0 give different checksums.
TEST(BatchChecksum, KnownVectors) {
  EXPECT_EQ(sample_checksum({}), 0u);
  const float zero[] = {0.0f};
  const float one[] = {1.0f};
  const float two[] = {1.0f, 2.0f};
  EXPECT_EQ(sample_checksum(zero), 1u);
  EXPECT_EQ(sample_checksum(one), 0xECCAD223E9B0BBEFull);
  EXPECT_EQ(sample_checksum(two), 0xB4618BDBF6866CCDull);
  EXPECT_EQ(sample_checksum(std::vector<float>(65537, 0.0f)), 0xF05FABA9EF477B8Dull);
  const float negative_zero[] = {-0.0f};
  EXPECT_NE(sample_checksum(negative_zero), sample_checksum(zero));
}

/// Frames in memory; `change` alters one frame's sample before a given pass.
class Frames final : public FrameReader {
 public:
  // Every frame is one channel of `width` columns. Its height is the sample count divided by the
  // width, so a frame whose length differs from frame 0 also has a different shape.
  explicit Frames(std::initializer_list<std::vector<float>> f, std::size_t width = 2)
      : frames(std::move(f)), width_(width) {}
  std::expected<LinearImage, Error> read(unsigned pass, std::size_t index) override {
    reads.emplace_back(pass, index);
    std::vector<float> s = frames[index];
    // From change_pass on, sample 0 of change_frame gains 1.0, so later reads no longer match the
    // checksum taken in pass 0.
    if (index == change_frame && pass >= change_pass) s[0] += 1.0f;
    const std::size_t height = s.size() / width_;
    auto made = LinearImage::create(width_, height, 1, std::move(s));
    if (!made) return std::unexpected(Error::from_raster(made.error()));
    return std::move(*made);
  }
  std::vector<std::vector<float>> frames;
  std::vector<std::pair<unsigned, std::size_t>> reads;
  // Index 99 and pass 9 never occur in these tests, so by default every read returns the stored
  // samples.
  std::size_t change_frame = 99;
  unsigned change_pass = 9;

 private:
  std::size_t width_;
};

// Frame 0 has no expected shape because it fixes the shape for the others.
std::expected<BatchStackResult, Error> run(Frames& reader, const BatchStackOptions& o) {
  QUORB_ASSIGN_OR_RETURN(LinearImage first, load_unchanged(o, reader, 0, 0, std::nullopt));
  return integrate_frames(o, reader.frames.size(), std::move(first), reader, nullptr);
}

// Three 2x2 frames must be read as pass 0 frames 0..2, then pass 1, then pass 2. Sample 3 differs
// across the frames (4, 5, 6) and must come out as 5.
TEST(BatchFrames, EveryFrameIsReadThreeTimesInPlanOrder) {
  Frames reader{{1, 2, 3, 4}, {1, 2, 3, 5}, {1, 2, 3, 6}};
  auto r = run(reader, {});
  ASSERT_TRUE(r);
  std::vector<std::pair<unsigned, std::size_t>> plan;
  for (unsigned p = 0; p < 3; ++p)
    for (std::size_t k = 0; k < 3; ++k) plan.emplace_back(p, k);
  EXPECT_EQ(reader.reads, plan);
  EXPECT_EQ(r->accepted_frames, 3u);
  EXPECT_EQ(r->image.samples()[3], 5.0f);
}

// With one frame each pass still reads it, giving three reads, and both samples have coverage 1.
TEST(BatchFrames, SingleFrameRunsAllPasses) {
  Frames reader{{1, 2}};
  auto r = run(reader, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->accepted_frames, 1u);
  EXPECT_EQ(r->coverage, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(reader.reads.size(), 3u);
}

// The change starts at pass 1 or pass 2, and the error must come from that pass's read of frame 2,
// which is the last read made.
TEST(BatchFrames, ChangedSamplesAreCaughtInTheFirstLaterPass) {
  for (unsigned pass : {1u, 2u}) {
    Frames reader{{1, 2}, {1, 2}, {1, 2}};
    reader.change_frame = 2;
    reader.change_pass = pass;
    auto r = run(reader, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "stacking error: registered frame 2 changed between batch passes");
    EXPECT_EQ(reader.reads.back(), std::make_pair(pass, std::size_t{2}));
  }
}

// Frame 1 holds 2 samples, so it is 2x1 against frame 0's 2x2 and fails on its pass-0 read.
TEST(BatchFrames, ShapeOfEveryFrameMustMatchFrameZero) {
  Frames reader{{1, 2, 3, 4}, {1, 2}};
  auto r = run(reader, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "stacking error: batch frames must share a valid registered image shape");
  EXPECT_EQ(reader.reads.back(), std::make_pair(0u, std::size_t{1}));
}

// An always-true probe cancels before the reader is called. The counting probe then answers false
// for the first 18 questions: 2 for frame 0's pass-0 read, 4 for frames 1..2 in pass 0, and 6 in
// each of passes 1 and 2. Only the 19th question, the check after pass 3, answers true, so all 9
// reads happen and the run is still cancelled.
TEST(BatchFrames, StopProbeCancelsBeforeAnyReadAndAfterPassThree) {
  BatchStackOptions o;
  o.stop = std::make_shared<const std::function<bool()>>([] { return true; });
  Frames reader{{1, 2}};
  auto first = load_unchanged(o, reader, 0, 0, std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "cancelled by the caller");
  EXPECT_TRUE(reader.reads.empty());
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Two questions per read of frames 1..2 in three passes and of frame 0 in passes 2 and 3,
  // plus the first read's two: true only at the final question.
  const int before_end = 2 * 9;
  o.stop = std::make_shared<const std::function<bool()>>(
      [calls, before_end] { return calls->fetch_add(1) >= before_end; });
  Frames three{{1, 2}, {1, 2}, {1, 2}};
  auto r = run(three, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cancelled by the caller");
  EXPECT_EQ(three.reads.size(), 9u);
}

}  // namespace
}  // namespace quorb_stacking::batch
