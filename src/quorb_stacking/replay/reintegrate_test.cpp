/*
 * Tests reintegrate on stacks that stack_of builds in temporary directories. Most checks compare
 * results bit for bit between the band path, which uses a scratch directory that exists, and the
 * whole-frame path, which is forced by pointing at a directory that does not exist. Other tests
 * cover retained and kept-at-admission caches, sources changed or deleted after stacking, stacks
 * that cannot be reintegrated, and drizzle on both paths.
 */
#include "quorb_stacking/replay/reintegrate.hpp"

#include <numeric>

#include <gtest/gtest.h>

#include "quorb_stacking/replay/test_stack.hpp"

namespace quorb_stacking::replay {
namespace {

namespace fs = std::filesystem;
using quorb_base::test_support::TempDir;
using testing::bits_of;
using testing::stack_of;

// Only the scratch directory is set. Passing a missing subdirectory is how these tests force the
// whole-frame path.
ReintegrationRequest in(const fs::path& scratch) {
  ReintegrationRequest r;
  r.scratch_directory = scratch;
  return r;
}

// Compares sample bit patterns, so NaN gaps match exactly. rejected_frames and drizzle are not
// compared here.
void expect_same(const Reintegration& a, const Reintegration& b) {
  EXPECT_EQ(bits_of(a.mean.samples()), bits_of(b.mean.samples()));
  EXPECT_EQ(bits_of(a.variance.samples()), bits_of(b.variance.samples()));
  EXPECT_EQ(a.coverage, b.coverage);
  EXPECT_EQ(a.rejected, b.rejected);
  EXPECT_EQ(a.accepted_frames, b.accepted_frames);
}

struct Config {
  const char* name;
  stack::StackOptions options;
};

// Three configurations: plain, weighted, and local-background normalization, which changes how
// frames are prepared.
std::vector<Config> configs() {
  std::vector<Config> out;
  out.push_back({"global", {}});
  stack::StackOptions weighted;
  weighted.weighting = stack::FrameWeighting::inverse_noise_variance(0.05f, 20.0f);
  out.push_back({"weighted", weighted});
  stack::StackOptions local;
  local.normalization = {normalization::NormalizationMode::Kind::kLocalBackground, 32};
  out.push_back({"local background", local});
  return out;
}

TEST(Reintegrate, BandAndWholeFramePathsGiveTheSameBits) {
  for (const Config& c : configs()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    stack::LiveStacker s = stack_of(dir.path(), 6, c.options);
    auto band = reintegrate(s, in(dir.path()));
    ASSERT_TRUE(band.has_value()) << band.error().message();
    // No cache can be made inside a missing directory: every frame is read from its source.
    auto whole = reintegrate(s, in(dir.path() / "missing"));
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    expect_same(*band, *whole);
    EXPECT_EQ(band->accepted_frames, 6u);
    // A nonzero total shows that sample rejection actually ran, so agreement between the paths is
    // not trivial.
    EXPECT_GT(std::accumulate(band->rejected.begin(), band->rejected.end(), 0ull), 0ull);
    // The cache made for the call is gone with it.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".quorb-reintegrate")) << e.path();
    }
    // A retained cache gives the same result again, before and after it holds every frame.
    ASSERT_OK(s.retain_frames(dir.path()));
    auto first = reintegrate(s, in(dir.path()));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    expect_same(*band, *first);
    for (std::size_t i = 0; i < 6; ++i)
      EXPECT_NE(s.frame_cache()->slot(i), stack::CacheSlot::kEmpty);
    auto again = reintegrate(s, in(dir.path()));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    expect_same(*band, *again);
  }
}

TEST(Reintegrate, FramesKeptAtAdmissionGiveTheBitsOfTheSourceFiles) {
  stack::StackOptions drizzle;
  drizzle.cfa_integration = stack::CfaIntegration::kBayerDrizzle;
  stack::StackOptions local;
  local.normalization = {normalization::NormalizationMode::Kind::kLocalBackground, 32};
  const struct {
    const char* name;
    stack::StackOptions options;
    bool bayer;
  } cases[] = {{"mono", {}, false},
               {"Bayer interpolated", {}, true},
               {"Bayer interpolated, local background", local, true},
               {"Bayer drizzle", drizzle, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir retained_dir, source_dir;
    // The fourth argument keeps frames at admission. Each kept stack is compared with a plain
    // stack reread from its source files through the whole-frame path.
    stack::LiveStacker retained = stack_of(retained_dir.path(), 5, c.options, true, c.bayer);
    ASSERT_EQ(retained.reference().channels(), c.bayer ? 3u : 1u);
    for (std::size_t i = 0; i < 5; ++i)
      ASSERT_NE(retained.frame_cache()->slot(i), stack::CacheSlot::kEmpty) << i;
    auto kept = reintegrate(retained, in(retained_dir.path()));
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    stack::LiveStacker plain = stack_of(source_dir.path(), 5, c.options, false, c.bayer);
    auto reread = reintegrate(plain, in(source_dir.path() / "missing"));
    ASSERT_TRUE(reread.has_value()) << reread.error().message();
    expect_same(*kept, *reread);
  }
}

// The source check runs in both cases, so even frames kept in the cache fail once their file's
// modification time moves by 5 seconds.
TEST(Reintegrate, ASourceTouchedAfterStackingFailsTheCall) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "every frame cached" : "no cache");
    TempDir dir;
    stack::LiveStacker s = stack_of(dir.path(), 4, {}, cached);
    if (cached) {
      ASSERT_TRUE(reintegrate(s, in(dir.path())).has_value());
      for (std::size_t i = 0; i < 4; ++i)
        ASSERT_EQ(s.frame_cache()->slot(i), stack::CacheSlot::kKept);
    }
    const fs::path touched = dir.path() / "f2.fits";
    fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(5));
    auto r = reintegrate(s, in(dir.path()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "stacking error: " + touched.string() +
                                       " changed since it was stacked; rebuild the stack");
  }
}

