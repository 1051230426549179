#include "quorb_stacking/drizzle/accumulator.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_stacking/internal/drizzle.hpp"

namespace quorb_stacking::drizzle {
namespace {

using image::BayerLayout;
using normalization::NormalizationMap;
using quorb_base::SimdLevel;
using quorb_raster::LinearImage;
using registration::PolynomialWarp;
using registration::RegisteredFrameMapping;
using registration::SimilarityTransform;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The first-order warp, centred at (cx, cy) with the given scale, that is exactly the inverse of
// the similarity `t`.
PolynomialWarp inverse_of(const SimilarityTransform& t, double cx, double cy, double scale) {
  PolynomialWarp w;
  w.order = 1;
  w.centre_x = cx;
  w.centre_y = cy;
  w.scale = scale;
  const double c = std::cos(t.rotation) / t.scale;
  const double s = std::sin(t.rotation) / t.scale;
  const double ox = cx - t.translation_x;
  const double oy = cy - t.translation_y;
  w.x_coefficients = {ox * c + oy * s, scale * c, scale * s};
  w.y_coefficients = {oy * c - ox * s, -scale * s, scale * c};
  return w;
}

// A frame with everything it borrows kept alive beside it.
struct Owned {
  LinearImage image;
  RegisteredFrameMapping mapping;
  NormalizationMap map;
  std::vector<std::uint64_t> fates;
  std::uint64_t fate_samples;
  std::vector<float> weights;
  std::optional<BayerLayout> bayer;

  DrizzleFrame frame() const {
    return {weights, &image, &mapping, &map, FateCodes{fates, fate_samples}, bayer};
  }
  void set_fate(std::size_t k, unsigned code) {
    fates[k / 32] &= ~(std::uint64_t{3} << (2 * (k % 32)));
    fates[k / 32] |= std::uint64_t{code} << (2 * (k % 32));
  }
};

Owned make(std::size_t ref_w, std::size_t ref_h, std::size_t channels, std::vector<float> samples,
           std::size_t frame_w, std::size_t frame_h, std::size_t frame_channels,
           SimilarityTransform t = {}, std::optional<BayerLayout> bayer = std::nullopt) {
  NormalizationMap map = NormalizationMap::identity_of(ref_w, ref_h, channels);
  const std::uint64_t n = ref_w * ref_h * channels;
  auto image = LinearImage::create(frame_w, frame_h, frame_channels, std::move(samples));
  EXPECT_TRUE(image.has_value());
  auto mapping = RegisteredFrameMapping::from_fields(1, ref_w, ref_h, t, map);
  return Owned{std::move(*image),
               std::move(mapping),
               map,
               std::vector<std::uint64_t>((n + 31) / 32, 0),
               n,
               std::vector<float>(channels, 1.0F),
               bayer};
}

DrizzleAccumulator accumulator(std::uint32_t scale, std::optional<float> shrink, std::size_t w,
                               std::size_t h, std::size_t c) {
  auto acc = DrizzleAccumulator::create({scale, shrink}, w, h, c);
  EXPECT_TRUE(acc.has_value());
  return std::move(*acc);
}

std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 1.0F + static_cast<float>(i);
  return v;
}

TEST(DrizzleSettings, ChecksInOrder) {
  struct Case {
    std::uint32_t scale;
    std::optional<float> shrink;
    std::size_t channels;
    const char* outcome;
  };
  const float subnormal = std::numeric_limits<float>::denorm_min();
  const Case cases[] = {
      {0, 1.0F, 1, "stacking error: drizzle scale must be 1 to 4"},
      {5, 1.0F, 1, "stacking error: drizzle scale must be 1 to 4"},
      {5, kNaN, 2, "stacking error: drizzle scale must be 1 to 4"},
      {1, 1.0F, 1, "ok"},
      {4, std::nullopt, 3, "ok"},
      {2, 0.0F, 1, "stacking error: drizzle drop shrink must be greater than 0 and at most 1"},
      {2, -0.5F, 1, "stacking error: drizzle drop shrink must be greater than 0 and at most 1"},
      {2, kNaN, 2, "stacking error: drizzle drop shrink must be greater than 0 and at most 1"},
      {2, 1.0000001F, 1,
       "stacking error: drizzle drop shrink must be greater than 0 and at most 1"},
      {2, 1.0F, 1, "ok"},
      {2, subnormal, 1, "ok"},
      {2, 1.0F, 2, "stacking error: a drizzle needs one or three channels"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quorb_base::test_support::outcome(
                  DrizzleAccumulator::create({c.scale, c.shrink}, 8, 8, c.channels)),
              c.outcome)
        << c.scale << " " << c.channels;
  }
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
  EXPECT_EQ(quorb_base::test_support::outcome(DrizzleAccumulator::create({2, 1.0F}, huge, 4, 1)),
            "stacking error: drizzle output dimensions overflow");
}

TEST(DrizzleAccumulator, FinishWithoutFramesIsNanWithZeroWeight) {
  DrizzleAccumulator acc = accumulator(2, std::nullopt, 3, 2, 3);
  EXPECT_TRUE(acc.add_frames({}).has_value());
  auto r = std::move(acc).finish();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->image.width(), 6U);
  EXPECT_EQ(r->image.height(), 4U);
  EXPECT_EQ(r->scale, 2U);
  for (float v : r->image.samples()) EXPECT_TRUE(std::isnan(v));
  for (float w : r->weight.samples()) EXPECT_EQ(w, 0.0F);
}

