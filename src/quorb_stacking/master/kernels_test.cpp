// Leave-one-out kernels, dark screening and the flat scratch integration.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_base/test_support/expected.hpp"
#include "quorb_stacking/master/dark_screening.hpp"
#include "quorb_stacking/master/flat_scratch.hpp"
#include "quorb_stacking/master/leave_one_out.hpp"

namespace quorb_stacking::master {
namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Per-position values of several inputs run through both passes.
struct Combined {
  std::vector<float> master;
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  std::uint64_t fallback = 0;
};

Combined combine(const std::vector<std::vector<float>>& inputs, float low, float high) {
  const std::size_t n = inputs[0].size();
  std::vector<float> mean(n, 0), m2(n, 0), combined(n, 0);
  std::vector<std::uint32_t> count(n, 0);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    accumulate_frame(mean, m2, inputs[i], static_cast<float>(i + 1));
  Combined out;
  for (const auto& x : inputs) {
    auto t = integrate_frame(combined, count, x, mean, m2, inputs.size(), low, high);
    EXPECT_TRUE(t.has_value());
    out.accepted += t->first;
    out.rejected += t->second;
  }
  out.fallback = fall_back_to_mean(combined, count, mean);
  out.master = combined;
  return out;
}

TEST(LeaveOneOut, TableOfPositions) {
  // Two inputs: no test. 10, 10, 100: the outlier alone is rejected through the exact-agreement
  // branch. 0, 1000, 0, 1000 at sigma 0.5: all rejected, the position falls back to 500.
  const Combined two = combine({{1, 5}, {3, 9}}, 3, 3);
  EXPECT_EQ(two.master, (std::vector<float>{2, 7}));
  EXPECT_EQ(two.rejected, 0u);
  const Combined outlier = combine({{10}, {10}, {100}}, 3, 3);
  EXPECT_EQ(outlier.master, std::vector<float>{10});
  EXPECT_EQ(outlier.accepted, 2u);
  EXPECT_EQ(outlier.rejected, 1u);
  const Combined same = combine({{7, -2}, {7, -2}, {7, -2}, {7, -2}}, 3, 3);
  EXPECT_EQ(same.master, (std::vector<float>{7, -2}));
  EXPECT_EQ(same.rejected, 0u);
  const Combined split = combine({{0}, {1000}, {0}, {1000}}, 0.5f, 0.5f);
  EXPECT_EQ(split.rejected, 4u);
  EXPECT_EQ(split.fallback, 1u);
  EXPECT_EQ(split.master, std::vector<float>{500});
  // When the other inputs agree exactly the band is eight float epsilons: 1 + 6 epsilons beside
  // 1 and 1 is kept, 1 + 12 epsilons is rejected.
  constexpr float kEps = 0x1p-23f;
  const Combined band = combine({{1, 1}, {1, 1}, {1 + 6 * kEps, 1 + 12 * kEps}}, 3, 3);
  EXPECT_EQ(band.master, (std::vector<float>{1 + 2 * kEps, 1}));
  EXPECT_EQ(band.rejected, 1u);
}

TEST(LeaveOneOut, AsymmetricSigmas) {
  // Eight inputs alternating 0 and 2, then at one position a ninth 2.2 s below and at the
  // other one 2.2 s above its leave-one-out mean (the others lie within 1.13 s): sigma_low 1.5
  // rejects the low one, sigma_high 5 keeps the high one.
  std::vector<std::vector<float>> in;
  for (int i = 0; i < 8; ++i) in.push_back({i % 2 == 0 ? 0.0f : 2.0f, i % 2 == 0 ? 0.0f : 2.0f});
  in.push_back({-1.35f, 3.35f});
  const Combined c = combine(in, 1.5f, 5);
  EXPECT_EQ(c.rejected, 1u);
  EXPECT_EQ(c.accepted, 17u);
  // The low one is the one left out: its position is the mean of the eight, the other of nine.
  EXPECT_NEAR(c.master[0], 1.0f, 1e-6f);
  EXPECT_NEAR(c.master[1], (8.0f + 3.35f) / 9.0f, 1e-6f);
}

TEST(LeaveOneOut, CountLimit) {
  std::vector<float> combined{0}, mean{1}, m2{0}, x{1};
  std::vector<std::uint32_t> count{std::numeric_limits<std::uint32_t>::max()};
  EXPECT_ERROR(integrate_frame(combined, count, x, mean, m2, 2, 3, 3),
               "calibration error: too many calibration frames");
}

TEST(LeaveOneOut, NonFiniteSearchCoversEveryChunk) {
  for (std::size_t len : {1u, 16384u, 16385u, 50000u}) {
    for (float bad :
         {kNan, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
      std::vector<float> v(len, 1.0f);
      EXPECT_FALSE(has_non_finite(v));
      v.back() = bad;
      EXPECT_TRUE(has_non_finite(v)) << len;
    }
  }
}

TEST(DarkScreening, MeasureAndScreen) {
  std::vector<float> ten{4, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  const DarkLevel one = DarkLevel::measure(ten);
  EXPECT_EQ(one.level, 4.0f);
  EXPECT_EQ(one.noise, 0.0f);
  std::vector<float> four(64, 99.0f);
  for (int i = 0; i < 4; ++i) four[16 * i] = static_cast<float>(i + 1);
  const DarkLevel d = DarkLevel::measure(four);
  EXPECT_EQ(d.level, 2.5f);
  EXPECT_EQ(d.noise, 1.4826f);
  EXPECT_EQ(DarkLevel::measure(std::vector<float>{kNan}).level, 0.0f);

  const std::vector<DarkLevel> levels{{100.0f, 2.0f}, {100.4f, 2.0f}, {180.0f, 2.0f}};
  const auto reasons = screen_dark_levels(levels, 5.0f);
  ASSERT_EQ(reasons.size(), 3u);
  EXPECT_FALSE(reasons[0]);
  EXPECT_FALSE(reasons[1]);
  EXPECT_EQ(reasons[2].value_or(""),
            "stray light: level 180.0 sits 80.0 above the quietest dark, more than 5 times its "
            "pixel noise of 2.0");
  // Of two equal lowest levels the first is the quietest: its noise sets the threshold.
  const std::vector<DarkLevel> tied{{50.0f, 1.0f}, {50.0f, 2.0f}, {53.0f, 1.0f}};
  const auto r2 = screen_dark_levels(tied, 2.5f);
  EXPECT_FALSE(r2[0]);
  EXPECT_FALSE(r2[1]);
  EXPECT_EQ(r2[2].value_or(""),
            "stray light: level 53.0 sits 3.0 above the quietest dark, more than 2.5 times its "
            "pixel noise of 1.0");
  EXPECT_TRUE(screen_dark_levels({}, 1.0f).empty());
  EXPECT_FALSE(screen_dark_levels(std::vector<DarkLevel>{{kNan, 0}, {1, 0}}, 1.0f)[0]);
}

TEST(FlatTileLength, Formula) {
  const struct {
    std::uint64_t samples, inputs, expected;
  } ok[] = {
      {100000000, 2, 5592404}, {100000000, 100, 166110}, {100000000, 8388607, 1}, {10, 2, 10}};
  for (const auto& c : ok)
    EXPECT_EQ(flat_tile_length(c.samples, c.inputs, kFlatBudgetBytes).value_or(0), c.expected);
  EXPECT_ERROR(
      flat_tile_length(10, 8388608, kFlatBudgetBytes),
      "calibration error: flat integration tile budget cannot hold one pixel across all inputs");
  EXPECT_ERROR(flat_tile_length(10, 16777217, kFlatBudgetBytes),
               "calibration error: flat master scratch dimensions exceed the supported size");
  EXPECT_ERROR(flat_tile_length(10, 1, kFlatBudgetBytes),
               "calibration error: flat integration requires at least two nonempty frames");
  EXPECT_ERROR(flat_tile_length(0, 5, kFlatBudgetBytes),
               "calibration error: flat integration requires at least two nonempty frames");
  EXPECT_ERROR(flat_tile_length(std::uint64_t{1} << 62, 8, kFlatBudgetBytes),
               "calibration error: flat master scratch dimensions exceed the supported size");
}

// Appends the inputs (input-major) and integrates them with the given budget.
std::expected<IntegratedFlat, Error> integrate(const std::vector<std::vector<float>>& inputs,
                                               float sigma, std::optional<std::uint64_t> required,
                                               std::uint64_t budget = kFlatBudgetBytes,
                                               std::vector<MasterProgress>* seen = nullptr) {
  auto scratch = FlatScratch::create();
  EXPECT_TRUE(scratch.has_value());
  for (const auto& in : inputs) {
    QUORB_TRY(scratch->append(in, {}));
  }
  ProgressCallback progress;
  if (seen) progress = [seen](const MasterProgress& p) { seen->push_back(p); };
  return std::move(*scratch).integrate_with_budget(sigma, sigma, required, {}, progress, budget);
}

TEST(FlatScratch, FileIsExclusivePrivateAndRemoved) {
  std::filesystem::path where;
  {
    auto s = FlatScratch::create();
    ASSERT_TRUE(s.has_value());
    where = s->path();
    EXPECT_EQ(where.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_EQ(where.filename().string().rfind("quorb-flat-", 0), 0u);
    EXPECT_EQ(where.filename().string().size(), 17u);
    EXPECT_EQ(std::filesystem::status(where).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(s->append(std::vector<float>{1, 2, 3}, {}).has_value());
    EXPECT_EQ(std::filesystem::file_size(where), 12u);
  }
  EXPECT_FALSE(std::filesystem::exists(where));
  // Integration removes the file whatever its outcome.
  auto s = FlatScratch::create();
  where = s->path();
  ASSERT_TRUE(s->append(std::vector<float>{1}, {}).has_value());
  EXPECT_ERROR(std::move(*s).integrate(3, 3, std::nullopt, {}, {}),
               "calibration error: flat integration requires at least two nonempty frames");
  EXPECT_FALSE(std::filesystem::exists(where));
}

TEST(FlatScratch, PositionCases) {
  // Two inputs: plain mean, nothing rejected.
  auto two = integrate({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}, 3,
                       std::nullopt);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->samples, (std::vector<float>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(two->rejected_samples, 0u);
  EXPECT_EQ(two->accepted_samples, 20u);
  // 1, 1, 1, 100 at sigma 3; three equal values; a tiny sigma rejecting an even split.
  auto mixed = integrate({{1, 5, 1}, {1, 5, 1}, {1, 5, 2}, {100, 5, 2}}, 3, std::nullopt);
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->samples[0], 1.0f);
  EXPECT_EQ(mixed->samples[1], 5.0f);
  EXPECT_EQ(mixed->rejected_samples, 1u);
  EXPECT_EQ(mixed->input_tallies[3], (InputStatistics{2, 1, 0}));
  auto split = integrate({{0}, {0}, {1000}, {1000}}, 1e-3f, std::nullopt);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->samples[0], 500.0f);
  EXPECT_EQ(split->fallback_pixels, 1u);
  EXPECT_EQ(split->minimum_coverage, 0u);
  // Three inputs are clipped: 100 beside 10 and 10 is rejected. With the MAD 0 the band is
  // eight float epsilons of the centre, so 1 + 6 epsilons beside 1 and 1 is kept.
  constexpr float kEps = 0x1p-23f;
  auto three = integrate({{1, 10}, {1, 10}, {1 + 6 * kEps, 100}}, 3, std::nullopt);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->samples, (std::vector<float>{1 + 2 * kEps, 10}));
  EXPECT_EQ(three->rejected_samples, 1u);
  EXPECT_EQ(three->input_tallies[2], (InputStatistics{1, 1, 0}));
  // Values near the float range are scaled first, so the spread does not overflow: ±3e38 lie
  // 0.67 spreads from the centre 0, beyond the 0.5 of sigma 0.5, and all four are rejected.
  auto huge = integrate({{-3e38f}, {-3e38f}, {0}, {3e38f}, {3e38f}}, 0.5f, std::nullopt);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->rejected_samples, 4u);
  EXPECT_EQ(huge->samples[0], 0.0f);
}

TEST(FlatScratch, TilesAndProgressDoNotChangeTheResult) {
  std::vector<std::vector<float>> in(5, std::vector<float>(1000));
  for (std::size_t i = 0; i < in.size(); ++i)
    for (std::size_t k = 0; k < 1000; ++k)
      in[i][k] =
          static_cast<float>((k * 7 + i * 13) % 17) + (k % 97 == 0 && i == 2 ? 500.0f : 0.0f);
  std::vector<MasterProgress> seen;
  // 5 inputs: 4·5·T + 4·T + 4·5 ≤ 500 gives T = 20, so 50 tiles.
  auto small = integrate(in, 2, std::nullopt, 500, &seen);
  auto big = integrate(in, 2, std::nullopt);
  ASSERT_TRUE(small.has_value());
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(small->samples, big->samples);
  EXPECT_EQ(small->rejected_samples, big->rejected_samples);
  ASSERT_EQ(seen.size(), 51u);
  EXPECT_EQ(seen.front(), (MasterProgress{0, 50, 3}));
  EXPECT_EQ(seen.back(), (MasterProgress{50, 50, 3}));
}

TEST(FlatScratch, Refusals) {
  EXPECT_ERROR(integrate({{1, 2}, {1, 2, 3}}, 3, std::nullopt),
               "calibration error: flat scratch dimensions changed");
  EXPECT_ERROR(integrate({{1, kNan}, {1, 2}}, 3, std::nullopt),
               "calibration error: unexpected non-finite sample in flat scratch storage");
  EXPECT_ERROR(integrate({{1, std::numeric_limits<float>::infinity()}, {1, 2}}, 3, 2),
               "calibration error: unexpected non-finite sample in flat scratch storage");
  EXPECT_ERROR(integrate({{1, 2}}, 3, std::nullopt),
               "calibration error: flat integration requires at least two nonempty frames");
  // Coverage 2 with one unmasked value at one position, after the whole integration.
  EXPECT_ERROR(integrate({{1, kNan, 1}, {1, kNan, 1}, {1, 2, kNan}}, 3, 2),
               "flat master has insufficient coverage: 1 samples have fewer than 2 unmasked "
               "retained inputs (observed range 1..3, 3 masked input samples); capture more sky "
               "flats with greater star motion or use a different flat set; masked samples were "
               "not used to fill gaps");
  auto masked = integrate({{1, kNan, 1}, {1, 2, 1}, {1, 2, kNan}}, 3, 2);
  ASSERT_TRUE(masked.has_value());
  EXPECT_EQ(masked->masked_samples, 2u);
  EXPECT_EQ(masked->masked_pixels, 2u);
  EXPECT_EQ(masked->low_coverage_samples, 2u);
  // Cancelling between the reads of a tile.
  auto s = FlatScratch::create();
  const auto where = s->path();
  ASSERT_TRUE(s->append(std::vector<float>{1, 2}, {}).has_value());
  ASSERT_TRUE(s->append(std::vector<float>{1, 2}, {}).has_value());
  int calls = 0;
  EXPECT_ERROR(std::move(*s).integrate(3, 3, std::nullopt, [&] { return ++calls == 3; }, {}),
               "cancelled by the caller");
  EXPECT_FALSE(std::filesystem::exists(where));
}

}  // namespace
}  // namespace quorb_stacking::master
