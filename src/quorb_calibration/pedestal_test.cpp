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

TEST(Pedestal, ExactLine) {
  const Pair p = tiled(48, 48, {0.75f, 1.0f, 1.25f}, 100, 1000);
  auto r = fit_flat_pedestal(p.l(), p.f());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->has_value());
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
