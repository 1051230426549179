/*
 * Exercises drizzle_replay with a synthetic feed, and ledger_reads on a real stack. Feed builds n
 * frames with identity maps and missing fates. Its read returns a 4×4 image filled with the
 * frame's own index, or fails at `fail_at`. Its sink records the first sample of each frame batch
 * by batch. Batch order, cancellation, read failures and empty input are then checked from the
 * recorded values, the read count and the fates left behind.
 */
#include "quorb_stacking/replay/drizzle_replay.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "quorb_stacking/replay/context.hpp"
#include "quorb_stacking/replay/test_stack.hpp"

namespace quorb_stacking::replay {
namespace {

namespace fs = std::filesystem;
namespace tasks = quorb_base::tasks;
using quorb_base::test_support::TempDir;

constexpr std::size_t kSide = 4;

quorb_raster::LinearImage filled(float v) {
  return *quorb_raster::LinearImage::create(kSide, kSide, 1, std::vector<float>(kSide * kSide, v));
}

// Ten frames whose images hold their own index, and a sink that records each batch.
struct Feed {
  std::vector<stack::AdmittedFrame> frames;
  std::vector<normalization::NormalizationMap> maps;
  std::vector<batch::PackedFates> fates;
  std::vector<std::vector<float>> batches;  // the frames' values, batch by batch
  // Atomic because reads run on pool tasks or threads while the test thread reads the count.
  std::atomic<int> read_count{0};
  std::optional<std::size_t> fail_at;

  explicit Feed(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto map = normalization::NormalizationMap::identity(filled(0));
      auto mapping = *registration::RegisteredFrameMapping::create(
          kSide, kSide, registration::SimilarityTransform{}, map);
      // There is no source, so no file list is involved; the frame carries only its mapping.
      frames.push_back(stack::AdmittedFrame{std::nullopt, std::move(mapping), {}, 0});
      maps.push_back(map);
      // Sixteen-sample fates with non-empty words. This lets the tests tell a drizzled frame
      // (moved out, empty) from one never drizzled.
      fates.push_back(batch::PackedFates::missing(kSide * kSide));
    }
  }
  DrizzleReads reads() {
    DrizzleReads r;
    r.read = [this](std::size_t i) -> std::expected<stack::CalibratedFrame, Error> {
      ++read_count;
      if (fail_at && i == *fail_at) {
        return std::unexpected(Error::with_message(Error::Kind::kStacking, "gone"));
      }
      // The image has no Bayer layout, and sample 0 equals i, which the sink records.
      return stack::CalibratedFrame{filled(static_cast<float>(i)), std::nullopt};
    };
    return r;
  }
  std::expected<void, Error> go(const batch::BatchStackOptions& options, std::size_t batch,
                                std::size_t lookahead) {
    const DrizzleReads r = reads();
    // tasks::ahead supplies the Ahead scope. These reads set only `read`, so preload and files are
    // empty and skipped.
    return tasks::ahead([&](tasks::Ahead& ahead) {
      return drizzle_replay(
          ahead, options, batch, lookahead, r,
          DrizzleInputs{frames, maps, fates, [](std::size_t) { return std::vector<float>{1.0f}; }},
          [this](std::span<const drizzle::DrizzleFrame> got) -> std::expected<void, Error> {
            std::vector<float> values;
            for (const auto& f : got) {
              EXPECT_EQ(f.fates.samples, kSide * kSide);
              EXPECT_EQ(f.weights.size(), 1u);
              values.push_back(f.image->samples()[0]);
            }
            batches.push_back(values);
            return {};
          });
    });
  }
};

TEST(DrizzleReplay, TenFramesGoInBatchesOfFourFourTwoInAdmissionOrder) {
  Feed run(10);
  // Rounds end at 4, 8 and 10, and every frame is read exactly once.
  ASSERT_TRUE(run.go({}, 4, 2).has_value());
  ASSERT_EQ(run.batches.size(), 3u);
  EXPECT_EQ(run.batches[0], (std::vector<float>{0, 1, 2, 3}));
  EXPECT_EQ(run.batches[1], (std::vector<float>{4, 5, 6, 7}));
  EXPECT_EQ(run.batches[2], (std::vector<float>{8, 9}));
  EXPECT_EQ(run.read_count.load(), 10);
  for (const auto& f : run.fates) EXPECT_TRUE(f.words.empty());  // moved out as drizzled
}

TEST(DrizzleReplay, CancelIsSeenOncePerBatch) {
  Feed run(10);
  batch::BatchStackOptions o;
  // The stop check sees false before the first round and true before the second, so only the batch
  // of frames 0..3 is added.
  o.stop = std::make_shared<const std::function<bool()>>([&run] { return !run.batches.empty(); });
  auto r = run.go(o, 4, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cancelled by the caller");
  EXPECT_EQ(run.batches.size(), 1u);
  EXPECT_FALSE(run.fates[4].words.empty());  // never drizzled
}

TEST(DrizzleReplay, AReadErrorEndsTheWorkerBeforeItsBatch) {
  Feed run(10);
  // Frame 5 falls in the second batch. The first batch (0..3) reaches the sink, then the join of
  // frame 5 returns its error before the second batch is added.
  run.fail_at = 5;
  auto r = run.go({}, 4, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "stacking error: gone");
  EXPECT_EQ(run.batches.size(), 1u);
}

TEST(DrizzleReplay, NoFramesNothingToDo) {
  Feed run(0);
  // With n == 0 the call returns before any read, check or sink call.
  ASSERT_TRUE(run.go({}, 4, 2).has_value());
  EXPECT_TRUE(run.batches.empty());
}

TEST(DrizzleReplay, ASourceThatVanishedBeforeTheDrizzleEndsItWithTheReadError) {
  TempDir dir;
  stack::LiveStacker s = testing::stack_of(dir.path(), 3);
  Replay replay(s, {});
  const DrizzleReads reads = ledger_reads(replay);
  // Reads through the replay's masters cache and read_calibrated. After the source file is
  // removed, the same read fails with the changed-source message.
  ASSERT_TRUE(reads.read(2).has_value());
  fs::remove(dir.path() / "f2.fits");
  auto r = reads.read(2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "stacking error: " + (dir.path() / "f2.fits").string() +
                                     " changed since it was stacked; rebuild the stack");
}

}  // namespace
}  // namespace quorb_stacking::replay
