/*
 * Checks the ledger's records and staged files in a temporary directory. The tests cover
 * FrameSource's full-scale and stamp rules, SourceStamp for times before and after the epoch, and
 * which calibration set counts as current. They also check how StagedFrame's commit, moves and
 * destruction rename or delete staged files. Small helpers write files of known length and build
 * single-pixel frames with chosen bounds.
 */
#include "quorb_stacking/stack/ledger.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_stacking::stack {
namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the file is complete before the
// next line reads it; the default text gives a length of 1.
void touch(const fs::path& p, const char* text = "x") {
  std::ofstream(p) << text;
}

// A 1×1 single-channel image holding 0, with the given path and bounds; every other field is given
// an empty or zero value.
fits::FitsFrame frame(fs::path path, std::optional<std::pair<double, double>> bounds) {
  return fits::FitsFrame{*quorb_raster::LinearImage::create(1, 1, 1, {0.0f}),
                         {},
                         std::move(path),
                         std::nullopt,
                         0,
                         0,
                         std::nullopt,
                         bounds};
}

TEST(FrameSource, FullScaleComesFromBoundsStartingAtZero) {
  quorb_base::test_support::TempDir dir;
  const fs::path file = dir.path() / "light.xisf";
  // Five bytes, so every stamp taken in the loop must report a length of 5.
  touch(file, "12345");
  struct Case {
    std::optional<std::pair<double, double>> bounds;
    std::optional<float> full_scale;
  };
  // Each row pairs bounds with the expected full scale. Only a zero lower bound (including -0.0)
  // with a positive, finite upper bound yields one.
  const Case cases[] = {
      {std::pair{0.0, 1.0}, 1.0f},
      {std::pair{-0.0, 65535.0}, 65535.0f},
      {std::pair{0.5, 1.0}, std::nullopt},
      {std::pair{0.0, 0.0}, std::nullopt},
      {std::pair{0.0, std::numeric_limits<double>::infinity()}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto src = FrameSource::of(frame(file, c.bounds));
    ASSERT_TRUE(src.has_value());
    EXPECT_EQ(src->path, file);
    EXPECT_EQ(src->normalized_full_scale, c.full_scale);
    ASSERT_TRUE(src->stamp.has_value());
    EXPECT_EQ(src->stamp->length, 5u);
  }
  // An empty path gives no source at all, unlike the missing file below, which still gets one.
  EXPECT_FALSE(FrameSource::of(frame({}, std::nullopt)).has_value());
  // A missing file still has a source, without a stamp.
  auto missing = FrameSource::of(frame(dir.path() / "gone.fits", std::nullopt));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->stamp.has_value());
}

TEST(SourceStamp, TimesBeforeTheEpochGiveNoStamp) {
  quorb_base::test_support::TempDir dir;
  const fs::path file = dir.path() / "old.fits";
  touch(file);
  // Sets the access and modification times to the same value, and fails the test if the call
  // fails.
  auto set_time = [&](long seconds, long nanos) {
    const struct timespec t[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), t, 0), 0);
  };
  // One year before the epoch is tv_sec -31,536,000, which of refuses.
  set_time(-365L * 86400, 0);
  EXPECT_FALSE(SourceStamp::of(file).has_value());
  // 7 s and 25 ns after the epoch must come back exactly, so the nanosecond field is carried
  // through and not dropped.
  set_time(7, 25);
  auto stamp = SourceStamp::of(file);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->modified_seconds, 7u);
  EXPECT_EQ(stamp->modified_nanos, 25u);
}

TEST(Ledger, TheCurrentCalibrationSetIsTheLastOne) {
  const auto bias = CalibrationRecord::from_paths(fs::path("bias.fits"), {}, {}, {});
  const auto dark = CalibrationRecord::from_paths({}, fs::path("dark.fits"), {}, 30.0);
  Ledger none;
  // With no sets the current index is still 0, although index 0 does not exist.
  EXPECT_EQ(none.current_calibration(), 0U);
  none.set_current_calibration(bias);  // dropped: there is no set to replace
  EXPECT_TRUE(none.calibrations.empty());
  Ledger two;
  // Two sets with the last one absent: index 1 is current even though it holds no record.
  two.calibrations = {bias, std::nullopt};
  EXPECT_EQ(two.current_calibration(), 1U);
  two.set_current_calibration(dark);
  EXPECT_EQ(two.calibrations, (std::vector<std::optional<CalibrationRecord>>{bias, dark}));
  // Setting nullopt replaces the current record with an absent one and leaves earlier sets alone.
  two.set_current_calibration(std::nullopt);
  EXPECT_EQ(two.calibrations, (std::vector<std::optional<CalibrationRecord>>{bias, std::nullopt}));
}

TEST(StagedFrame, CommitRenamesWhatItCanAndDropDeletesTheRest) {
  quorb_base::test_support::TempDir dir;
  const fs::path cache = dir.path() / "cache";
  fs::create_directory(cache);
  // Staged files are created outside the cache directory, so a successful commit must move them
  // into it.
  auto staged = [&](int k, bool samples) {
    const fs::path f = dir.path() / ("staged-" + std::to_string(k) + ".f32");
    const fs::path s = dir.path() / ("staged-" + std::to_string(k) + ".samples");
    touch(f);
    if (samples) touch(s);
    return StagedFrame(f, samples ? std::optional(s) : std::nullopt);
  };
  // A default value has no frame path, so commit reports empty without touching the directory.
  EXPECT_EQ(StagedFrame().commit(cache, 0), CacheSlot::kEmpty);
  {
    StagedFrame s = staged(1, false);
    // With no samples path the slot is only kept.
    EXPECT_EQ(s.commit(cache, 1), CacheSlot::kKept);
  }
  // This is checked after the scope ends, so the destructor has run; the renamed file must survive
  // it.
  EXPECT_TRUE(fs::exists(cache / "frame-1.f32"));
  {
    StagedFrame s = staged(2, true);
    EXPECT_EQ(s.commit(cache, 2), CacheSlot::kKeptWithSamples);
  }
  EXPECT_TRUE(fs::exists(cache / "frame-2.samples"));
  {
    // The cache directory is gone: the rename fails, the frame is still admitted with an empty
    // slot, and both staged files are deleted.
    StagedFrame s = staged(3, true);
    EXPECT_EQ(s.commit(dir.path() / "missing", 3), CacheSlot::kEmpty);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "staged-3.f32"));
  EXPECT_FALSE(fs::exists(dir.path() / "staged-3.samples"));
  {
    // The staged samples file has vanished: its rename fails, the frame is still kept.
    const fs::path f = dir.path() / "staged-5.f32";
    touch(f);
    // The samples path is never created, so its rename is the one that fails.
    StagedFrame s(f, dir.path() / "staged-5.samples");
    EXPECT_EQ(s.commit(cache, 5), CacheSlot::kKept);
  }
  EXPECT_TRUE(fs::exists(cache / "frame-5.f32"));
  EXPECT_FALSE(fs::exists(cache / "frame-5.samples"));
  {
    StagedFrame s = staged(4, true);
    // The move hands both files to moved, so they must still exist while only s would have lost
    // them.
    StagedFrame moved = std::move(s);
    EXPECT_TRUE(fs::exists(dir.path() / "staged-4.f32"));
  }
  // Once moved is dropped, both of its uncommitted staged files are deleted.
  EXPECT_FALSE(fs::exists(dir.path() / "staged-4.f32"));
  EXPECT_FALSE(fs::exists(dir.path() / "staged-4.samples"));
}

}  // namespace
}  // namespace quorb_stacking::stack
