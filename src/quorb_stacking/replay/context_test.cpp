/*
 * Tests of the replay context: the look-ahead table against pool sizes, the mean of sums and
 * counts, MastersCache's borrowing, two-entry eviction and error passing, and a Replay's weight
 * and normalization lookups. A recording loader notes each bias path it is asked for, so the tests
 * can see exactly which sets were loaded and when.
 */
#include "quorb_stacking/replay/context.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_stacking::replay {
namespace {

namespace fs = std::filesystem;

TEST(ReplayContext, LookaheadFollowsThePoolSize) {
  // threads / 6 reaches 2 only from 12 threads on; 6 to 11 threads give 1, the same as fewer.
  const std::pair<std::size_t, std::size_t> cases[] = {{1, 1},  {5, 1},  {6, 1},  {8, 1},
                                                       {11, 1}, {12, 2}, {16, 2}, {64, 2}};
  for (const auto& [threads, depth] : cases)
    EXPECT_EQ(replay_lookahead_for(threads), depth) << threads;
  EXPECT_EQ(replay_lookahead(), replay_lookahead_for(quorb_base::pool::thread_count()));
}

TEST(ReplayContext, MeanOfSumsAndCounts) {
  // A sum of 2 over a count of 4 gives 0.5; a zero count gives NaN.
  const auto m = mean({2.0f, 5.0f}, {4, 0});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], 0.5f);
  EXPECT_TRUE(std::isnan(m[1]));
}

// Set 0 has no record, sets 1 onward point at bias-0.fits, bias-1.fits and so on, and the empty
// last set is the current one.
stack::Ledger ledger_with_sets(std::size_t files) {
  stack::Ledger ledger;
  ledger.calibrations.emplace_back();  // set 0: masters supplied in memory
  for (std::size_t k = 0; k < files; ++k) {
    ledger.calibrations.emplace_back(stack::CalibrationRecord::from_paths(
        fs::path("bias-" + std::to_string(k) + ".fits"), {}, {}, {}));
  }
  ledger.calibrations.emplace_back();  // the current set
  return ledger;
}

TEST(ReplayContext, MastersCacheKeepsTwoOlderSetsAndNeverLoadsTheCurrentOne) {
  std::vector<fs::path> loads;
  MastersCache cache([&](const stack::CalibrationRecord& r) {
    loads.push_back(*r.bias);
    return std::expected<calibration::CalibrationMasters, Error>(calibration::CalibrationMasters{});
  });
  const calibration::CalibrationMasters current{};
  const stack::Ledger one = ledger_with_sets(0);
  stack::Ledger single;
  single.calibrations.emplace_back();
  // With a single set, set 0 is current, so it is borrowed every time and nothing loads.
  for (int k = 0; k < 3; ++k) {
    const auto m = cache.get(single, current, 0);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->get(), &current);
  }
  EXPECT_TRUE(loads.empty());

  const stack::Ledger ledger = ledger_with_sets(3);  // sets 1..3 have files, 4 is current
  EXPECT_EQ(cache.get(ledger, current, 4)->get(), &current);
  std::shared_ptr<const calibration::CalibrationMasters> first;
  // Loads sets 1 and 2, reuses set 1, then loading set 3 evicts set 1 as the oldest: three loads
  // in all.
  for (std::uint32_t s : {1u, 2u, 1u, 3u}) {
    const auto m = cache.get(ledger, current, s);
    ASSERT_TRUE(m) << s;
    if (s == 1 && !first) first = *m;
  }
  EXPECT_EQ(loads, (std::vector<fs::path>{"bias-0.fits", "bias-1.fits", "bias-2.fits"}));
  EXPECT_EQ(cache.cached_sets(), (std::vector<std::uint32_t>{2, 3}));
  EXPECT_NE(first, nullptr);                   // a handle outlives its eviction
  ASSERT_TRUE(cache.get(ledger, current, 1));  // evicted: loaded again
  EXPECT_EQ(loads.size(), 4u);
  EXPECT_EQ(cache.cached_sets(), (std::vector<std::uint32_t>{3, 1}));

  // Set 0 has no record to load from.
  const auto gone = cache.get(ledger, current, 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "stacking error: calibration masters are no longer available");
  static_cast<void>(one);
}

// With the real loader, set 0 is not current (set 1 is) and points at a missing file. The error
// must equal from_fits_paths' own, and nothing is cached.
TEST(ReplayContext, LoadErrorsComeBackUnchanged) {
  MastersCache cache;  // the real loader
  quorb_base::test_support::TempDir dir;
  stack::Ledger ledger;
  ledger.calibrations.emplace_back(
      stack::CalibrationRecord::from_paths(dir.path() / "missing.fits", {}, {}, {}));
  ledger.calibrations.emplace_back();
  const calibration::CalibrationMasters current{};
  const auto r = cache.get(ledger, current, 0);
  ASSERT_FALSE(r);
  const auto direct =
      calibration::CalibrationMasters::from_fits_paths(dir.path() / "missing.fits", {}, {}, {});
  ASSERT_FALSE(direct);
  EXPECT_EQ(r.error().message(), direct.error().message());
  EXPECT_TRUE(cache.cached_sets().empty());
}

TEST(ReplayContext, WeightsAndNormalizationOfAFrame) {
  quorb_base::test_support::TempDir dir;
  const fs::path path = dir.path() / "ref.fits";
  // A single-frame stack: enough stars for the reference preparation.
  std::vector<float> px(160 * 120, 100.0f);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> ux(10, 150), uy(10, 110);
  for (int k = 0; k < 50; ++k) {
    const double sx = ux(rng), sy = uy(rng);
    for (int y = -5; y <= 5; ++y)
      for (int x = -5; x <= 5; ++x) {
        const int X = static_cast<int>(sx) + x, Y = static_cast<int>(sy) + y;
        px[static_cast<std::size_t>(Y) * 160 + X] += static_cast<float>(
            2000.0 * std::exp(-((X - sx) * (X - sx) + (Y - sy) * (Y - sy)) / 3.0));
      }
  }
  ASSERT_OK(
      fits::write_linear_fits_f32(path, *quorb_raster::LinearImage::create(160, 120, 1, px), {}));
  auto s = stack::LiveStacker::create(std::move(*fits::FitsFrame::open(path)), {}, {});
  ASSERT_TRUE(s) << s.error().message();
  Replay plain(*s, {});
  // Without weights: one 1.0 for the single channel of the reference.
  EXPECT_EQ(plain.frame_weights(0), std::vector<float>{1.0f});
  EXPECT_EQ(*plain.normalization(0), s->ledger().frames[0].mapping.normalization());
  batch::BatchStackOptions weighted;
  weighted.frame_weights = std::vector<std::vector<float>>{{0.5f}};
  EXPECT_EQ(Replay(*s, weighted).frame_weights(0), std::vector<float>{0.5f});

  const auto plan = normalization::BackgroundSamples::plan(160, 120, 1, 32);
  // A renormalizer with no fitted map, so normalization(0) fails instead of falling back to the
  // ledger.
  Replay refit(
      *s, {},
      std::make_unique<stack::Renormalizer>(plan, std::vector<float>(plan.total(), 100.0f), 1));
  EXPECT_EQ(refit.normalization(0).error().message(),
            "stacking error: a frame's normalization was never fitted");
}

}  // namespace
}  // namespace quorb_stacking::replay