// Identity geometry: the drop of each frame pixel at scales 1 and 2 and shrinks 1 and 0.9.
TEST(DrizzleBand, IdentityDropAreas) {
  {
    DrizzleAccumulator acc = accumulator(1, 1.0F, 4, 3, 1);
    Owned f = make(4, 3, 1, ramp(12), 4, 3, 1);
    f.weights = {2.0F};
    const DrizzleFrame frames[] = {f.frame()};
    ASSERT_TRUE(acc.add_frames(frames).has_value());
    for (std::size_t i = 0; i < 12; ++i) {
      EXPECT_EQ(acc.values()[i], (1.0F + static_cast<float>(i)) * 2.0F);
      EXPECT_EQ(acc.weights()[i], 2.0F);
    }
  }
  {
    DrizzleAccumulator acc = accumulator(2, 1.0F, 3, 2, 1);
    Owned f = make(3, 2, 1, ramp(6), 3, 2, 1);
    const DrizzleFrame frames[] = {f.frame()};
    ASSERT_TRUE(acc.add_frames(frames).has_value());
    for (std::size_t y = 0; y < 4; ++y) {
      for (std::size_t x = 0; x < 6; ++x) {
        EXPECT_EQ(acc.weights()[y * 6 + x], 1.0F);
        EXPECT_EQ(acc.values()[y * 6 + x], 1.0F + static_cast<float>((y / 2) * 3 + x / 2));
      }
    }
  }
  {
    // No drop shrink: 0.9 for a monochrome frame (0.81 of a pixel), 1.0 for a Bayer frame.
    DrizzleAccumulator mono = accumulator(1, std::nullopt, 3, 3, 1);
    Owned f = make(3, 3, 1, ramp(9), 3, 3, 1);
    const DrizzleFrame frames[] = {f.frame()};
    ASSERT_TRUE(mono.add_frames(frames).has_value());
    // The single-precision 0.9 widened: (0.9F)² rounds to 0.80999994F, not to 0.81F.
    const double side = static_cast<double>(0.9F);
    EXPECT_EQ(mono.weights()[4], static_cast<float>(side * side));
    DrizzleAccumulator colour = accumulator(1, std::nullopt, 2, 2, 3);
    Owned b = make(2, 2, 3, ramp(4), 2, 2, 1, {}, BayerLayout{});
    const DrizzleFrame bf[] = {b.frame()};
    ASSERT_TRUE(colour.add_frames(bf).has_value());
    EXPECT_EQ(colour.weights()[0], 1.0F);      // (0, 0) red
    EXPECT_EQ(colour.weights()[3 + 1], 1.0F);  // (1, 0) green
    EXPECT_EQ(colour.weights()[9 + 2], 1.0F);  // (1, 1) blue
    EXPECT_EQ(colour.weights()[1], 0.0F);
  }
}

