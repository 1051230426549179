/*
 * Checks the normalization code against exact expectations. Every supported SIMD level must give
 * the portable kernels' bits, and maps are validated and applied against a per-pixel reference
 * rule. Estimation, background filling, photometric gains and background sampling run on synthetic
 * images with known gains and offsets. Helpers build images from sample vectors, seeded random
 * samples with a share of NaN and infinities, and random tile maps. Failures are compared by their
 * full message, so the order in which checks run is itself tested.
 */
#include "quorb_stacking/normalization.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "quorb_stacking/internal/normalization.hpp"

namespace quorb_stacking::normalization {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

LinearImage image_of(std::size_t w, std::size_t h, std::size_t c, std::vector<float> px) {
  // Dereferences the create result, so the vector must hold w × h × c samples.
  return *LinearImage::create(w, h, c, std::move(px));
}

// Draws normal samples around 100 with spread 30, the same for a given seed. With specials on,
// about 1% become NaN, 0.5% +∞ (p in (0.99, 0.995]) and 0.5% −∞ (p above 0.995).
std::vector<float> random_samples(std::size_t n, unsigned seed, bool specials = true) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(100.0F, 30.0F);
  std::uniform_real_distribution<float> u(0.0F, 1.0F);
  std::vector<float> v(n);
  for (auto& x : v) {
    x = g(rng);
    if (!specials) continue;
    const float p = u(rng);
    if (p < 0.01F) x = kNaN;
    if (p > 0.995F) x = -kInf;
    if (p > 0.99F && p <= 0.995F) x = kInf;
  }
  return v;
}

// The tile size matters only for tiled modes; equality ignores it otherwise.
const NormalizationMode kNone{NormalizationMode::Kind::kNone, 0};
const NormalizationMode kGlobal{NormalizationMode::Kind::kGlobal, 0};
NormalizationMode local(std::uint64_t t) {
  return {NormalizationMode::Kind::kLocal, t};
}
NormalizationMode background_mode(std::uint64_t t) {
  return {NormalizationMode::Kind::kLocalBackground, t};
}

