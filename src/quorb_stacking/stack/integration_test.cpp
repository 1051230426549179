/*
 * Tests the admission of prepared frames, least_accepted_count and with_source. State holds
 * everything an IntegrationHalf borrows, and each push builds a fresh half over the same
 * accumulator, counters, ledger and optional cache, so successive pushes see one stacker's state.
 * ready() makes an admissible frame with an identity normalization map and a fixed transform, so
 * results can be checked field by field. The cases cover refusal counting, ledger and cache
 * bookkeeping, bit-identical planes after a refused frame, edge cases of the fraction and its
 * least passing count, and the weighted mean.
 */
#include "quorb_stacking/stack/integration.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "quorb_base/test_support/temp_dir.hpp"

namespace quorb_stacking::stack {
namespace {

namespace fs = std::filesystem;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::unique_ptr<ReadyFrame> ready(std::size_t w, std::size_t h, std::size_t c,
                                  std::vector<float> samples) {
  auto image = *quorb_raster::LinearImage::create(w, h, c, std::move(samples));
  auto map = normalization::NormalizationMap::identity(image);
  // The rotation 0.01 and the y translation −3.0 are what the admission test reads back from the
  // result and the ledger.
  const registration::SimilarityTransform t{1.0, 0.01, 2.0, -3.0};
  auto mapping = *registration::RegisteredFrameMapping::create(w, h, t, std::move(map));
  auto f =
      std::make_unique<ReadyFrame>(ReadyFrame{std::move(image), {}, {}, std::move(mapping), t});
  f->matched_stars = 17;
  f->overlap_fraction = 0.9f;
  return f;
}

// A stacker's integration state in one place.
struct State {
  StackOptions options;
  Accumulator accumulator;
  std::uint32_t accepted = 0;
  std::uint32_t rejected = 0;
  std::vector<fs::path> inputs;
  Ledger ledger{{}, {std::nullopt}};
  std::unique_ptr<FrameCache> cache;

