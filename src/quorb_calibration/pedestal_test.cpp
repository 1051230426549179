#include "quorb_calibration/pedestal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_calibration::pedestal {
namespace {

using FloatView = quorb_base::ImageView<const float>;

struct Pair {
  std::vector<float> light, flat;
  std::size_t w, h;
  FloatView l() const { return *FloatView::create(light, w, h, 1); }
  FloatView f() const { return *FloatView::create(flat, w, h, 1); }
};

// Tiles of 8 × 8 (for sides below 512) with a constant flat level per tile cycling `levels`.
Pair tiled(std::size_t w, std::size_t h, std::vector<float> levels, float pedestal, float gain) {
  Pair p{std::vector<float>(w * h), std::vector<float>(w * h), w, h};
  const std::size_t t = 8;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t tile = (y / t) * (w / t + 1) + x / t;
      const float f = levels[tile % levels.size()];
      p.flat[y * w + x] = f;
      p.light[y * w + x] = pedestal + gain * f;
    }
  return p;
}

// A 64 x 40 frame of 40 tiles of 8 x 8, each constant at its (flat, sky) pair in row-major tile
// order; tiles beyond the list have an all-NaN light and give no pair.
Pair from_pairs(const std::vector<std::pair<float, float>>& pairs) {
  Pair p{std::vector<float>(64 * 40, NAN), std::vector<float>(64 * 40, 1.0f), 64, 40};
  for (std::size_t i = 0; i < pairs.size(); ++i)
    for (std::size_t y = (i / 8) * 8; y < (i / 8) * 8 + 8; ++y)
      for (std::size_t x = (i % 8) * 8; x < (i % 8) * 8 + 8; ++x) {
        p.flat[y * 64 + x] = pairs[i].first;
        p.light[y * 64 + x] = pairs[i].second;
      }
  return p;
}

TEST(Pedestal, ExactLine) {
  // A slope of exactly 0 (a light that does not follow the flat) is accepted.
  for (const float gain : {1000.0f, 0.0f}) {
    const Pair p = tiled(48, 48, {0.75f, 1.0f, 1.25f}, 100, gain);
    auto r = fit_flat_pedestal(p.l(), p.f());
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value()) << gain;
    EXPECT_FLOAT_EQ(**r, 100.0f);
  }
}

TEST(Pedestal, SingularAndFlatlessTiles) {
  // 36 pairs at flat levels 1e-10 and 2e-10 on the line, and two pairs each at 0.5 and 1.0 with
  // residuals of +-500: the first pass rejects those four, and the 36 left span too little flat
  // for a line (n Sxx - Sx^2 about 3e-18, below the double epsilon).
  std::vector<std::pair<float, float>> pairs;
  for (std::size_t i = 0; i < 36; ++i) pairs.emplace_back(i % 2 ? 2e-10f : 1e-10f, 100.0f);
  for (const float x : {0.5f, 1.0f})
    for (const float r : {500.0f, -500.0f}) pairs.emplace_back(x, 100.0f + 1000.0f * x + r);
  const Pair near = from_pairs(pairs);
  auto r = fit_flat_pedestal(near.l(), near.f());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // 31 tiles on the line and one more whose flat is all NaN: that tile gives no pair, leaving
  // too few, even though its light lies on the line at the level of the tile before it.
  pairs.clear();
  for (std::size_t i = 0; i < 32; ++i) {
    const float x = 0.75f + static_cast<float>(i % 4) * 0.125f;
    pairs.emplace_back(x, 100.0f + 1000.0f * x);
  }
  pairs[31].second = pairs[30].second;
  Pair flatless = from_pairs(pairs);
  for (std::size_t y = 24; y < 32; ++y)
    for (std::size_t x = 56; x < 64; ++x) flatless.flat[y * 64 + x] = NAN;  // tile 31
  r = fit_flat_pedestal(flatless.l(), flatless.f());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  flatless.flat[24 * 64 + 56] = pairs[30].first;  // one finite flat sample: a pair again
  r = fit_flat_pedestal(flatless.l(), flatless.f());
  ASSERT_TRUE(r && r->has_value());
  EXPECT_FLOAT_EQ(**r, 100.0f);
}