// Compares bit patterns, so NaNs with the same bits match and +0 differs from −0; the kernels must
// agree exactly, not just numerically.
bool same_bits(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

std::string message(const std::expected<void, Error>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Builds a random map with gains in [0.5, 2) and offsets in [−10, 10), entries tile by tile with
// channels innermost. For example, 100 × 50 with 16-pixel tiles and 3 channels gives 7 × 4 × 3 =
// 84 entries.
NormalizationMap local_map(std::uint64_t w, std::uint64_t h, std::uint64_t c, std::uint64_t t,
                           unsigned seed) {
  NormalizationMap m;
  m.width = w;
  m.height = h;
  m.channels = c;
  m.tile_size = t;
  m.tiles_x = (w + t - 1) / t;
  m.tiles_y = (h + t - 1) / t;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> g(0.5F, 2.0F);
  std::uniform_real_distribution<float> o(-10.0F, 10.0F);
  for (std::uint64_t k = 0; k < m.tiles_x * m.tiles_y * c; ++k) {
    m.gains.push_back(g(rng));
    m.offsets.push_back(o(rng));
  }
  return m;
}

TEST(NormalizationKernels, EveryLevelGivesThePortableBits) {
  for (const std::size_t channels : {1U, 3U}) {
    // The pixel counts straddle the eight-lane and 24-sample periods, so the vector loop, the
    // scalar tail and the empty case are each hit; 9 pixels of 3 channels are 27 samples, one
    // period plus a 3-sample tail.
    for (const std::size_t pixels : {0U, 1U, 7U, 8U, 9U, 23U, 24U, 1000U}) {
      const std::size_t n = pixels * channels;
      const auto base = random_samples(n, static_cast<unsigned>(n + channels));
      // The coefficient arrays have no specials, so only the samples carry NaN and infinities.
      const auto gl = random_samples(n, 1, false);
      const auto gu = random_samples(n, 2, false);
      const auto ol = random_samples(n, 3, false);
      const auto ou = random_samples(n, 4, false);
      const float gains[3] = {1.25F, 0.7F, 3.1F};
      const float offsets[3] = {-4.5F, 0.1F, 17.0F};
      auto want_affine = base;
      internal::apply_affine_portable(want_affine.data(), n, channels, gains, offsets);
      auto want_interp = base;
      internal::apply_interpolated_portable(want_interp.data(), n, gl.data(), gu.data(), ol.data(),
                                            ou.data(), 0.3F);
      for (const auto level : quorb_base::supported_simd_levels()) {
        const auto k = internal::normalization_kernels_at(level);
        auto a = base;
        k.affine(a.data(), n, channels, gains, offsets);
        EXPECT_TRUE(same_bits(a, want_affine)) << quorb_base::simd_level_name(level) << " " << n;
        auto b = base;
        k.interpolated(b.data(), n, gl.data(), gu.data(), ol.data(), ou.data(), 0.3F);
        EXPECT_TRUE(same_bits(b, want_interp)) << quorb_base::simd_level_name(level) << " " << n;
      }
    }
  }
}

TEST(NormalizationKernels, OneRoundingAndNonFiniteSamplesKept) {
  // (1 + 2^-12)² needs 25 bits: the fused result keeps the 2^-24 term that mul-then-add loses.
  const float s = 1.0F + 0x1p-12F;
  // The exact product is 1 + 2^-11 + 2^-24. Rounding it alone drops the 2^-24 as a tie to even, so
  // multiply-then-add gives 2^-11 while the fused result is 2^-11 + 2^-24.
  std::vector<float> v = {s, kNaN, kInf, -kInf};
  const float g = s;
  const float o = -1.0F;
  for (const auto level : quorb_base::supported_simd_levels()) {
    auto x = v;
    internal::normalization_kernels_at(level).affine(x.data(), x.size(), 1, &g, &o);
    EXPECT_EQ(x[0], std::fma(s, s, -1.0F));
    EXPECT_NE(x[0], s * s - 1.0F);
    EXPECT_TRUE(std::isnan(x[1]));
    EXPECT_EQ(x[2], kInf);
    EXPECT_EQ(x[3], -kInf);
  }
}

TEST(AxisWeights, TileCentresAndClamps) {
  // 100-pixel axis, 16-pixel tiles: 7 tiles, the last cut to 4 pixels.
  for (std::uint64_t i = 0; i < 8; ++i) EXPECT_EQ(axis_weights(i, 7, 16), (AxisWeights{0, 1, 0}));
  EXPECT_EQ(axis_weights(8, 7, 16), (AxisWeights{0, 1, 0.03125F}));
  EXPECT_EQ(axis_weights(99, 7, 16), (AxisWeights{5, 6, 0.71875F}));
  EXPECT_EQ(axis_weights(5, 1, 100), (AxisWeights{0, 0, 0}));
  // The range form starting at 98 yields pixel 99 as its second entry.
  EXPECT_EQ(axis_weights_range(98, 2, 7, 16)[1], axis_weights(99, 7, 16));
}

TEST(NormalizationMap, ValidationRulesInOrder) {
  // The base map passes; each case changes a copy and expects the first rule it breaks, in the
  // order validate checks them.
  const NormalizationMap good = local_map(100, 50, 3, 16, 1);
  EXPECT_EQ(good.tiles_x, 7U);
  EXPECT_EQ(good.tiles_y, 4U);
  EXPECT_EQ(message(good.validate()), "ok");
  struct Case {
    void (*change)(NormalizationMap&);
    const char* want;
  };
  const Case cases[] = {
      {[](NormalizationMap& m) { m.schema_version = 2; },
       "normalization failed: unsupported normalization map schema version 2"},
      {[](NormalizationMap& m) { m.channels = 0; },
       "normalization failed: normalization map dimensions must be non-zero"},
      {[](NormalizationMap& m) { m.tile_size = 0; },
       "normalization failed: normalization map dimensions must be non-zero"},
      {[](NormalizationMap& m) { m.tiles_x += 1; },
       "normalization failed: normalization tile grid does not match image dimensions"},
      {[](NormalizationMap& m) { m.tiles_y -= 1; },
       "normalization failed: normalization tile grid does not match image dimensions"},
      {[](NormalizationMap& m) { m.gains.pop_back(); },
       "normalization failed: normalization coefficient count does not match the tile grid"},
      {[](NormalizationMap& m) { m.offsets.push_back(0.0F); },
       "normalization failed: normalization coefficient count does not match the tile grid"},
      {[](NormalizationMap& m) { m.offsets[4] = kInf; },
       "normalization failed: normalization coefficients must be finite"},
      {[](NormalizationMap& m) { m.gains[0] = kNaN; },
       "normalization failed: normalization coefficients must be finite"},
      {[](NormalizationMap& m) {
         m.width = m.height = std::numeric_limits<std::uint64_t>::max();
         m.tile_size = 16;
         // These tile counts equal the rounded-up quotient of the maximum width by 16, so the
         // counts themselves agree with the width.
         m.tiles_x = m.tiles_y = m.width / 16 + 1;
       },
       "normalization failed: normalization map dimensions overflow"},
  };
  for (const auto& c : cases) {
    NormalizationMap m = good;
    c.change(m);
    EXPECT_EQ(message(m.validate()), c.want);
  }
  // A single-tile map with 10-pixel tiles passes while a two-tile one fails, so the 16-pixel
  // minimum applies to the two-tile grid and not to the one-tile grid.
  NormalizationMap one = NormalizationMap::identity_of(10, 10, 1);
  one.tile_size = 10;
  EXPECT_EQ(message(one.validate()), "ok");
  NormalizationMap two = NormalizationMap::identity_of(20, 10, 1);
  two.tile_size = 10;
  two.tiles_x = 2;
  two.gains = {1, 1};
  two.offsets = {0, 0};
  EXPECT_EQ(message(two.validate()),
            "normalization failed: local normalization tile size must be at least 16 pixels");
}

// The map evaluated at one pixel by the written rule.
float evaluate(const NormalizationMap& m, std::uint64_t x, std::uint64_t y, std::uint64_t c,
               float s) {
  // Non-finite samples pass through. Otherwise gains and offsets are blended along x in the lower
  // and upper tile rows, then along y, upper term first each time, and applied with one fused
  // step.
  if (!std::isfinite(s)) return s;
  const AxisWeights wx = axis_weights(x, m.tiles_x, m.tile_size);
  const AxisWeights wy = axis_weights(y, m.tiles_y, m.tile_size);
  const auto e = [&](const std::vector<float>& v, std::uint64_t tx, std::uint64_t ty) {
    return v[(ty * m.tiles_x + tx) * m.channels + c];
  };
  const auto interp = [&](const std::vector<float>& v) {
    const float lo =
        e(v, wx.upper, wy.lower) * wx.weight + e(v, wx.lower, wy.lower) * (1 - wx.weight);
    const float up =
        e(v, wx.upper, wy.upper) * wx.weight + e(v, wx.lower, wy.upper) * (1 - wx.weight);
    return up * wy.weight + lo * (1 - wy.weight);
  };
  return std::fma(s, interp(m.gains), interp(m.offsets));
}

TEST(NormalizationMap, ApplyRegionAndBandsFollowThePixelRule) {
  const NormalizationMap m = local_map(100, 150, 3, 16, 7);
  // The random samples include NaN and infinities, which the reference rule leaves unchanged.
  const auto px = random_samples(100 * 150 * 3, 11);
  LinearImage whole = image_of(100, 150, 3, px);
  ASSERT_TRUE(m.apply(whole));
  std::vector<float> want(px.size());
  for (std::uint64_t y = 0; y < 150; ++y)
    for (std::uint64_t x = 0; x < 100; ++x)
      for (std::uint64_t c = 0; c < 3; ++c) {
        const std::size_t i = (y * 100 + x) * 3 + c;
        want[i] = evaluate(m, x, y, c, px[i]);
      }
  EXPECT_TRUE(same_bits(whole.samples(), want));

  // A region at (90, 40) of 10 × 10 matches the whole-grid result there.
  std::vector<float> sub;
  for (std::uint64_t y = 40; y < 50; ++y)
    for (std::uint64_t x = 90; x < 100; ++x)
      for (std::uint64_t c = 0; c < 3; ++c) sub.push_back(px[(y * 100 + x) * 3 + c]);
  LinearImage region = image_of(10, 10, 3, sub);
  // Region coordinates are in the full grid, so pixel (0, 0) of the region uses the coefficients
  // at (90, 40).
  ASSERT_TRUE(m.apply_region(region, 90, 40));
  for (std::uint64_t y = 0; y < 10; ++y)
    for (std::uint64_t x = 0; x < 10; ++x)
      for (std::uint64_t c = 0; c < 3; ++c)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(region.samples()[(y * 10 + x) * 3 + c]),
                  std::bit_cast<std::uint32_t>(want[((y + 40) * 100 + x + 90) * 3 + c]));

  // Bands of any height through one reused coefficient cache; a trailing part stays put.
  const RowNormalizer rows(m, 0, 100);
  RowCoefficients cache;
  std::vector<float> band(px.begin(), px.end());
  // Advancing 37 rows at a time, the 150 rows become four bands of 37 and a last band of 2.
  for (std::uint64_t y = 0; y < 150; y += 37) {
    const std::uint64_t n = std::min<std::uint64_t>(37, 150 - y);
    rows.apply(cache, std::span<float>(band).subspan(y * 300, n * 300), y);
  }
  EXPECT_TRUE(same_bits(band, want));
  // 300 samples are one 100-pixel row of 3 channels; the 5 extra samples make no whole row and
  // stay unchanged, while the row itself is normalized.
  std::vector<float> tail(px.begin(), px.begin() + 300 + 5);
  rows.apply(cache, tail, 0);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(tail[302]), std::bit_cast<std::uint32_t>(px[302]));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(tail[2]), std::bit_cast<std::uint32_t>(want[2]));
}