  State(std::size_t positions, bool weighted) : accumulator(positions, weighted) {}
  FrameDisposition push(PreparedFrame p) {
    IntegrationHalf half{accumulator, options, accepted, rejected, inputs, ledger, cache.get()};
    return half.integrate(std::move(p));
  }
  // Compares bit patterns rather than floats, so a changed sign of zero or a NaN plane, which
  // float equality would miss or always fail on, shows up.
  std::vector<std::uint32_t> bits() const {
    std::vector<std::uint32_t> out;
    auto add = [&](const auto& plane) {
      for (auto v : plane) {
        std::uint32_t b;
        std::memcpy(&b, &v, 4);
        out.push_back(b);
      }
    };
    add(accumulator.mean);
    add(accumulator.second_moment);
    add(accumulator.coverage);
    add(accumulator.rejection);
    if (accumulator.weight_sums) add(*accumulator.weight_sums);
    return out;
  }
};

TEST(IntegrationHalf, RefusalOfPreparationOnlyCountsTheFrame) {
  State s(4, false);
  auto d = s.push(
      PreparedFrame(FrameRejectionReason::registration_failed(std::string("too few stars"))));
  // Alternative 1 of the disposition is the refusal, alternative 0 the integrated frame.
  ASSERT_EQ(d.index(), 1u);
  EXPECT_EQ(std::get<1>(d).message(), "registration failed: too few stars");
  EXPECT_EQ(s.rejected, 1u);
  EXPECT_EQ(s.accepted, 0u);
  EXPECT_TRUE(s.ledger.frames.empty());
  EXPECT_EQ(s.accumulator.coverage[0], 0u);
}

TEST(IntegrationHalf, AdmissionIntegratesRecordsAndCommits) {
  quorb_base::test_support::TempDir dir;
  State s(4, false);
  s.cache = *FrameCache::create(dir.path(), 0, std::nullopt);
  s.ledger.calibrations.push_back(CalibrationRecord::from_paths("b.fits", {}, {}, {}));
  auto f = ready(2, 2, 1, {1, 2, 3, kNaN});
  // The staged file lies outside the cache directory; commit must move it, so its absence
  // afterwards shows the rename happened.
  const fs::path staged = dir.path() / "staged-0.f32";
  std::ofstream(staged) << "x";
  f->staged.emplace(staged, std::nullopt);
  f->source = FrameSource{"light.fits", std::nullopt, std::nullopt};
  auto d = s.push(PreparedFrame(std::move(f)));
  ASSERT_EQ(d.index(), 0u);
  const IntegratedFrame& got = std::get<0>(d);
  // The NaN is neither accepted nor rejected: 3 accepted of 4 samples gives 0.75, and its position
  // keeps zero coverage.
  EXPECT_EQ(got.accepted_samples, 3u);
  EXPECT_EQ(got.rejected_samples, 0u);
  EXPECT_EQ(got.integrated_fraction, 0.75f);
  EXPECT_EQ(got.matched_stars, 17u);
  EXPECT_EQ(got.mapping.transform().rotation, 0.01);
  EXPECT_EQ(got.rotation, 0.01);
  EXPECT_EQ(s.accepted, 1u);
  ASSERT_EQ(s.ledger.frames.size(), 1u);
  // Index 1 because the calibration pushed above follows the entry the State's ledger starts with.
  EXPECT_EQ(s.ledger.frames[0].calibration, 1u);
  EXPECT_EQ(s.ledger.frames[0].source->path, "light.fits");
  EXPECT_EQ(s.ledger.frames[0].mapping.transform().translation_y, -3.0);
  EXPECT_EQ(s.accumulator.mean[2], 3.0f);
  EXPECT_EQ(s.accumulator.coverage[3], 0u);
  ASSERT_EQ(s.cache->size(), 1u);
  EXPECT_EQ(s.cache->slot(0), CacheSlot::kKept);
  EXPECT_TRUE(fs::exists(s.cache->directory() / "frame-0.f32"));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(s.inputs.empty());

  // A commit that cannot rename still admits the frame, with an empty slot and no staged file.
  fs::remove_all(s.cache->directory());
  auto g = ready(2, 2, 1, {1, 2, 3, 4});
  const fs::path staged2 = dir.path() / "staged-1.f32";
  std::ofstream(staged2) << "x";
  g->staged.emplace(staged2, std::nullopt);
  ASSERT_EQ(s.push(PreparedFrame(std::move(g))).index(), 0u);
  EXPECT_EQ(s.accepted, 2u);
  ASSERT_EQ(s.cache->size(), 2u);
  EXPECT_EQ(s.cache->slot(1), CacheSlot::kEmpty);
  EXPECT_FALSE(fs::exists(staged2));
}

TEST(IntegrationHalf, ACacheOutOfStepWithTheLedgerIsAnInternalFault) {
  quorb_base::test_support::TempDir dir;
  State s(4, false);
  s.ledger.calibrations.push_back(std::nullopt);
  ASSERT_EQ(s.push(PreparedFrame(ready(2, 2, 1, {1, 2, 3, 4}))).index(), 0u);
  // A cache without a slot for the frame already admitted: the next commit would name the new
  // frame's file after the older frame.
  s.cache = *FrameCache::create(dir.path(), 0, std::nullopt);
  try {
    (void)s.push(PreparedFrame(ready(2, 2, 1, {1, 2, 3, 4})));
    FAIL() << "expected an internal fault";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "frame cache slots do not match the admitted frames");
  }
  // Nothing changed on the throw: counters, ledger and cache are as before.
  EXPECT_EQ(s.accepted, 1u);
  EXPECT_EQ(s.ledger.frames.size(), 1u);
  EXPECT_EQ(s.cache->size(), 0u);
  // Back-filled with the earlier frame's slot, the commit appends slot 1.
  s.cache->append_slot(CacheSlot::kEmpty);
  ASSERT_EQ(s.push(PreparedFrame(ready(2, 2, 1, {1, 2, 3, 4}))).index(), 0u);
  EXPECT_EQ(s.cache->size(), 2u);
  EXPECT_EQ(s.ledger.frames.size(), 2u);
}

TEST(IntegrationHalf, TooFewIntegratedSamplesLeaveEveryPlaneBitIdentical) {
  quorb_base::test_support::TempDir dir;
  State s(4, true);
  s.options.acceptance.minimum_integrated_fraction = 0.75f;
  s.options.rejection = RejectionMode::with({3.0f, 3.0f, 2, 1e-6f});
  // Three identical frames first build up the per-position statistics the rejection test measures
  // against.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(s.push(PreparedFrame(ready(2, 2, 1, {10, 10, 10, 10.5f}))).index(), 0u);
  const auto before = s.bits();
  // Two of four samples are rejected outliers: f = 0.5 < 0.75.
  auto f = ready(2, 2, 1, {10, 500, -400, 10.5f});
  // A weighted frame, so the weight-sum plane is also covered by the bit comparison.
  f->weights = {2.0f};
  const fs::path staged = dir.path() / "staged-1.f32";
  std::ofstream(staged) << "x";
  f->staged.emplace(staged, std::nullopt);
  auto d = s.push(PreparedFrame(std::move(f)));
  ASSERT_EQ(d.index(), 1u);
  EXPECT_EQ(std::get<1>(d).message(), "integrated sample fraction 0.500 is below 0.750");
  EXPECT_EQ(s.bits(), before);
  EXPECT_EQ(s.accepted, 3u);
  EXPECT_EQ(s.rejected, 1u);
  EXPECT_EQ(s.ledger.frames.size(), 3u);
  // The refused frame's staged file is dropped with it.
  EXPECT_FALSE(fs::exists(staged));
  // Exactly at the minimum the frame is admitted.
  auto d2 = s.push(PreparedFrame(ready(2, 2, 1, {10, 10, 10, -400})));
  ASSERT_EQ(d2.index(), 0u);
  EXPECT_EQ(std::get<0>(d2).integrated_fraction, 0.75f);
  EXPECT_EQ(std::get<0>(d2).rejected_samples, 1u);
}

TEST(IntegrationHalf, FractionEdgeCases) {
  {
    State s(4, false);
    auto d = s.push(PreparedFrame(ready(2, 2, 1, {kNaN, kNaN, kNaN, kNaN})));
    ASSERT_EQ(d.index(), 1u);
    // The default minimum shown in the message is 0.5, and all-NaN samples give 0 accepted.
    EXPECT_EQ(std::get<1>(d).message(), "integrated sample fraction 0.000 is below 0.500");
    // At minimum 0 the least passing count is 0, so even a frame with nothing accepted is
    // admitted.
    s.options.acceptance.minimum_integrated_fraction = 0;
    auto d0 = s.push(PreparedFrame(ready(2, 2, 1, {kNaN, kNaN, kNaN, kNaN})));
    ASSERT_EQ(d0.index(), 0u);
    EXPECT_EQ(std::get<0>(d0).accepted_samples, 0u);
  }
  {
    // A photosite frame supplies one sample per pixel: the fraction is over pixels.
    State s(100 * 100 * 3, false);
    std::vector<float> px(100 * 100 * 3, kNaN);
    // Exactly one finite value per pixel, cycling through the channels.
    for (std::size_t i = 0; i < 100 * 100; ++i) px[i * 3 + (i % 3)] = 1.0f;
    auto f = ready(100, 100, 3, px);
    f->photosites = true;
    auto d = s.push(PreparedFrame(std::move(f)));
    ASSERT_EQ(d.index(), 0u);
    EXPECT_EQ(std::get<0>(d).integrated_fraction, 1.0f);
  }
}

// The least passing count is the first count the acceptance test itself lets through, also where
// float(count) rounds (denominators past 2^24) and at the ends of the range.
TEST(IntegrationHalf, LeastAcceptedCountIsTheFirstThatPasses) {
  const auto passes = [](float minimum, std::size_t count, std::size_t denominator) {
    return !(minimum > static_cast<float>(count) / static_cast<float>(denominator));
  };
  struct Case {
    float minimum;
    std::size_t denominator;
  };
  // The list includes denominators just past 2^24, where float(count) rounds, a NaN minimum, a
  // zero denominator, and minimums of 0 and 1.
  const Case cases[] = {{0.5f, 4},         {0.75f, 4},       {0.0f, 4},        {1.0f, 7},
                        {1.0f / 3, 3},     {0.5f, 24000000}, {0.5f, 16777217}, {0.9f, 33554435},
                        {0.3f, 100000007}, {kNaN, 10},       {0.5f, 0},        {1.0f, 1}};
  for (const Case& c : cases) {
    const std::size_t most = c.denominator;
    const std::size_t least = least_accepted_count(c.minimum, c.denominator, most);
    ASSERT_LE(least, most + 1);
    if (least <= most) {
      EXPECT_TRUE(passes(c.minimum, least, c.denominator)) << c.denominator;
    }
    if (least > 0) {
      EXPECT_FALSE(passes(c.minimum, least - 1, c.denominator)) << c.denominator;
    }
    // Around the answer the test agrees count by count.
    for (std::size_t k = least > 70 ? least - 70 : 0; k <= std::min(most, least + 70); ++k)
      EXPECT_EQ(passes(c.minimum, k, c.denominator), k >= least) << c.denominator << " " << k;
  }
  // No count passes a minimum above every fraction.
  EXPECT_EQ(least_accepted_count(2.0f, 10, 10), 11u);
}

TEST(IntegrationHalf, WeightedFrameMovesTheMeanByItsShareOfTheWeight) {
  State s(1, true);
  auto ref = ready(1, 1, 1, {10.0f});
  ref->weights = {1.0f};
  ref->frame_noise = {0.5f};
  ASSERT_EQ(s.push(PreparedFrame(std::move(ref))).index(), 0u);
  auto f = ready(1, 1, 1, {20.0f});
  f->weights = {4.0f};
  f->frame_noise = {0.25f};
  ASSERT_EQ(s.push(PreparedFrame(std::move(f))).index(), 0u);
  // Weights 1 and 4: (1 × 10 + 4 × 20) / 5 = 18, with a weight sum of 5.
  EXPECT_EQ(s.accumulator.mean[0], 18.0f);
  EXPECT_EQ((*s.accumulator.weight_sums)[0], 5.0f);
  EXPECT_EQ(s.ledger.frames[1].weight_record, (FrameWeightRecord{{0.25f}, {4.0f}}));
}

TEST(WithSource, ReplacesOnlyAReadyFramesSource) {
  PreparedFrame p =
      with_source(PreparedFrame(ready(1, 1, 1, {1.0f})), FrameSource{"a.fits", 1.0f, std::nullopt});
  EXPECT_EQ(p.ready().source->path, "a.fits");
  // A refused frame passes through with_source with its reason unchanged.
  PreparedFrame r = with_source(PreparedFrame(FrameRejectionReason::overlap(0.1f, 0.6f)),
                                FrameSource{"b.fits", std::nullopt, std::nullopt});
  EXPECT_EQ(r.rejection().message(), "overlap fraction 0.100 is below 0.600");
}

}  // namespace
}  // namespace quorb_stacking::stack