TEST(DrizzleBand, RotatedQuarterDropSharesAreaWithEdgeNeighbours) {
  DrizzleAccumulator acc = accumulator(1, 1.0F, 5, 5, 1);
  std::vector<float> samples(25, kNaN);
  samples[12] = 1.0F;  // only the centre pixel deposits
  const double th = std::numbers::pi / 4;
  // Rotation about pixel (2, 2): that pixel's centre stays on reference (2, 2).
  const double tx = 2.0 - (std::cos(th) * 2.0 - std::sin(th) * 2.0);
  const double ty = 2.0 - (std::sin(th) * 2.0 + std::cos(th) * 2.0);
  Owned f = make(5, 5, 1, samples, 5, 5, 1, {1.0, th, tx, ty});
  const DrizzleFrame frames[] = {f.frame()};
  ASSERT_TRUE(acc.add_frames(frames).has_value());
  auto w = [&](std::size_t x, std::size_t y) { return acc.weights()[y * 5 + x]; };
  EXPECT_NEAR(w(2, 2), 2.0 * std::sqrt(2.0) - 2.0, 1e-6);
  const double edge = (3.0 - 2.0 * std::sqrt(2.0)) / 4.0;
  for (auto [x, y] : {std::pair{1, 2}, {3, 2}, {2, 1}, {2, 3}}) EXPECT_NEAR(w(x, y), edge, 1e-6);
  EXPECT_EQ(w(1, 1), 0.0F);
  double total = 0.0;
  for (float v : acc.weights()) total += v;
  EXPECT_NEAR(total, 1.0, 1e-6);
}

TEST(DrizzleBand, ValuesFatesAndGridEdge) {
  DrizzleAccumulator acc = accumulator(1, 1.0F, 3, 1, 3);
  std::vector<float> s = {1, kNaN, 3, 4, 5, 6, 7, 8, 9};
  Owned f = make(3, 1, 3, s, 3, 1, 3);
  f.set_fate(3 + 1, 1);  // pixel 1, green rejected
  f.set_fate(6 + 0, 2);  // integrated
  const DrizzleFrame frames[] = {f.frame()};
  ASSERT_TRUE(acc.add_frames(frames).has_value());
  const std::vector<float> weights(acc.weights().begin(), acc.weights().end());
  EXPECT_EQ(weights, (std::vector<float>{1, 0, 1, 1, 0, 1, 1, 1, 1}));
  EXPECT_EQ(acc.values()[2], 3.0F);
  EXPECT_EQ(acc.values()[8], 9.0F);

  // A drop whose centre rounds off the grid deposits nothing, even where it overlaps it.
  DrizzleAccumulator edge = accumulator(2, 1.0F, 2, 2, 1);
  Owned g = make(2, 2, 1, ramp(4), 2, 2, 1, {1.0, 0.0, -0.6, 0.0});
  const DrizzleFrame gf[] = {g.frame()};
  ASSERT_TRUE(edge.add_frames(gf).has_value());
  // Pixel 0 lands at x = -0.6 (rounds to -1): its drop (output -1.2 … 0.8) would give column 0
  // 0.8; only pixel 1's 0.2 (output 0.8 … 2.8) arrives.
  EXPECT_NEAR(edge.weights()[0], 0.2F, 1e-6F);
  EXPECT_NEAR(edge.weights()[1], 1.0F, 1e-6F);

  // Centres half-way between reference pixels round away from zero: with a shift of +0.5 the
  // last pixel lands at 2.5 (off a 3-pixel grid), with -0.5 the first at -0.5 (off it too).
  const std::pair<double, std::vector<float>> halves[] = {{0.5, {0.5F, 1.0F, 0.5F}},
                                                          {-0.5, {0.5F, 1.0F, 0.5F}}};
  for (const auto& [shift, want] : halves) {
    DrizzleAccumulator half = accumulator(1, 1.0F, 3, 1, 1);
    Owned h = make(3, 1, 1, ramp(3), 3, 1, 1, {1.0, 0.0, shift, 0.0});
    const DrizzleFrame hf[] = {h.frame()};
    ASSERT_TRUE(half.add_frames(hf).has_value());
    EXPECT_EQ(std::vector<float>(half.weights().begin(), half.weights().end()), want) << shift;
  }
}