TEST(NormalizationMap, ApplyFailuresLeaveTheImage) {
  const NormalizationMap m = local_map(100, 50, 1, 16, 3);
  // Every call below fails, and the final loop checks that none of them touched the samples.
  LinearImage small = image_of(10, 10, 1, std::vector<float>(100, 5.0F));
  // A 10-pixel region at x 95 reaches past the 100-pixel map width.
  EXPECT_EQ(message(m.apply_region(small, 95, 45)),
            "normalization failed: normalization region exceeds the fitted image grid");
  // Adding the 10-pixel region width to max − 3 wraps around.
  EXPECT_EQ(message(m.apply_region(small, std::numeric_limits<std::uint64_t>::max() - 3, 0)),
            "normalization failed: normalization region overflows");
  EXPECT_EQ(message(m.apply(small)),
            "normalization failed: normalization map and image dimensions do not match");
  // The local map has more than one tile, so applying it as global fails.
  EXPECT_EQ(message(m.apply_global(small)),
            "normalization failed: normalization map is not global");
  LinearImage three = image_of(10, 10, 3, std::vector<float>(300, 5.0F));
  EXPECT_EQ(message(NormalizationMap::identity_of(100, 50, 1).apply_global(three)),
            "normalization failed: normalization channel count does not match");
  for (const float v : small.samples()) EXPECT_EQ(v, 5.0F);
}