TEST(Reintegrate, AKeptFileDeletedBehindTheStacksBackIsReadAgain) {
  TempDir dir;
  stack::LiveStacker s = stack_of(dir.path(), 5, {}, true);
  auto before = reintegrate(s, in(dir.path()));
  ASSERT_TRUE(before.has_value()) << before.error().message();
  ASSERT_EQ(s.frame_cache()->slot(2), stack::CacheSlot::kKept);
  // Deleting a kept file sets its slot to kFailed, and the frame is read again from its source.
  // The result is unchanged and the other slots keep their state.
  fs::remove(s.frame_cache()->frame_path(2));
  auto after = reintegrate(s, in(dir.path()));
  ASSERT_TRUE(after.has_value()) << after.error().message();
  expect_same(*before, *after);
  EXPECT_EQ(s.frame_cache()->slot(2), stack::CacheSlot::kFailed);
  EXPECT_EQ(s.frame_cache()->slot(3), stack::CacheSlot::kKept);
}

TEST(Reintegrate, AStackThatCannotBeReintegratedIsRefusedWithItsReason) {
  // Frames supplied as pixels have no file to reread, so the call is refused with the reason the
  // stack gives.
  auto s = stack::LiveStacker::from_prepared(
      testing::star_field(0, 0, 1), {}, {}, {}, {}, true,
      stack::ReferenceAlignment{stack::ReferenceAlignment::Own{}});
  ASSERT_OK(s);
  auto r = reintegrate(*s, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "stacking error: admitted frame 1 was supplied as pixels rather than read from a file");
}

}  // namespace
}  // namespace quorb_stacking::replay

namespace quorb_stacking::replay {
namespace {

// Drizzling must leave the integration planes equal to the plain run. Its 2x output must also
// match bit for bit between the two paths.
TEST(Reintegrate, DrizzledOnBothPathsGivesTheSameStacks) {
  TempDir dir;
  stack::LiveStacker s = stack_of(dir.path(), 5);
  auto plain = reintegrate(s, in(dir.path()));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_FALSE(plain->drizzle.has_value());
  ReintegrationRequest band_request = in(dir.path());
  band_request.drizzle = drizzle::DrizzleSettings{2, std::nullopt};
  auto band = reintegrate(s, band_request);
  ASSERT_TRUE(band.has_value()) << band.error().message();
  ReintegrationRequest whole_request = in(dir.path() / "missing");
  whole_request.drizzle = drizzle::DrizzleSettings{2, std::nullopt};
  auto whole = reintegrate(s, whole_request);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  expect_same(*plain, *band);
  expect_same(*plain, *whole);
  ASSERT_TRUE(band->drizzle.has_value());
  ASSERT_TRUE(whole->drizzle.has_value());
  const drizzle::DrizzleResult& d = *band->drizzle;
  EXPECT_EQ(d.scale, 2u);
  EXPECT_EQ(d.image.width(), 2 * testing::kW);
  EXPECT_EQ(d.image.height(), 2 * testing::kH);
  EXPECT_EQ(bits_of(d.image.samples()), bits_of(whole->drizzle->image.samples()));
  EXPECT_EQ(bits_of(d.weight.samples()), bits_of(whole->drizzle->weight.samples()));
}

// Scale 5 is outside the accepted range, and the drizzle error comes back as a stacking error.
TEST(Reintegrate, BadDrizzleSettingsFailTheCall) {
  TempDir dir;
  stack::LiveStacker s = stack_of(dir.path(), 2);
  ReintegrationRequest r = in(dir.path());
  r.drizzle = drizzle::DrizzleSettings{5, std::nullopt};
  auto got = reintegrate(s, r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "stacking error: drizzle scale must be 1 to 4");
}

}  // namespace
}  // namespace quorb_stacking::replay