TEST(DrizzleBand, BayerNeighbourFatesDecideInOrder) {
  // RGGB on 4 × 4; photosite (2, 2) is red. Its own fate is 0.
  auto run = [](unsigned right, unsigned left) {
    DrizzleAccumulator acc = accumulator(1, 1.0F, 4, 4, 3);
    std::vector<float> s(16, kNaN);
    s[2 * 4 + 2] = 5.0F;
    Owned f = make(4, 4, 3, s, 4, 4, 1, {}, BayerLayout{});
    f.set_fate((2 * 4 + 3) * 3 + 0, right);
    f.set_fate((2 * 4 + 1) * 3 + 0, left);
    const DrizzleFrame frames[] = {f.frame()};
    EXPECT_TRUE(acc.add_frames(frames).has_value());
    return acc.weights()[(2 * 4 + 2) * 3 + 0];
  };
  EXPECT_EQ(run(1, 2), 0.0F);  // the right-hand neighbour comes first
  EXPECT_EQ(run(2, 1), 1.0F);
  EXPECT_EQ(run(0, 1), 0.0F);
  EXPECT_EQ(run(0, 0), 1.0F);

  // Each neighbour is read before the next one of the order: right, left, below, above, then
  // the diagonals down-right, up-left, up-right, down-left. Of two non-zero neighbours the
  // earlier decides, the later is never read.
  const std::pair<int, int> order[] = {{1, 0}, {-1, 0},  {0, 1},  {0, -1},
                                       {1, 1}, {-1, -1}, {1, -1}, {-1, 1}};
  auto pair = [](std::pair<int, int> first, unsigned first_fate, std::pair<int, int> later,
                 unsigned later_fate) {
    DrizzleAccumulator acc = accumulator(1, 1.0F, 6, 6, 3);
    std::vector<float> s(36, kNaN);
    s[2 * 6 + 2] = 5.0F;  // red photosite (2, 2)
    Owned f = make(6, 6, 3, s, 6, 6, 1, {}, BayerLayout{});
    const auto at = [](std::pair<int, int> d) {
      return (static_cast<std::size_t>(2 + d.second) * 6 + static_cast<std::size_t>(2 + d.first)) *
             3;
    };
    f.set_fate(at(first), first_fate);
    f.set_fate(at(later), later_fate);
    const DrizzleFrame frames[] = {f.frame()};
    EXPECT_TRUE(acc.add_frames(frames).has_value());
    return acc.weights()[(2 * 6 + 2) * 3 + 0];
  };
  for (std::size_t k = 0; k + 1 < std::size(order); ++k) {
    EXPECT_EQ(pair(order[k], 1, order[k + 1], 2), 0.0F) << k;
    EXPECT_EQ(pair(order[k], 2, order[k + 1], 1), 1.0F) << k;
  }
}