TEST(NormalizationMap, GlobalEquivalentAndGlobalApply) {
  // Two 20-pixel tiles with gains 1 and 3 and offsets 0 and 4 average to gain 2 and offset 2, as
  // one tile covering all 40 pixels.
  NormalizationMap m = NormalizationMap::identity_of(40, 16, 1);
  m.tile_size = 20;
  m.tiles_x = 2;
  m.gains = {1.0F, 3.0F};
  m.offsets = {0.0F, 4.0F};
  const NormalizationMap g = m.global_equivalent();
  EXPECT_EQ(g.gains, std::vector<float>{2.0F});
  EXPECT_EQ(g.offsets, std::vector<float>{2.0F});
  EXPECT_EQ(g.tile_size, 40U);
  EXPECT_TRUE(g.validate());

  NormalizationMap two = NormalizationMap::identity_of(3, 1, 1);
  two.gains = {2.0F};
  two.offsets = {-1.0F};
  LinearImage img = image_of(3, 1, 1, {1.5F, kNaN, -kInf});
  ASSERT_TRUE(two.apply(img));
  // 1.5 × 2 − 1 = 2, while NaN and −∞ are kept.
  EXPECT_EQ(img.samples()[0], 2.0F);
  EXPECT_TRUE(std::isnan(img.samples()[1]));
  EXPECT_EQ(img.samples()[2], -kInf);
}

// --- estimation ---

