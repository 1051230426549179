/*
 * Tests replay of a live stack's ledger from FITS files in a temporary directory. The Stack
 * fixture writes shifted synthetic star fields, creates a LiveStacker from the first file and
 * pushes the rest. reintegrate then runs validate_options, load_unchanged and integrate_frames
 * through a LedgerFrames reader. Reintegration from sources and from kept cache copies must give
 * identical pixels. A source whose modification time has advanced must fail with the rebuild
 * message. The normalization reference must read only the leading twenty ranked frames and give
 * bit-identical means by the task and band routes.
 */
#include "quorb_stacking/batch/replay.hpp"
#include "quorb_stacking/batch/reference_samples.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "quorb_stacking/test_support/star_field.hpp"

#include "quorb_base/expected.hpp"
#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/file_time.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_stacking/replay/context.hpp"

namespace quorb_stacking::batch {
namespace {

namespace fs = std::filesystem;
using quorb_base::test_support::advance_mtime;
using quorb_base::test_support::TempDir;
constexpr std::size_t kW = 160, kH = 120;

// Builds one kW by kH single-channel frame from star_field_samples shifted by dx, dy with the
// given seed; dereferencing create assumes the sample count fits the shape.
LinearImage field(double dx, double dy, unsigned seed) {
  std::vector<float> px =
      quorb_stacking::test_support::star_field_samples({kW, kH, 60}, dx, dy, seed);
  return *LinearImage::create(kW, kH, 1, std::move(px));
}

struct Stack {
  TempDir dir;
  std::optional<stack::LiveStacker> stacker;
  std::vector<fs::path> paths;
  // Frame k is shifted by 1.5·(k%4) in x and -(k%3) in y, so frame 0 is unshifted and frame 2 is
  // shifted by (3, -2).
  explicit Stack(int frames = 3) {
    for (int k = 0; k < frames; ++k) {
      paths.push_back(dir.path() / ("f" + std::to_string(k) + ".fits"));
      EXPECT_OK(fits::write_linear_fits_f32(paths.back(),
                                            field(1.5 * (k % 4), -1.0 * (k % 3), k + 1), {}));
    }
    auto s = stack::LiveStacker::create(
        quorb_base::test_support::take_value(fits::FitsFrame::open(paths[0])), {}, {});
    quorb_base::test_support::require(s);
    // The stacker is held in an optional so it can be emplaced only after the files it reads have
    // been written.
    stacker.emplace(std::move(*s));
    for (int k = 1; k < frames; ++k) {
      auto d = stacker->push(quorb_base::test_support::take_value(fits::FitsFrame::open(paths[k])));
      EXPECT_TRUE(d.has_value() && d->index() == 0);
    }
  }
  std::expected<BatchStackResult, Error> reintegrate(const stack::FrameCache* cache) {
    // Default-constructed masters are used, so replay applies no bias, dark or flat.
    const calibration::CalibrationMasters masters{};
    LedgerFrames reader(*stacker, masters, cache);
    BatchStackOptions o;
    const std::size_t n = stacker->ledger().frames.size();
    QUORB_TRY(validate_options(n, o));
    // Frame 0 is loaded first (pass 0) and seeds integrate_frames, which reads the other frames
    // through the same reader.
    QUORB_ASSIGN_OR_RETURN(LinearImage first, load_unchanged(o, reader, 0, 0, std::nullopt));
    return integrate_frames(o, n, std::move(first), reader, nullptr);
  }
};

TEST(BatchReplay, ReintegratesTheLedgerFromSourcesAndCache) {
  Stack s;
  ASSERT_EQ(s.stacker->ledger().frames.size(), 3u);
  auto plain = s.reintegrate(nullptr);
  ASSERT_OK(plain);
  EXPECT_EQ(plain->accepted_frames, 3u);
  EXPECT_EQ(plain->image.width(), kW);
  // The centre pixel lies inside all three frames, since the shifts are only a few pixels.
  EXPECT_EQ(plain->coverage[(kH / 2) * kW + kW / 2], 3u);
  auto cache = stack::FrameCache::create(s.dir.path(), 3, std::nullopt);
  ASSERT_TRUE(cache.has_value());
  // Before a reintegration through the cache, frame 1 still replays from its source; after one,
  // its file becomes the cache's own copy.
  EXPECT_EQ(replay_files(*s.stacker, 1, cache->get()), std::vector<fs::path>{s.paths[1]});
  auto cached = s.reintegrate(cache->get());
  ASSERT_OK(cached);
  EXPECT_EQ(replay_files(*s.stacker, 1, cache->get()),
            std::vector<fs::path>{(*cache)->frame_path(1)});
  // Exact comparison: replaying through the cache must reproduce the source replay sample for
  // sample.
  EXPECT_EQ(std::vector<float>(cached->image.samples().begin(), cached->image.samples().end()),
            std::vector<float>(plain->image.samples().begin(), plain->image.samples().end()));
}

TEST(BatchReplay, AChangedSourceFailsWithTheRebuildMessage) {
  Stack s;
  // Only the modification time is advanced, and that alone must be detected as a change.
  ASSERT_TRUE(advance_mtime(s.paths[2]));
  auto r = s.reintegrate(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stacking error: " + s.paths[2].string() +
                                     " changed since it was stacked; rebuild the stack");
}

TEST(BatchReference, MeanSkipsEmptyCounts) {
  // Each sum is divided by its count; a zero count gives NaN instead of 0, as in 6/3 = 2 and 1/2 =
  // 0.5.
  const std::vector<float> m = mean({6.0f, 0.0f, 1.0f}, {3, 0, 2});
  EXPECT_EQ(m[0], 2.0f);
  EXPECT_TRUE(std::isnan(m[1]));
  EXPECT_EQ(m[2], 0.5f);
}

TEST(BatchReference, ReadsOnlyTheTwentyLeadingFramesOfTheOrder) {
  // 21 frames, so exactly one frame falls beyond the leading twenty of the reference order.
  Stack s(21);
  const auto& frames = s.stacker->ledger().frames;
  ASSERT_EQ(frames.size(), 21u);
  const std::vector<std::size_t> order =
      stack::LiveStacker::normalization_reference_order(s.stacker->ledger());
  const auto plan = normalization::BackgroundSamples::plan(kW, kH, 1, 64);
  replay::MastersCache masters;
  const BatchStackOptions o;
  // The frame ranked 21st is not read: a change of its source goes unnoticed.
  ASSERT_TRUE(advance_mtime(frames[order[20]].source->path));
  auto without = normalization_reference(*s.stacker, plan, masters, nullptr, o);
  ASSERT_OK(without);
  // The reference has one value per planned background sample.
  EXPECT_EQ(without->size(), plan.total());
  // The frame ranked 20th is read.
  const fs::path twentieth = frames[order[19]].source->path;
  ASSERT_TRUE(advance_mtime(twentieth));
  EXPECT_ERROR(
      normalization_reference(*s.stacker, plan, masters, nullptr, o),
      "stacking error: " + twentieth.string() + " changed since it was stacked; rebuild the stack");
}

TEST(BatchReference, BandAndTaskRoutesGiveTheSameMeanImage) {
  Stack s;
  EXPECT_FALSE(stack::background_samples(*s.stacker));  // not a local-background stack
  const calibration::CalibrationMasters masters{};
  replay::MastersCache sets;
  // The order is deliberately unsorted, because float sums depend on order and the routes must add
  // frames in the order chosen.
  const std::vector<std::size_t> chosen{2, 0, 1};
  BatchStackOptions o;
  auto tasks = normalization_reference_image(*s.stacker, chosen, sets, nullptr, o);
  ASSERT_OK(tasks);
  // The per-sample mean of the globally normalized frames, added in chosen order.
  std::vector<float> sums(kW * kH, 0.0f);
  std::vector<std::uint16_t> counts(kW * kH, 0);
  for (std::size_t i : chosen) {
    auto f = s.stacker->normalization_reference_frame(i, masters, nullptr);
    ASSERT_OK(f);
    for (std::size_t j = 0; j < sums.size(); ++j) {
      // Non-finite samples are skipped and are not counted, which gives the NaN case in mean.
      if (!std::isfinite(f->samples()[j])) continue;
      sums[j] += f->samples()[j];
      ++counts[j];
    }
  }
  const std::vector<float> want = mean(sums, counts);
  // Bit patterns are compared so that NaN samples compare equal and no rounding difference can
  // hide.
  auto bits = [](std::span<const float> v) {
    std::vector<std::uint32_t> out;
    for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
    return out;
  };
  EXPECT_EQ(bits(tasks->samples()), bits(want));
  auto cache = stack::FrameCache::create(s.dir.path(), 3, std::nullopt);
  ASSERT_TRUE(cache.has_value());
  for (std::size_t i = 0; i < 3; ++i) {
    // Each frame is prepared into the cache, so the band route reads kept copies; every slot must
    // end up kKept.
    ASSERT_OK(
        s.stacker->prepared_into(i, s.stacker->ledger().frames[i], masters, cache->get(), {}));
    ASSERT_EQ((*cache)->slot(i), stack::CacheSlot::kKept);
  }
  // A 1 GiB budget and a zero budget must both reproduce the task route's bits exactly.
  for (std::uint64_t budget : {std::uint64_t{1} << 30, std::uint64_t{0}}) {
    o.memory_budget = budget;
    auto bands = normalization_reference_image(*s.stacker, chosen, sets, cache->get(), o);
    ASSERT_OK(bands);
    EXPECT_EQ(bits(bands->samples()), bits(want)) << budget;
  }
  // A changed source is still detected even when kept cache copies exist.
  ASSERT_TRUE(advance_mtime(s.paths[0]));
  EXPECT_ERROR(normalization_reference_image(*s.stacker, chosen, sets, cache->get(), o),
               "stacking error: " + s.paths[0].string() +
                   " changed since it was stacked; rebuild the stack");
}

}  // namespace
}  // namespace quorb_stacking::batch