TEST(Pedestal, AbsentResults) {
  // 48 × 40 gives 30 tiles.
  EXPECT_FALSE(fit_flat_pedestal(tiled(48, 40, {0.75f, 1.f, 1.25f}, 100, 1000).l(),
                                 tiled(48, 40, {0.75f, 1.f, 1.25f}, 100, 1000).f())
                   ->has_value());
  // 64 × 40 gives 40 tiles, enough.
  const Pair ok = tiled(64, 40, {0.75f, 1.f, 1.25f}, 100, 1000);
  EXPECT_TRUE(fit_flat_pedestal(ok.l(), ok.f())->has_value());
  const Pair narrow = tiled(7, 400, {0.75f, 1.f}, 100, 1000);
  EXPECT_FALSE(fit_flat_pedestal(narrow.l(), narrow.f())->has_value());
  const Pair uniform = tiled(64, 64, {1.0f, 1.015f}, 100, 1000);
  EXPECT_FALSE(fit_flat_pedestal(uniform.l(), uniform.f())->has_value());
  const Pair spread = tiled(64, 64, {1.0f, 1.0f + 0.02f}, 100, 1000);
  // The spread is computed in single precision, so it may land below 0.02.
  EXPECT_EQ(fit_flat_pedestal(spread.l(), spread.f())->has_value(), (1.0f + 0.02f) - 1.0f >= 0.02f);
  // Levels 0 and 0.02 differ by exactly the 32-bit 0.02: accepted.
  const Pair least = tiled(64, 64, {0.0f, 0.02f}, 100, 1000);
  EXPECT_TRUE(fit_flat_pedestal(least.l(), least.f())->has_value());
  const Pair negative = tiled(64, 64, {0.75f, 1.f, 1.25f}, 100, -1000);
  EXPECT_FALSE(fit_flat_pedestal(negative.l(), negative.f())->has_value());
}

TEST(Pedestal, TilePercentileAndNaN) {
  // One 8 × 8 tile of light 0..63: the sky is rank 12 and the flat level rank 32.
  Pair p = tiled(64, 64, {0.75f, 1.f, 1.25f}, 100, 1000);
  for (std::size_t y = 0; y < 8; ++y)
    for (std::size_t x = 0; x < 8; ++x) p.light[y * 64 + x] = 100 + 750 - 12 + float(y * 8 + x);
  auto r = fit_flat_pedestal(p.l(), p.f());
  ASSERT_TRUE(r && r->has_value());
  EXPECT_FLOAT_EQ(**r, 100.0f);
  // A tile whose light is all NaN gives no pair; scattered NaN samples are left out.
  for (std::size_t y = 0; y < 8; ++y)
    for (std::size_t x = 8; x < 16; ++x) p.light[y * 64 + x] = NAN;
  p.light[20 * 64 + 20] = INFINITY;
  r = fit_flat_pedestal(p.l(), p.f());
  ASSERT_TRUE(r && r->has_value());
  EXPECT_FLOAT_EQ(**r, 100.0f);
  // Flats spread within each tile around its level: the level is the upper median, rank 32 of
  // 64, where the tile's own level sits (rank 31, one step lower, would raise the pedestal by 1).
  Pair spread = tiled(64, 64, {0.75f, 1.f, 1.25f}, 100, 1000);
  for (std::size_t y = 0; y < 64; ++y)
    for (std::size_t x = 0; x < 64; ++x) {
      const float rank = static_cast<float>((y % 8) * 8 + x % 8);
      spread.flat[y * 64 + x] += (rank - 32.0f) * 0.0009765625f;
    }
  r = fit_flat_pedestal(spread.l(), spread.f());
  ASSERT_TRUE(r && r->has_value());
  EXPECT_FLOAT_EQ(**r, 100.0f);
}

TEST(Pedestal, Errors) {
  std::vector<float> mono(640 * 480), colour(640 * 480 * 3), small(320 * 240), rot(480 * 640);
  auto ref = [](const std::vector<float>& s, std::size_t w, std::size_t h, std::size_t c) {
    return *FloatView::create(s, w, h, c);
  };
  const std::string colour_msg =
      "invalid image: the pedestal fit needs mono frames; debayer a colour frame first";
  EXPECT_ERROR(fit_flat_pedestal(ref(colour, 640, 480, 3), ref(mono, 640, 480, 1)), colour_msg);
  EXPECT_ERROR(fit_flat_pedestal(ref(mono, 640, 480, 1), ref(colour, 640, 480, 3)), colour_msg);
  EXPECT_ERROR(fit_flat_pedestal(ref(mono, 640, 480, 1), ref(small, 320, 240, 1)),
               "invalid image: light is 640x480 but the flat is 320x240");
  EXPECT_ERROR(fit_flat_pedestal(ref(mono, 640, 480, 1), ref(rot, 480, 640, 1)),
               "invalid image: light is 640x480 but the flat is 480x640");
}

}  // namespace
}  // namespace quorb_calibration::pedestal