TEST(NormalizationEstimate, RecoversGainAndOffsetWithinTheNoise) {
  // The source makes ref ≈ 1.6·src + 40. Its spread of about 200 / 1.6 = 125 dwarfs the unit
  // noise, so the gain lands close. A 0.02 gain error times a source median near (1000 − 40) / 1.6
  // = 600 moves the offset by 12, hence the wider offset tolerance.
  std::mt19937 rng(5);
  std::normal_distribution<float> sky(1000.0F, 200.0F);
  std::normal_distribution<float> noise(0.0F, 1.0F);
  const std::size_t w = 300, h = 200;
  std::vector<float> ref(w * h), src(w * h);
  for (std::size_t i = 0; i < ref.size(); ++i) {
    ref[i] = sky(rng);
    src[i] = (ref[i] - 40.0F) / 1.6F + noise(rng);  // ref ≈ 1.6·src + 40
  }
  const LinearImage r = image_of(w, h, 1, ref);
  const LinearImage s = image_of(w, h, 1, src);
  const auto g = NormalizationMap::estimate(r, s, kGlobal);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_NEAR(g->gains[0], 1.6F, 0.02F);
  EXPECT_NEAR(g->offsets[0], 40.0F, 20.0F);
  const auto l = NormalizationMap::estimate(r, s, local(64));
  ASSERT_TRUE(l) << l.error().message();
  // 300 / 64 and 200 / 64 round up to 5 and 4 tiles.
  EXPECT_EQ(l->tiles_x, 5U);
  EXPECT_EQ(l->tiles_y, 4U);
  EXPECT_TRUE(l->validate());
  const auto n = NormalizationMap::estimate(r, s, kNone);
  EXPECT_EQ(*n, NormalizationMap::identity(s));
}

TEST(NormalizationEstimate, Failures) {
  const auto flat = image_of(100, 50, 1, std::vector<float>(5000, 3.0F));
  const auto noisy = image_of(100, 50, 1, random_samples(5000, 8, false));
  const auto other = image_of(100, 51, 1, random_samples(5100, 8, false));
  const auto msg = [](const std::expected<NormalizationMap, Error>& r) {
    return r ? std::string("ok") : r.error().message();
  };
  // The 51-row source fails the shape check even in none mode.
  EXPECT_EQ(msg(NormalizationMap::estimate(noisy, other, kNone)),
            "normalization failed: reference and source dimensions must match");
  // A constant source has zero dispersion.
  EXPECT_EQ(msg(NormalizationMap::estimate(noisy, flat, kGlobal)),
            "normalization failed: normalization region has no usable dispersion");
  // A source dispersion of about 3e-9, not above 1e-8, is no usable dispersion either.
  std::vector<float> faint = random_samples(5000, 8, false);
  for (float& v : faint) v *= 1e-10F;
  EXPECT_EQ(msg(NormalizationMap::estimate(noisy, image_of(100, 50, 1, faint), kGlobal)),
            "normalization failed: normalization region has no usable dispersion");
  for (const NormalizationMode m :
       {NormalizationMode{NormalizationMode::Kind::kLocal, 15},
        NormalizationMode{NormalizationMode::Kind::kLocalBackground, 15}})
    EXPECT_EQ(msg(NormalizationMap::estimate(noisy, noisy, m)),
              "normalization failed: local normalization tile size must be at least 16 pixels");
  // The 4 × 2 corner tile of a 100 × 50 grid with 16-pixel tiles has 8 pixels.
  EXPECT_EQ(msg(NormalizationMap::estimate(noisy, noisy, local(16))),
            "normalization failed: too few overlapping finite pixels for normalization");
  // A constant reference has zero dispersion, which is allowed: gain 0 and an offset equal to its
  // median, 3.
  const auto f = NormalizationMap::estimate(flat, noisy, kGlobal);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->gains[0], 0.0F);
  EXPECT_EQ(f->offsets[0], 3.0F);
}

