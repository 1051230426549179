/*
 * Tests of the band path: which cache bands() uses and when it hands over to the whole-frame path,
 * which frames the fill stage starts, how local-background stacks refit every frame with the
 * masters of that frame's own calibration set, cancellation, chunked normalization in CacheBands,
 * and the look-ahead and drizzle batch sizes. Each test builds a small stack with stack_of in a
 * temporary directory and drives Replay as a caller would. Where two routes should give the same
 * integration, the results are compared bit for bit.
 */
#include <gtest/gtest.h>

#include "quorb_base/pool.hpp"
#include "quorb_stacking/batch/cache_bands.hpp"
#include "quorb_stacking/replay/context.hpp"
#include "quorb_stacking/replay/drizzle_replay.hpp"
#include "quorb_stacking/replay/test_stack.hpp"

namespace quorb_stacking::replay {
namespace {

namespace fs = std::filesystem;
using quorb_base::test_support::TempDir;
using testing::stack_of;

// Only the scratch directory differs from the defaults; a missing directory makes cache creation
// fail, which later tests rely on.
batch::BatchStackOptions options_in(const fs::path& scratch) {
  batch::BatchStackOptions o;
  o.scratch_directory = scratch;
  return o;
}

// The first call fills frames 1 to 3 into the stacker's own cache. The second call finds every
// slot kept and, without local background, starts no job, yet still integrates all four frames.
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
  // A fresh Replay on the same stacker sees the slots that the first one filled.
  Replay again(s, options_in(dir.path()));
  auto r = again.bands(std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE(again.fill_jobs().empty());
  EXPECT_EQ((*r)->integration.accepted_frames, 4u);
}

// Frames kept at admission need no fill. Integrating from those copies must match, bit for bit, a
// second identical stack whose frames are all prepared from their sources.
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
  // plain has no cache of its own, so bands() makes one and fills all four frames.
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

// Local background refits every frame on every call. In the second round each slot already holds
// samples, so all four jobs refit from the cache.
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

// Frames 0 and 1 use set 0, a bias of constant 7.0. The renormalizer's reference must equal a mean
// built with each frame's own masters, not one built with the current masters throughout.
TEST(ReplayBands, TheNormalizationReferenceCalibratesEachFrameWithItsOwnSet) {
  TempDir dir;
  stack::StackOptions options;
  options.normalization = {normalization::NormalizationMode::Kind::kLocalBackground, 32};
  stack::LiveStacker s = stack_of(dir.path(), 4, options);
  // Frames 0 and 1 were calibrated with a bias file, the later ones with the current set.
  const fs::path bias_path = dir.path() / "bias.fits";
  ASSERT_OK(fits::write_linear_fits_f32(
      bias_path,
      *quorb_raster::LinearImage::create(testing::kW, testing::kH, 1,
                                         std::vector<float>(testing::kW * testing::kH, 7.0f)),
      {fits::WriteHeaderCard("IMAGETYP", quorb_fits::HeaderValue::string("Bias"))}));
  auto bias = calibration::CalibrationMasters::from_fits_paths(bias_path, {}, {}, {});
  ASSERT_OK(bias);
  stack::Ledger& ledger = s.ledger();
  // Set 1 has no record and is the last, so it is current: frames 2 and 3 borrow the stacker's
  // masters, while frames 0 and 1 load the bias file.
  ledger.calibrations = {stack::CalibrationRecord::from_paths(bias_path, {}, {}, {}), std::nullopt};
  for (std::size_t i = 0; i < 4; ++i) ledger.frames[i].calibration = i < 2 ? 0 : 1;

  // The per-sample mean of every frame prepared with the masters given, globally normalized.
  const auto plan = stack::background_samples(s);
  ASSERT_TRUE(plan.has_value());
  // Rebuilds the reference by hand: a per-sample sum and count of the finite values over frames in
  // reference order, averaged and then sampled with the background plan. own_sets picks the bias
  // masters for set-0 frames.
  auto reference_with = [&](bool own_sets) -> std::vector<float> {
    const std::size_t length = s.reference().samples().size();
    std::vector<float> sums(length, 0.0f);
    std::vector<std::uint16_t> counts(length, 0);
    for (std::size_t i : stack::LiveStacker::normalization_reference_order(ledger)) {
      const bool old = own_sets && ledger.frames[i].calibration == 0;
      auto f = s.normalization_reference_frame(i, old ? *bias : s.masters(), nullptr);
      EXPECT_TRUE(f.has_value()) << f.error().message();
      for (std::size_t j = 0; j < length; ++j) {
        if (!std::isfinite(f->samples()[j])) continue;
        sums[j] += f->samples()[j];
        ++counts[j];
      }
    }
    auto image = quorb_raster::LinearImage::create(testing::kW, testing::kH, 1,
                                                   batch::mean(std::move(sums), std::move(counts)));
    auto samples = plan->of(*image);
    EXPECT_TRUE(samples.has_value());
    return *samples;
  };
  const std::vector<float> want = reference_with(true);
  // Makes sure the bias really changes the reference, so the next check can tell the two results
  // apart.
  ASSERT_NE(testing::bits_of(want), testing::bits_of(reference_with(false)));
  // With a cache made for the call and without one (the whole-frame path takes over), from a
  // plain thread and from a pool worker.
  for (const fs::path& scratch : {dir.path(), dir.path() / "missing"}) {
    for (bool on_pool : {false, true}) {
      SCOPED_TRACE(scratch.string() + (on_pool ? " on the pool" : ""));
      Replay replay(s, options_in(scratch));
      auto body = [&] { return replay.bands(std::nullopt); };
      // Running on a pool worker exercises the is_worker branch of the fill stage.
      auto r = on_pool ? quorb_base::pool::run(body) : body();
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_NE(replay.renormalizer(), nullptr);
      EXPECT_EQ(testing::bits_of(replay.renormalizer()->reference()), testing::bits_of(want));
      // Only set 0 is ever loaded and kept; the current set is borrowed and never cached.
      EXPECT_EQ(replay.masters().cached_sets(), std::vector<std::uint32_t>{0});
    }
  }
}

// Without retention the stacker has no cache, so bands() makes one under the scratch directory
// with one file per frame. Destroying the Replay removes that directory and leaves the stacker
// still without a cache.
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

// When no cache can be made, bands() succeeds with no result and fills nothing, handing the work
// to the whole-frame path.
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
  // A stop function that always answers yes.
  o.stop = std::make_shared<const std::function<bool()>>([] { return true; });
  Replay replay(s, o);
  auto r = replay.bands(std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cancelled by the caller");
  EXPECT_TRUE(replay.fill_jobs().empty());  // asked before the first job starts
}

// Rows of 200,000 bytes come back five to a 1 MiB chunk; each chunk is normalized with the map's
// coefficients for its own rows, from whichever row the band starts.
TEST(ReplayBands, CacheBandsNormalizeEachChunkAtItsRows) {
  TempDir dir;
  // 50,000 floats make 200,000-byte rows, matching the chunk arithmetic above; 40 rows give eight
  // chunks of five.
  const std::size_t w = 50000;
  const std::size_t h = 40;
  std::vector<float> px(w * h);
  // Values cycle through 0 to 976, so neighbouring rows differ.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<float>(i % 977);
  const auto image = *quorb_raster::LinearImage::create(w, h, 1, px);
  normalization::NormalizationMap map = normalization::NormalizationMap::identity_of(w, h, 1);
  // Tiles of 16 rows give three tile rows (0–15, 16–31, 32–39). Tile row r has gain 1 + 0.25 r and
  // offset 10 r, so a chunk read with another row's coefficients would differ.
  map.tile_size = 16;
  map.tiles_x = (w + 15) / 16;
  map.tiles_y = 3;
  map.gains.assign(map.tiles_x * map.tiles_y, 1.0f);
  map.offsets.assign(map.gains.size(), 0.0f);
  for (std::size_t t = 0; t < map.gains.size(); ++t) {
    map.gains[t] = 1.0f + 0.25f * static_cast<float>(t / map.tiles_x);
    map.offsets[t] = 10.0f * static_cast<float>(t / map.tiles_x);
  }
  // The expected result: the map applied to the whole image at once.
  quorb_raster::LinearImage want = image;
  ASSERT_OK(map.apply(want));
  auto cache = stack::FrameCache::create(dir.path(), 1, std::nullopt);
  ASSERT_TRUE(cache.has_value());
  (*cache)->keep(0, image, std::nullopt, false);
  batch::CacheBands bands(**cache, {0}, {map}, w, h, 1);
  // Reads from row 0 and from row 7; for row 7, out holds (40 − 7) × 50,000 = 1,650,000 floats.
  for (const std::size_t first : {std::size_t{0}, std::size_t{7}}) {
    std::vector<float> out((h - first) * w);
    ASSERT_OK(bands.read(0, first, out));
    const auto rows = std::span(want.samples()).subspan(first * w);
    EXPECT_EQ(testing::bits_of(out), testing::bits_of(rows)) << first;
  }
}

// Pins fill_lookahead and drizzle_batch at a 1 GiB budget.
TEST(ReplayBands, LookAheadAndDrizzleBatch) {
  constexpr std::uint64_t kGiB = 1073741824;
  const std::size_t base = replay_lookahead();
  // 536,870,912 / 200,000,000 = 2.
  EXPECT_EQ(fill_lookahead(kGiB, 50'000'000), std::max<std::size_t>(base, 2));
  // 300,000,000 samples make 1.2 GB frames, more than half the budget, so k = 0 and only
  // replay_lookahead() counts.
  EXPECT_EQ(fill_lookahead(kGiB, 300'000'000), std::max<std::size_t>(base, 0));
  // One sample makes k huge, capped at 4; that cap is never below replay_lookahead(), which is at
  // most 2.
  EXPECT_EQ(fill_lookahead(kGiB, 1), 4u);
  // Zero samples count as 1 byte per frame, so k again far exceeds 4.
  EXPECT_EQ(fill_lookahead(kGiB, 0), 4u);
  EXPECT_EQ(drizzle_batch(kGiB, 50'000'000), 2u);
  EXPECT_EQ(drizzle_batch(kGiB, 300'000'000), 1u);  // k = 0: one frame per batch
  EXPECT_EQ(drizzle_batch(kGiB, 1), 4u);
  // Even a zero budget yields one frame per batch.
  EXPECT_EQ(drizzle_batch(0, 0), 1u);
}

}  // namespace
}  // namespace quorb_stacking::replay