TEST(DrizzleBand, TileSplitsAddUpAndWideDropsAreCut) {
  // Scale 4 and a frame scale of 2: drops 8 output pixels wide, landing across tile column 64
  // and band row 64.
  DrizzleAccumulator acc = accumulator(4, 1.0F, 40, 40, 1);
  std::vector<float> s(100, kNaN);
  s[5 * 10 + 5] = 1.0F;
  const SimilarityTransform t{2.0, 0.0, 15.5 - 10.0, 15.5 - 10.0};  // (5, 5) -> (15.5, 15.5)
  Owned f = make(40, 40, 1, s, 10, 10, 1, t);
  const DrizzleFrame frames[] = {f.frame()};
  ASSERT_TRUE(acc.add_frames(frames).has_value());
  double total = 0.0;
  for (float w : acc.weights()) total += w;
  EXPECT_NEAR(total, 64.0, 1e-4);  // (2 × 4)²

  // A frame scale of 6 at scale 4: a drop 24 output pixels wide inside one tile keeps 16.
  DrizzleAccumulator wide = accumulator(4, 1.0F, 30, 30, 1);
  const SimilarityTransform t6{6.0, 0.0, 0.0, 0.0};
  std::vector<float> s2(9, kNaN);
  s2[1 * 3 + 1] = 1.0F;  // lands on (6, 6): output centre (26, 26), box 14 … 38
  Owned g = make(30, 30, 1, s2, 3, 3, 1, t6);
  const DrizzleFrame gf[] = {g.frame()};
  ASSERT_TRUE(wide.add_frames(gf).has_value());
  const std::size_t ow = 120;
  EXPECT_EQ(wide.weights()[26 * ow + 29], 1.0F);
  EXPECT_EQ(wide.weights()[26 * ow + 30], 0.0F);  // column 14 + 16
  EXPECT_EQ(wide.weights()[30 * ow + 26], 0.0F);  // row 14 + 16
  // Tiles and bands are 64 output pixels: the whole box 14 … 38 lies in the first tile and
  // band, so nothing of the drop arrives beyond its first 16 × 16 pixels.
  double kept = 0.0;
  for (float w : wide.weights()) kept += w;
  EXPECT_EQ(kept, 256.0);
}

// A tiled map: each drop is normalized with the gain and offset the map itself gives its
// reference pixel, interpolated between the four nearest tiles.
TEST(DrizzleBand, TiledNormalizationInterpolatesAsTheMapDoes) {
  const std::size_t w = 48;
  const std::size_t h = 32;
  Owned f = make(w, h, 3, ramp(w * h * 3), w, h, 3);
  f.map.tile_size = 16;
  f.map.tiles_x = 3;
  f.map.tiles_y = 2;
  f.map.gains.resize(18);
  f.map.offsets.resize(18);
  for (std::size_t i = 0; i < 18; ++i) {
    f.map.gains[i] = 0.5F + 0.1F * static_cast<float>(i);
    f.map.offsets[i] = 2.0F * static_cast<float>(i) - 7.0F;
  }
  DrizzleAccumulator acc = accumulator(1, 1.0F, w, h, 3);
  const DrizzleFrame frames[] = {f.frame()};
  ASSERT_TRUE(acc.add_frames(frames).has_value());
  LinearImage want = f.image;
  const auto applied = f.map.apply(want);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  for (std::size_t k = 0; k < want.samples().size(); ++k) {
    const float v = want.samples()[k];
    EXPECT_NEAR(acc.values()[k], v, 1e-5 * std::fabs(v) + 1e-5) << k;
  }
}

// With e = 2^-12, (1 + e)² = 1 + 2^-11 + 2^-24, whose 2^-24 a single-precision product drops
// (a tie to even) and a fused multiply-add keeps.
TEST(DrizzleBand, NormalizationIsOneFusedStepAndDepositsAreNot) {
  const float one_e = 1.0F + std::ldexp(1.0F, -12);
  // nv = v × gain + offset in one rounding: (1 + e)(1 + e) − 1 = 2^-11 + 2^-24.
  DrizzleAccumulator fused = accumulator(1, 1.0F, 1, 1, 1);
  Owned f = make(1, 1, 1, {one_e}, 1, 1, 1);
  f.map.gains = {one_e};
  f.map.offsets = {-1.0F};
  const DrizzleFrame ff[] = {f.frame()};
  ASSERT_TRUE(fused.add_frames(ff).has_value());
  EXPECT_EQ(fused.values()[0], std::ldexp(1.0F, -11) + std::ldexp(1.0F, -24));
  // A deposit adds nv × d to the value, product and sum rounded on their own: -1 from the
  // first frame, then (1 + e) × (1 + e) rounds to 1 + 2^-11 before the sum.
  DrizzleAccumulator unfused = accumulator(1, 1.0F, 1, 1, 1);
  Owned first = make(1, 1, 1, {-1.0F}, 1, 1, 1);
  Owned second = make(1, 1, 1, {one_e}, 1, 1, 1);
  second.weights = {one_e};
  const DrizzleFrame both[] = {first.frame(), second.frame()};
  ASSERT_TRUE(unfused.add_frames(both).has_value());
  EXPECT_EQ(unfused.values()[0], std::ldexp(1.0F, -11));
  EXPECT_EQ(unfused.weights()[0], 1.0F + one_e);
}