TEST(NormalizationEstimate, RegionPairCountsAndStride) {
  // 31 finite pairs fail, 32 are fitted; NaN elsewhere.
  for (const std::size_t finite : {31U, 32U}) {
    std::vector<float> px(100, kNaN);
    // The values i² mod 17 vary, so the fit can fail only on the pair count, not on dispersion.
    for (std::size_t i = 0; i < finite; ++i) px[i] = static_cast<float>(i * i % 17);
    const auto img = image_of(10, 10, 1, px);
    // Reference and source are the same image, so every finite sample forms a pair.
    const auto fit = affine_for_region(img.samples(), img, 0, 0, 0, 10, 10);
    EXPECT_EQ(fit.has_value(), finite == 32) << finite;
    if (!fit) {
      EXPECT_EQ(fit.error(), "too few overlapping finite pixels for normalization");
    }
  }
  // The medians of a tile need 64 finite pairs: 63 give none.
  for (const std::size_t finite : {63U, 64U}) {
    std::vector<float> px(100, kNaN);
    for (std::size_t i = 0; i < finite; ++i) px[i] = static_cast<float>(i % 9);
    const auto img = image_of(10, 10, 1, px);
    EXPECT_EQ(tile_medians(img.samples(), img, 0, 0, 0, 10, 10).has_value(), finite == 64)
        << finite;
  }
  // 40,000 pixels sample every second one: a source with odd positions NaN still fits on all
  // 20,000 even ones, and one with even positions NaN has no pair at all.
  std::vector<float> odd_nan = random_samples(40000, 3, false);
  std::vector<float> even_nan = odd_nan;
  for (std::size_t i = 0; i < 40000; ++i) (i % 2 ? odd_nan : even_nan)[i] = kNaN;
  const auto a = image_of(200, 200, 1, odd_nan);
  const auto b = image_of(200, 200, 1, even_nan);
  EXPECT_TRUE(affine_for_region(a.samples(), a, 0, 0, 0, 200, 200));
  EXPECT_FALSE(affine_for_region(b.samples(), b, 0, 0, 0, 200, 200));
}

// --- local background ---

std::vector<TileValue> grid(std::initializer_list<int> present, std::size_t n, float value) {
  // Listed indices are set present with the value; the rest keep their default.
  std::vector<TileValue> v(n);
  for (const int i : present) v[static_cast<std::size_t>(i)] = {true, value};
  return v;
}

TEST(FillAndSmooth, PassesAndWindows) {
  // One corner tile of a 3 × 3 grid fills everything with its value.
  auto one = grid({0}, 9, 5.0F);
  // The −1 fallback does not appear in the result because one tile is present.
  fill_and_smooth_offsets(one, 3, 3, 1, 0, -1.0F);
  for (const auto& t : one) EXPECT_EQ(t, (TileValue{true, 5.0F}));
  // No tile present: the fallback everywhere, unsmoothed.
  auto none = grid({}, 9, 0.0F);
  fill_and_smooth_offsets(none, 3, 3, 1, 0, 7.5F);
  for (const auto& t : none) EXPECT_EQ(t, (TileValue{true, 7.5F}));
  // A 1 × 1 grid smooths to itself.
  std::vector<TileValue> single = {{true, 2.25F}};
  fill_and_smooth_offsets(single, 1, 1, 1, 0, 0.0F);
  EXPECT_EQ(single[0], (TileValue{true, 2.25F}));
  // Two channels interleaved: only the asked channel changes; windows cut at the edges.
  std::vector<TileValue> two(2 * 2 * 3);
  const float vals[6] = {1, 2, 3, 4, 5, 6};
  for (std::size_t n = 0; n < 6; ++n) {
    two[n * 2] = {true, vals[n]};
    two[n * 2 + 1] = {true, 100.0F};
  }
  fill_and_smooth_offsets(two, 3, 2, 2, 0, 0.0F);
  // Each tile averages the existing tiles in the 3 × 3 window around it: a corner of the 3 × 2
  // grid sees four, and a middle tile sees all six.
  const float want[6] = {(1 + 2 + 4 + 5) / 4.0F,         (1 + 2 + 3 + 4 + 5 + 6) / 6.0F,
                         (2 + 3 + 5 + 6) / 4.0F,         (1 + 2 + 4 + 5) / 4.0F,
                         (1 + 2 + 3 + 4 + 5 + 6) / 6.0F, (2 + 3 + 5 + 6) / 4.0F};
  for (std::size_t n = 0; n < 6; ++n) {
    EXPECT_EQ(two[n * 2].offset, want[n]) << n;
    EXPECT_EQ(two[n * 2 + 1].offset, 100.0F);
  }
}

// A flat reference of 100 with Gaussian stars, and the source = reference / gain.
LinearImage star_field(std::size_t w, std::size_t h, std::span<const std::pair<double, double>> at,
                       float divide, float add) {
  // Places Gaussian stars of peak 1000 on a sky of 100; a source with divide 2 and add 5 satisfies
  // ref = 2·(src − 5), so the expected gain is 2.
  std::vector<float> px(w * h, 100.0F);
  for (const auto& [sx, sy] : at)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const double d2 = (x - sx) * (x - sx) + (y - sy) * (y - sy);
        px[y * w + x] += static_cast<float>(1000.0 * std::exp(-d2 / 4.0));
      }
  for (auto& v : px) v = v / divide + add;
  return image_of(w, h, 1, px);
}

