#include <gtest/gtest.h>

#include "quorb_stacking/replay/context.hpp"
#include "quorb_stacking/replay/drizzle_replay.hpp"
#include "quorb_stacking/replay/test_stack.hpp"

namespace quorb_stacking::replay {
namespace {

namespace fs = std::filesystem;
using quorb_base::test_support::TempDir;
using testing::stack_of;

batch::BatchStackOptions options_in(const fs::path& scratch) {
  batch::BatchStackOptions o;
  o.scratch_directory = scratch;
  return o;
}

TEST(ReplayBands, AFullyCachedStackWithoutLocalBackgroundRunsNoJob) {
  TempDir dir;
  stack::LiveStacker s = stack_of(dir.path(), 4);
  ASSERT_OK(s.retain_frames(dir.path()));
  {
    Replay first(s, options_in(dir.path()));
    auto r = first.bands(std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(first.cache(), s.frame_cache());  // its own cache covers every frame
    // The reference was kept when retention began; the later frames are prepared now.
    EXPECT_EQ(first.fill_jobs(), (std::vector<std::size_t>{1, 2, 3}));
  }
  Replay again(s, options_in(dir.path()));
  auto r = again.bands(std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE(again.fill_jobs().empty());
  EXPECT_EQ((*r)->integration.accepted_frames, 4u);
}

TEST(ReplayBands, FramesAdmittedWhileRetainedAreKeptAtAdmission) {
  TempDir dir;
  stack::LiveStacker s = stack_of(dir.path(), 4, {}, true);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(s.frame_cache()->slot(i), stack::CacheSlot::kKept);
  Replay replay(s, options_in(dir.path()));
  auto r = replay.bands(std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE(replay.fill_jobs().empty());
  // The staged copies are the frames a re-preparation from the sources gives.
  TempDir other;
  stack::LiveStacker plain = stack_of(other.path(), 4);
  Replay from_sources(plain, options_in(other.path()));
  auto p = from_sources.bands(std::nullopt);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ(from_sources.fill_jobs(), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(testing::bits_of((*r)->integration.image.samples()),
            testing::bits_of((*p)->integration.image.samples()));
  EXPECT_EQ((*r)->integration.rejected, (*p)->integration.rejected);
}

TEST(ReplayBands, LocalBackgroundRefitsEveryFrameEvenWhenAllAreCached) {
  TempDir dir;
  stack::StackOptions options;
  options.normalization = {normalization::NormalizationMode::Kind::kLocalBackground, 32};
  stack::LiveStacker s = stack_of(dir.path(), 4, options, true);
  for (int round = 0; round < 2; ++round) {
    Replay replay(s, options_in(dir.path()));
    auto r = replay.bands(std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(replay.fill_jobs(), (std::vector<std::size_t>{0, 1, 2, 3}));
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(s.frame_cache()->slot(i), stack::CacheSlot::kKeptWithSamples);
      EXPECT_TRUE(replay.renormalizer()->fitted(i).has_value());
    }
  }
}

TEST(ReplayBands, WithoutItsOwnCacheTheCallMakesOneAndRemovesIt) {
  TempDir dir;
  stack::LiveStacker s = stack_of(dir.path(), 3);
  fs::path made;
  {
    Replay replay(s, options_in(dir.path()));
    auto r = replay.bands(std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    ASSERT_NE(replay.cache(), nullptr);
    made = replay.cache()->directory();
    EXPECT_EQ(made.parent_path(), dir.path());
    EXPECT_TRUE(fs::exists(made / "frame-2.f32"));
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(s.frame_cache(), nullptr);
}

TEST(ReplayBands, NoCacheHandsOverToTheWholeFramePath) {
  TempDir dir;
  stack::LiveStacker s = stack_of(dir.path(), 3);
  Replay replay(s, options_in(dir.path() / "missing"));
  auto r = replay.bands(std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(replay.cache(), nullptr);
  EXPECT_TRUE(replay.fill_jobs().empty());
}

TEST(ReplayBands, CancelStopsTheFillStage) {
  TempDir dir;
  stack::LiveStacker s = stack_of(dir.path(), 3);
  batch::BatchStackOptions o = options_in(dir.path());
  o.stop = std::make_shared<const std::function<bool()>>([] { return true; });
  Replay replay(s, o);
  auto r = replay.bands(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cancelled by the caller");
}

TEST(ReplayBands, LookAheadAndDrizzleBatch) {
  constexpr std::uint64_t kGiB = 1073741824;
  const std::size_t base = replay_lookahead();
  // 536,870,912 / 200,000,000 = 2.
  EXPECT_EQ(fill_lookahead(kGiB, 50'000'000), std::max<std::size_t>(base, 2));
  EXPECT_EQ(fill_lookahead(kGiB, 300'000'000), std::max<std::size_t>(base, 0));
  EXPECT_EQ(fill_lookahead(kGiB, 1), 4u);
  EXPECT_EQ(fill_lookahead(kGiB, 0), 4u);
  EXPECT_EQ(drizzle_batch(kGiB, 50'000'000), 2u);
  EXPECT_EQ(drizzle_batch(kGiB, 300'000'000), 1u);  // k = 0: one frame per batch
  EXPECT_EQ(drizzle_batch(kGiB, 1), 4u);
  EXPECT_EQ(drizzle_batch(0, 0), 1u);
}

}  // namespace
}  // namespace quorb_stacking::replay