TEST(DrizzleAccumulator, FailedFramesDepositNothing) {
  DrizzleAccumulator acc = accumulator(1, 1.0F, 4, 4, 1);
  Owned a = make(4, 4, 1, ramp(16), 4, 4, 1);
  Owned b = make(4, 4, 1, ramp(16), 4, 4, 1);
  Owned c = make(4, 4, 1, ramp(16), 4, 4, 1);
  c.weights.clear();
  const DrizzleFrame batch[] = {a.frame(), b.frame(), c.frame()};
  EXPECT_EQ(quorb_base::test_support::outcome(acc.add_frames(batch)),
            "stacking error: drizzle frame does not match the integration's shape");
  for (float w : acc.weights()) EXPECT_EQ(w, 0.0F);

  Owned bayer = make(4, 4, 1, ramp(16), 4, 4, 1, {}, BayerLayout{});
  const DrizzleFrame bf[] = {bayer.frame()};
  EXPECT_EQ(quorb_base::test_support::outcome(acc.add_frames(bf)),
            "stacking error: drizzle frame does not match the integration's shape");
  // A map of another width (with fates that cover it), or fates of one sample fewer or more
  // than the map covers.
  Owned narrow = make(4, 4, 1, ramp(16), 4, 4, 1);
  narrow.map = NormalizationMap::identity_of(3, 4, 1);
  narrow.fate_samples = 3 * 4;
  Owned short_fates = make(4, 4, 1, ramp(16), 4, 4, 1);
  short_fates.fate_samples -= 1;
  Owned long_fates = make(4, 4, 1, ramp(16), 4, 4, 1);
  long_fates.fate_samples += 1;
  for (const Owned* bad : {&narrow, &short_fates, &long_fates}) {
    const DrizzleFrame one[] = {bad->frame()};
    EXPECT_EQ(quorb_base::test_support::outcome(acc.add_frames(one)),
              "stacking error: drizzle frame does not match the integration's shape");
  }

  for (const SimilarityTransform& t :
       {SimilarityTransform{0.0, 0.0, 0.0, 0.0}, SimilarityTransform{1.0, NAN, 0.0, 0.0}}) {
    Owned bad = make(4, 4, 1, ramp(16), 4, 4, 1, t);
    const DrizzleFrame good_then_bad[] = {a.frame(), bad.frame()};
    EXPECT_EQ(quorb_base::test_support::outcome(acc.add_frames(good_then_bad)),
              "registration failed: resampling transform must be finite with a positive scale");
    // The shape is checked first.
    bad.weights.clear();
    const DrizzleFrame both[] = {bad.frame()};
    EXPECT_EQ(quorb_base::test_support::outcome(acc.add_frames(both)),
              "stacking error: drizzle frame does not match the integration's shape");
  }
  for (float w : acc.weights()) EXPECT_EQ(w, 0.0F);
}