TEST(PhotometricGains, StarSelectionRules) {
  std::vector<std::pair<double, double>> stars;
  // Twelve stars in two rows of six, 30 pixels apart, starting at (20, 20).
  for (int i = 0; i < 12; ++i) stars.emplace_back(20.0 + 30.0 * (i % 6), 20.0 + 30.0 * (i / 6));
  const LinearImage ref = star_field(200, 80, stars, 1.0F, 0.0F);
  const LinearImage src = star_field(200, 80, stars, 2.0F, 5.0F);
  // The brightest sample is a star peak: nothing saturates below 0.85 of it only when stars
  // differ; add one much brighter star far away so that every measured star stays below.
  std::vector<float> boosted(ref.samples().begin(), ref.samples().end());
  // Makes one sample in the far corner the brightest, so the star peaks stay under 0.85 of it.
  boosted[79 * 200 + 199] = 1e6F;
  const LinearImage ref_b = image_of(200, 80, 1, boosted);
  const auto g = photometric_gains(ref_b, src, stars);
  ASSERT_TRUE(g);
  EXPECT_NEAR((*g)[0], 2.0F, 1e-4F);
  // The sky is the median of the annulus 8 ≤ d ≤ 12 alone: with 10 added to one half of each
  // source annulus it lies halfway, 5 above the sky inside the annulus, and the gain is
  // flux / (flux / 2 - 81 × 5) ≈ 2.138 instead of 2.
  std::vector<float> halved(src.samples().begin(), src.samples().end());
  for (const auto& [sx, sy] : stars)
    for (int dy = -12; dy <= 12; ++dy)
      for (int dx = -12; dx <= 12; ++dx) {
        const double d = std::hypot(dx, dy);
        if (d >= 8.0 && d <= 12.0 && (dy > 0 || (dy == 0 && dx > 0)))
          halved[static_cast<std::size_t>(sy + dy) * 200 + static_cast<std::size_t>(sx + dx)] +=
              10.0F;
      }
  const auto sky = photometric_gains(ref_b, image_of(200, 80, 1, halved), stars);
  ASSERT_TRUE(sky);
  EXPECT_NEAR((*sky)[0], 2.138F, 1e-3F);
  // Without the bright sample every aperture reaches 0.85 of the maximum: nothing.
  EXPECT_FALSE(photometric_gains(ref, src, stars));
  // Star peaks of 1100 against a brightest sample of 1222: 0.9 of it, above 0.85.
  boosted[79 * 200 + 199] = 1222.0F;
  EXPECT_FALSE(photometric_gains(image_of(200, 80, 1, boosted), src, stars));
  boosted[79 * 200 + 199] = 1e6F;
  // 11 stars are too few; a NaN in one box far from its aperture drops that star.
  EXPECT_FALSE(photometric_gains(ref_b, src, std::span(stars).first(11)));
  std::vector<float> holed(src.samples().begin(), src.samples().end());
  // (7, 7) lies 13 pixels from the star at (20, 20) on both axes: inside its box but outside its
  // aperture and its annulus.
  holed[(20 - 13) * 200 + (20 - 13)] = kNaN;
  EXPECT_FALSE(photometric_gains(ref_b, image_of(200, 80, 1, holed), stars));
  // xi = 12 is outside the margin, 13 inside.
  auto shifted = stars;
  shifted[0] = {12.0, 20.0};
  EXPECT_FALSE(photometric_gains(ref_b, src, shifted));
  shifted[0] = {13.0, 20.0};
  EXPECT_TRUE(photometric_gains(ref_b, src, shifted));
  // A 100-pixel-wide source against the 200-pixel reference is rejected.
  EXPECT_FALSE(photometric_gains(ref_b, image_of(100, 80, 1, std::vector<float>(8000)), stars));
}

