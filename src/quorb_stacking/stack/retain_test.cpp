/*
 * Tests retain_frames, which starts a frame cache for a stacker that already holds admitted
 * frames. stack_of builds a stacker from a reference and pushes frames - 1 shifted star fields.
 * The tests check that retention makes one slot per admitted frame and keeps the reference in slot
 * 0. They also check that a second call changes nothing, that later pushes append kept slots, and
 * that the cache directory is removed with the stacker. Further cases cover background samples
 * under local-background normalization, a missing scratch directory, a stack that cannot be
 * reintegrated, and an out-of-step cache.
 */
#include <sys/stat.h>

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "quorb_stacking/test_support/star_field.hpp"

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"

namespace quorb_stacking::stack {
namespace {

namespace fs = std::filesystem;
using quorb_base::test_support::TempDir;

constexpr std::size_t kW = 96, kH = 80;

quorb_raster::LinearImage field(double dx, double dy, unsigned seed) {
  std::vector<float> px =
      quorb_stacking::test_support::star_field_samples({kW, kH, 40}, dx, dy, seed);
  return *quorb_raster::LinearImage::create(kW, kH, 1, std::move(px));
}

// The frame count includes the reference. Frame i is shifted by (1.5i, -i) and seeded with 10 + i.
LiveStacker stack_of(const fs::path& dir, int frames, StackOptions options = {}) {
  const fs::path ref = dir / "ref.fits";
  EXPECT_OK(fits::write_linear_fits_f32(ref, field(0, 0, 1), {}));
  auto s = LiveStacker::create(quorb_base::test_support::take_value(fits::FitsFrame::open(ref)), {},
                               options);
  quorb_base::test_support::require(s);
  for (int i = 1; i < frames; ++i) {
    const fs::path p = dir / ("f" + std::to_string(i) + ".fits");
    EXPECT_OK(fits::write_linear_fits_f32(p, field(1.5 * i, -1.0 * i, 10 + i), {}));
    auto d = s->push(quorb_base::test_support::take_value(fits::FitsFrame::open(p)));
    EXPECT_TRUE(d.has_value() && d->index() == 0);
  }
  return std::move(*s);
}

// Counts the direct entries of dir without recursing.
std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST(RetainFrames, CacheCoversEveryAdmittedFrameWithTheReferenceKept) {
  TempDir dir;
  LiveStacker s = stack_of(dir.path(), 2);
  const fs::path scratch = dir.path() / "scratch";
  fs::create_directory(scratch);
  ASSERT_OK(s.retain_frames(scratch));
  FrameCache* cache = s.frame_cache();
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->directory().parent_path(), scratch);
  ASSERT_EQ(cache->size(), 2u);
  EXPECT_EQ(cache->slot(0), CacheSlot::kKept);
  EXPECT_EQ(cache->slot(1), CacheSlot::kEmpty);  // admitted before retention: prepared later
  // Three 8-byte header values plus 4 bytes per sample: 24 + 4*96*80 = 30744 bytes.
  EXPECT_EQ(fs::file_size(cache->frame_path(0)), 24u + 4u * kW * kH);
  // A second call keeps the first cache and makes no directory, wherever it points.
  const fs::path first = cache->directory();
  ASSERT_OK(s.retain_frames(std::nullopt));
  EXPECT_EQ(s.frame_cache()->directory(), first);
  // The scratch directory holds only the first cache's directory.
  EXPECT_EQ(entries(scratch), 1u);
  // Frames admitted from now on append their slots in step with the ledger.
  const fs::path p = dir.path() / "f9.fits";
  ASSERT_OK(fits::write_linear_fits_f32(p, field(2.0, 1.0, 99), {}));
  auto d = s.push(quorb_base::test_support::take_value(fits::FitsFrame::open(p)));
  ASSERT_TRUE(d.has_value() && d->index() == 0);
  EXPECT_EQ(s.frame_cache()->size(), 3u);
  EXPECT_EQ(s.ledger().frames.size(), 3u);
  EXPECT_EQ(s.frame_cache()->slot(2), CacheSlot::kKept);  // staged when prepared
  EXPECT_EQ(fs::file_size(s.frame_cache()->frame_path(2)), 24u + 4u * kW * kH);
  // The directory goes with the stack.
  { LiveStacker gone = std::move(s); }
  EXPECT_FALSE(fs::exists(first));
}

TEST(RetainFrames, LocalBackgroundKeepsTheReferenceSamplesToo) {
  TempDir dir;
  StackOptions options;
  options.normalization = {normalization::NormalizationMode::Kind::kLocalBackground, 32};
  LiveStacker s = stack_of(dir.path(), 1, options);
  ASSERT_OK(s.retain_frames(dir.path()));
  ASSERT_NE(s.frame_cache(), nullptr);
  // Local-background normalization makes the cache keep background samples, so the reference slot
  // gets a samples file too.
  EXPECT_EQ(s.frame_cache()->slot(0), CacheSlot::kKeptWithSamples);
  EXPECT_TRUE(fs::exists(s.frame_cache()->samples_path(0)));
}

TEST(RetainFrames, MissingDirectoryFailsAndRetentionStaysOff) {
  TempDir dir;
  LiveStacker s = stack_of(dir.path(), 1);
  auto r = s.retain_frames(dir.path() / "missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with(
      "stacking error: cannot make a directory for frames kept for reintegration: No such file "
      "or directory"))
      << r.error().message();
  EXPECT_EQ(s.frame_cache(), nullptr);
}

TEST(RetainFrames, AStackThatCannotBeReintegratedKeepsNothing) {
  TempDir dir;
  // reintegration_unavailable has a value for this stacker, so retain_frames succeeds but creates
  // no cache and no files.
  auto s = LiveStacker::from_prepared(field(0, 0, 1), {}, {}, {}, {}, true,
                                      ReferenceAlignment{ReferenceAlignment::Own{}});
  ASSERT_OK(s);
  ASSERT_TRUE(s->reintegration_unavailable().has_value());
  ASSERT_OK(s->retain_frames(dir.path()));
  EXPECT_EQ(s->frame_cache(), nullptr);
  EXPECT_EQ(entries(dir.path()), 0u);
}

TEST(RetainFrames, AttachingACacheOutOfStepIsAnInternalFault) {
  TempDir dir;
  LiveStacker s = stack_of(dir.path(), 2);
  // A one-slot cache against two admitted frames throws, and the stacker keeps no cache.
  EXPECT_THROW(s.attach_frame_cache(*FrameCache::create(dir.path(), 1, std::nullopt)),
               std::logic_error);
  EXPECT_EQ(s.frame_cache(), nullptr);
}

}  // namespace
}  // namespace quorb_stacking::stack