TEST(DrizzleGeometry, DropShapesNodesAndChannelTables) {
  internal::ForwardMap f;
  internal::InverseMap inv;
  const double deg = std::numbers::pi / 180.0;
  // Rectangles while the rotation lies within 0.01 (about 0.57 degrees) of a quarter turn.
  const std::pair<double, internal::DropKind> kinds[] = {
      {0.5, internal::DropKind::kRectangle},      {0.55, internal::DropKind::kRectangle},
      {0.6, internal::DropKind::kQuadrilateral},  {10, internal::DropKind::kQuadrilateral},
      {89.4, internal::DropKind::kQuadrilateral}, {89.45, internal::DropKind::kRectangle},
      {90.0, internal::DropKind::kRectangle},     {180.5, internal::DropKind::kRectangle},
  };
  for (const auto& [degrees, kind] : kinds) {
    internal::drizzle_maps({1.25, degrees * deg, 0, 0}, nullptr, 10, 10, 0.5, f, inv);
    EXPECT_EQ(f.shape.kind, kind) << degrees;
    if (kind == internal::DropKind::kRectangle) {
      EXPECT_NEAR(f.shape.hx, 0.5 * 1.25, 1e-15) << degrees;  // J × s
      EXPECT_EQ(f.shape.hy, f.shape.hx) << degrees;
    }
  }

  // A warp that is exactly the inverse of a similarity: nodes match the similarity to 1e-9 px.
  const SimilarityTransform t{1.03, 7 * deg, 12.5, -4.25};
  const PolynomialWarp w = inverse_of(t, 50.0, 40.0, 50.0);
  internal::drizzle_maps(t, &w, 100, 80, 0.5, f, inv);
  EXPECT_TRUE(f.grid);
  EXPECT_EQ(f.nodes_x, 8U);
  EXPECT_EQ(f.nodes_y, 6U);
  for (std::size_t j = 0; j < f.nodes_y; ++j) {
    for (std::size_t i = 0; i < f.nodes_x; ++i) {
      const auto want = t.apply(16.0 * static_cast<double>(i), 16.0 * static_cast<double>(j));
      EXPECT_NEAR(f.nodes[2 * (j * f.nodes_x + i)], want.first, 1e-9);
      EXPECT_NEAR(f.nodes[2 * (j * f.nodes_x + i) + 1], want.second, 1e-9);
    }
  }

  // A quadratic warp: every node's reference position maps back onto its frame position
  // within 1e-6 pixel.
  PolynomialWarp q;
  q.order = 2;
  q.centre_x = 75.0;
  q.centre_y = 45.0;
  q.scale = 75.0;
  q.x_coefficients = {75.5, 74.0, 1.5, 0.4, -0.3, 0.2};
  q.y_coefficients = {44.0, -1.0, 75.5, 0.1, 0.25, -0.2};
  internal::drizzle_maps({1.0, 0.0, 0.0, 0.0}, &q, 150, 90, 0.5, f, inv);
  for (std::size_t j = 0; j < f.nodes_y; ++j) {
    for (std::size_t i = 0; i < f.nodes_x; ++i) {
      const double* n = &f.nodes[2 * (j * f.nodes_x + i)];
      const auto back = internal::drizzle_warp_eval(q, n[0], n[1]);
      EXPECT_LT(std::fabs(back.first - 16.0 * static_cast<double>(i)), 1e-6) << i << " " << j;
      EXPECT_LT(std::fabs(back.second - 16.0 * static_cast<double>(j)), 1e-6) << i << " " << j;
    }
  }

  using Table = std::array<std::array<std::uint8_t, 2>, 2>;
  using quorb_fits::BayerPattern;
  EXPECT_EQ(internal::drizzle_channel_table({BayerPattern::kRggb, 1, 0}),
            (Table{{{1, 0}, {2, 1}}}));
  EXPECT_EQ(internal::drizzle_channel_table({BayerPattern::kRggb, 1, 1}),
            (Table{{{2, 1}, {1, 0}}}));
  EXPECT_EQ(internal::drizzle_channel_table({BayerPattern::kGbrg, 0, 0}),
            (Table{{{1, 2}, {0, 1}}}));
}

// The warp's node grid, its interpolation and the drop shapes of its cells give the drops of
// the plain similarity when the warp is that similarity's inverse: rectangles near a quarter
// turn (also quarter-turned), quadrilaterals otherwise, for frame scales other than 1.
TEST(DrizzleBand, AWarpEqualToTheSimilarityDropsLikeIt) {
  const double deg = std::numbers::pi / 180.0;
  const SimilarityTransform cases[] = {{1.2, 0.0, 4.0, 3.0},
                                       {0.9, 0.3 * deg, 6.0, 2.0},
                                       {1.1, 10.0 * deg, 12.0, -2.0},
                                       {1.0, 90.3 * deg, 40.0, 1.0}};
  for (const SimilarityTransform& t : cases) {
    const PolynomialWarp w = inverse_of(t, 20.0, 15.0, 20.0);
    Owned plain = make(40, 30, 1, ramp(40 * 30), 40, 30, 1, t);
    Owned warped = make(40, 30, 1, ramp(40 * 30), 40, 30, 1, t);
    ASSERT_TRUE(warped.mapping.set_warp(w).has_value());
    DrizzleAccumulator a = accumulator(2, 0.8F, 40, 30, 1);
    DrizzleAccumulator b = accumulator(2, 0.8F, 40, 30, 1);
    const DrizzleFrame pf[] = {plain.frame()};
    const DrizzleFrame wf[] = {warped.frame()};
    ASSERT_TRUE(a.add_frames(pf).has_value());
    ASSERT_TRUE(b.add_frames(wf).has_value());
    double total = 0.0;
    for (std::size_t k = 0; k < a.weights().size(); ++k) {
      EXPECT_NEAR(b.weights()[k], a.weights()[k], 1e-5) << t.rotation << " at " << k;
      total += a.weights()[k];
    }
    EXPECT_GT(total, 100.0) << t.rotation;
  }
}