TEST(BackgroundSamples, CountsPositionsAndRefit) {
  // A 16 × 16 tile keeps all 256 pixels; a 256 × 256 tile of 65,536 pixels is cut to 4,096 per
  // channel.
  const auto p16 = BackgroundSamples::plan(16, 16, 1, 16);
  EXPECT_EQ(p16.total(), 256U);
  const auto p256 = BackgroundSamples::plan(256, 256, 3, 256);
  EXPECT_EQ(p256.total(), 3U * 4096U);
  const auto plan = BackgroundSamples::plan(100, 50, 3, 32);
  EXPECT_EQ(plan.tiles_x(), 4U);
  // Offsets are prefix sums over 4 × 2 tiles × 3 channels = 24 groups, hence 25 entries.
  EXPECT_EQ(plan.offsets().size(), 4U * 2U * 3U + 1U);
  EXPECT_EQ(plan.offsets()[0], 0U);
  EXPECT_EQ(plan.offsets()[1], 1024U);  // 32 × 32 pixels, stride 1
  const auto px = random_samples(100 * 50 * 3, 4, false);
  const LinearImage img = image_of(100, 50, 3, px);
  const auto samples = plan.of(img);
  ASSERT_TRUE(samples);
  EXPECT_EQ(samples->size(), plan.total());
  // Group 1 is channel 1 of tile 0, so groups run channels innermost.
  EXPECT_EQ((*samples)[1024], px[1]);  // tile 0, channel 1, first pixel
  EXPECT_EQ(plan.of(image_of(100, 50, 1, std::vector<float>(5000))).error().message(),
            "normalization failed: image does not match its background sample layout");

  // A refit from samples equals the fit from images with the same gains.
  std::vector<float> src_px(px);
  for (std::size_t i = 0; i < src_px.size(); ++i)
    src_px[i] = px[i] * 0.5F + static_cast<float>(i % 7);
  const LinearImage src = image_of(100, 50, 3, src_px);
  const auto fitted = local_background(img, src, 32);
  ASSERT_TRUE(fitted);
  const auto refit = fitted->refit_background_samples(plan, *plan.of(img), *plan.of(src));
  ASSERT_TRUE(refit);
  // The refit must equal a fit using the map's mean gain and offset per channel, taken from its
  // global equivalent.
  const NormalizationMap mean = fitted->global_equivalent();
  std::vector<std::pair<float, float>> pairs;
  for (std::size_t c = 0; c < 3; ++c) pairs.emplace_back(mean.gains[c], mean.offsets[c]);
  EXPECT_EQ(*refit, local_background_with_gains(img, src, 32, pairs));
  auto short_list = *plan.of(src);
  // A list one sample short no longer matches the plan and is rejected.
  short_list.pop_back();
  EXPECT_EQ(fitted->refit_background_samples(plan, *plan.of(img), short_list).error().message(),
            "normalization failed: background samples do not match the normalization");
}

TEST(LocalBackground, GainsPathAndIgnoredGains) {
  const auto ref = image_of(64, 64, 1, random_samples(4096, 9, false));
  std::vector<float> s(ref.samples().begin(), ref.samples().end());
  // With src = 0.5·ref + 10 and gain 2, each offset is m − 2(0.5m + 10) = −20.
  for (auto& v : s) v = v * 0.5F + 10.0F;
  const auto src = image_of(64, 64, 1, s);
  const float gains[] = {2.0F};
  const auto with = NormalizationMap::estimate_with_gains(ref, src, background_mode(32),
                                                          std::span<const float>(gains));
  ASSERT_TRUE(with);
  for (const float g : with->gains) EXPECT_EQ(g, 2.0F);
  for (const float o : with->offsets) EXPECT_NEAR(o, -20.0F, 1e-3F);
  // Two gains for one channel do not match the channel count, so they are ignored.
  const float two[] = {2.0F, 3.0F};
  const auto ignored = NormalizationMap::estimate_with_gains(ref, src, background_mode(32),
                                                             std::span<const float>(two));
  EXPECT_EQ(*ignored, *local_background(ref, src, 32));
  // An all-NaN source fails in the whole-image medians before any tile is fitted.
  std::vector<float> holes(4096, kNaN);
  const auto empty = image_of(64, 64, 1, holes);
  EXPECT_EQ(NormalizationMap::estimate_with_gains(ref, empty, background_mode(32),
                                                  std::span<const float>(gains))
                .error()
                .message(),
            "normalization failed: too few overlapping finite pixels for normalization");
}

}  // namespace
}  // namespace quorb_stacking::normalization