// Every level the processor runs gives the portable planes bit for bit: rotated and warped
// frames, tiled normalization, fates and a Bayer frame.
TEST(DrizzleBand, EveryLevelGivesThePortableBits) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0F, 100.0F);
  const std::size_t W = 150;
  const std::size_t H = 90;
  auto frames = std::vector<Owned>{};
  for (int k = 0; k < 3; ++k) {
    std::vector<float> s(W * H * 3);
    for (float& v : s) v = u(rng);
    s[17] = kNaN;
    Owned f = make(W, H, 3, s, W, H, 3, {1.0 + 0.01 * k, 0.2 * k, 1.3 * k, -0.7 * k});
    f.map.tile_size = 32;
    f.map.tiles_x = 5;
    f.map.tiles_y = 3;
    f.map.gains.resize(45);
    f.map.offsets.resize(45);
    for (std::size_t i = 0; i < 45; ++i) {
      f.map.gains[i] = 0.9F + 0.01F * static_cast<float>(i);
      f.map.offsets[i] = 0.1F * static_cast<float>(i);
    }
    for (std::size_t i = 0; i < W * H * 3; i += 7) f.set_fate(i, static_cast<unsigned>(i % 3));
    frames.push_back(std::move(f));
  }
  PolynomialWarp w;
  w.order = 2;
  w.centre_x = 75.0;
  w.centre_y = 45.0;
  w.scale = 75.0;
  w.x_coefficients = {75.5, 74.0, 1.5, 0.4, -0.3, 0.2};
  w.y_coefficients = {44.0, -1.0, 75.5, 0.1, 0.25, -0.2};
  ASSERT_TRUE(frames[1].mapping.set_warp(w).has_value());
  std::vector<float> mosaic(W * H);
  for (float& v : mosaic) v = u(rng);
  frames.push_back(make(W, H, 3, mosaic, W, H, 1, {1.0, 0.05, 0.3, 0.2},
                        BayerLayout{quorb_fits::BayerPattern::kGbrg, 1, 0}));

  std::vector<DrizzleFrame> view;
  for (const Owned& f : frames) view.push_back(f.frame());
  std::vector<float> want_v;
  std::vector<float> want_w;
  for (SimdLevel level : internal::drizzle_band_levels()) {
    DrizzleAccumulator acc = accumulator(3, 0.8F, W, H, 3);
    ASSERT_TRUE(acc.add_frames_at(view, level).has_value());
    std::vector<float> v(acc.values().begin(), acc.values().end());
    std::vector<float> wt(acc.weights().begin(), acc.weights().end());
    if (level == SimdLevel::kPortable) {
      want_v = v;
      want_w = wt;
      continue;
    }
    EXPECT_EQ(std::memcmp(v.data(), want_v.data(), v.size() * 4), 0)
        << quorb_base::simd_level_name(level);
    EXPECT_EQ(std::memcmp(wt.data(), want_w.data(), wt.size() * 4), 0)
        << quorb_base::simd_level_name(level);
  }
  double total = 0.0;
  for (float x : want_w) total += x;
  EXPECT_GT(total, 0.0);
}

}  // namespace
}  // namespace quorb_stacking::drizzle
