/*
 * Checks frame drawing against plain references: the far field resampled by a still camera against
 * a bilinear sample, the choice of pyramid levels and fades, the sprite band kernels of every
 * level against the first, the depth an absorbing plane gives a star, and compose against draw.
 * Compose must give the same bytes on one thread and on many, on repeated calls that reuse the
 * kept canvas, and at high quality, and it must refuse an oversized frame. A small synthetic scene
 * and a still 64 x 48 shot are the shared inputs.
 */
#include "quorb_parallax/render/draw.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstring>
#include <random>

#include "quorb_parallax/render/sprites.hpp"

namespace quorb_parallax::render {
namespace {

// Seeded uniform light in [0, scale) per channel, so every run builds the same image.
LightImage noise(std::uint64_t w, std::uint64_t h, unsigned seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0F, scale);
  LightImage img;
  img.width = w;
  img.height = h;
  for (std::uint64_t i = 0; i < w * h; ++i) img.pixels.push_back({u(rng), u(rng), u(rng)});
  return img;
}

// A 65 x 49 scene whose still camera shows image pixel x + 0.5, y + 0.5 at frame pixel (x, y).
scene::Scene test_scene(bool with_sprites) {
  scene::Scene s;
  s.far_field = Pyramid::create(noise(65, 49, 1, 0.5F));
  s.far_depth = 1000.0;
  // A black second layer, which adds nothing to the frame.
  s.second_layer.levels.push_back(LightImage{std::vector<Rgb>(65 * 49, Rgb{}), 65, 49});
  s.star_depth = 400.0;
  s.far_star_depth = 1000.0;
  s.obscured_depth = 900.0;
  s.focal = 100000.0;
  if (with_sprites) {
    auto sprites = std::make_shared<std::vector<scene::Sprite>>();
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Sixty sprites of 5 to 8 by 5 to 7 pixels. A left of at most 57 and a top of at most 41 keep
    // each sprite inside the 65 x 49 image, with its centre 2 to 3 pixels in.
    for (int i = 0; i < 60; ++i) {
      scene::Sprite sp;
      sp.light = noise(5 + i % 4, 5 + i % 3, 100 + i, 2.0F);
      sp.left = static_cast<std::uint64_t>(u(rng) * 58);
      sp.top = static_cast<std::uint64_t>(u(rng) * 42);
      sp.x = static_cast<double>(sp.left) + 2.0 + u(rng);
      sp.y = static_cast<double>(sp.top) + 2.0 + u(rng);
      // Distances from 50 to 950, so some sprites lie in front of the second layer at 400 and some
      // behind it.
      sp.distance = 50.0 + 900.0 * u(rng);
      sprites->push_back(sp);
    }
    s.sprites = sprites;
  }
  return s;
}

Shot still_shot() {
  Shot shot;
  shot.width = 64;
  shot.height = 48;
  shot.focus = {32.0, 24.0};
  shot.dolly = 0.0;
  shot.frames = 5;
  return shot;
}

// Bilinear sample with taps outside the image counted as 0 and no renormalised weights. At x =
// 0.5, taps 0 and 1 each get weight 0.5.
float reference_sample(const LightImage& img, double x, double y, int c) {
  const double x0 = std::floor(x), y0 = std::floor(y);
  const double fx = x - x0, fy = y - y0;
  double sum = 0.0;
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      const auto px = static_cast<std::int64_t>(x0) + dx, py = static_cast<std::int64_t>(y0) + dy;
      if (px < 0 || py < 0 || px >= static_cast<std::int64_t>(img.width) ||
          py >= static_cast<std::int64_t>(img.height)) {
        continue;
      }
      sum += img.pixels[py * img.width + px][c] * (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy);
    }
  }
  return static_cast<float>(sum);
}

TEST(DrawPlanes, StillCameraResamplesTheFarFieldAtLevelZero) {
  const scene::Scene s = test_scene(false);
  const LightImage canvas = draw(still_shot(), s, 0, false);
  const LightImage& img = s.far_field.levels[0];
  for (std::uint64_t y = 0; y < 48; ++y) {
    for (std::uint64_t x = 0; x < 64; ++x) {
      // At most x + 0.5 = 63.5, which uses taps 63 and 64, both inside the 65-pixel width, so all
      // four taps count; 1e-5 allows for float rounding.
      for (int c = 0; c < 3; ++c) {
        ASSERT_NEAR(canvas.pixels[y * 64 + x][c], reference_sample(img, x + 0.5, y + 0.5, c), 1e-5)
            << x << "," << y;
      }
    }
  }
}

TEST(DrawPlanes, LevelsAndFades) {
  Pyramid p;
  p.levels = {LightImage{{}, 8, 8}, LightImage{{}, 4, 4}, LightImage{{}, 2, 2}};
  // Sigma 1 stays at level 0. Sigma 3 uses level 1, and in high quality also level 2 with weight
  // log2 3 − 1 ≈ 0.585. Sigma 100 caps at the last level, with nothing coarser.
  EXPECT_EQ(choose_levels(p, 1.0, true).fine, &p.levels[0]);
  EXPECT_EQ(choose_levels(p, 1.0, true).coarse, nullptr);
  const LevelBlend standard = choose_levels(p, 3.0, false);
  EXPECT_EQ(standard.fine, &p.levels[1]);
  EXPECT_EQ(standard.coarse, nullptr);
  const LevelBlend high = choose_levels(p, 3.0, true);
  EXPECT_EQ(high.fine, &p.levels[1]);
  EXPECT_EQ(high.coarse, &p.levels[2]);
  EXPECT_NEAR(high.weight, std::log2(3.0) - 1.0, 1e-6);
  EXPECT_EQ(choose_levels(p, 100.0, true).fine, &p.levels[2]);
  EXPECT_EQ(choose_levels(p, 100.0, true).coarse, nullptr);
  EXPECT_EQ(fade_for(6.0, 6.0), 1.0F);
  EXPECT_EQ(fade_for(9.0, 6.0), 0.5F);
  EXPECT_EQ(fade_for(12.0, 6.0), 0.0F);
}

TEST(DrawSprites, EveryLevelGivesTheSameBits) {
  const scene::Scene s = test_scene(true);
  // The full-size frame magnifies the sprites as the camera nears them; the half-size one
  // shows the whole image and splats reduced sprites.
  for (const std::uint64_t side : {64, 32}) {
    Shot shot = still_shot();
    shot.width = side;
    shot.height = side * 3 / 4;
    shot.dolly = 0.4;
    shot.roll_last = 0.3;
    shot.frames = 4;
    const Geometry g = geometry_of(s);
    const auto versions = draw_band_table().supported();
    ASSERT_GE(versions.size(), 1u);
    for (std::uint64_t f = 0; f < shot.frames; ++f) {
      const View view = shot.view(g, f);
      const auto abs = absorbers(s, view, shot.fade_from);
      const std::uint64_t n = shot.width * shot.height;
      LightImage reference{std::vector<Rgb>(n, Rgb{}), shot.width, shot.height};
      // The first supported version draws the reference; every version, that one included, must
      // match it bit for bit.
      draw_sprites(reference, s, view, shot, abs, versions[0].fn);
      double total = 0.0;
      for (const Rgb& p : reference.pixels) total += p[0];
      // A total red above 1 shows that sprites landed, so two black canvases cannot pass.
      EXPECT_GT(total, 1.0) << place_sprites(s, view, shot, abs).size() << " placed, frame " << f;
      for (const auto& v : versions) {
        LightImage canvas{std::vector<Rgb>(n, Rgb{}), shot.width, shot.height};
        draw_sprites(canvas, s, view, shot, abs, v.fn);
        EXPECT_EQ(0, std::memcmp(canvas.pixels.data(), reference.pixels.data(),
                                 canvas.pixels.size() * sizeof(Rgb)))
            << quorb_base::simd_level_name(v.level) << " frame " << f;
      }
    }
  }
}

TEST(DrawSprites, AStarBehindAnOpaqueCloudMovesInFrontOfIt) {
  scene::Scene s = test_scene(false);
  auto planes = std::make_shared<std::vector<scene::Plane>>();
  scene::Plane p;
  p.depth = 300.0;
  p.light.levels.push_back(LightImage{{Rgb{}}, 1, 1});
  // A 4 x 4 grid of transmissions of at most 0.05 per channel: a nearly opaque patch.
  p.transmission = scene::Transmission{10, 10, 4, 4, std::vector<Rgb>(16, Rgb{0.02F, 0.05F, 0.0F})};
  planes->push_back(p);
  s.planes = planes;
  scene::Sprite star;
  star.x = 11.5;
  star.y = 11.5;
  star.distance = 800.0;
  // Over the patch, the star 800 away is drawn at 270, in front of the plane at 300. At x = 30, or
  // with keep_distance, it keeps 800.
  EXPECT_DOUBLE_EQ(sprite_depth(s, star), 270.0);
  star.x = 30.0;
  EXPECT_DOUBLE_EQ(sprite_depth(s, star), 800.0);
  star.x = 11.5;
  star.keep_distance = true;
  EXPECT_DOUBLE_EQ(sprite_depth(s, star), 800.0);
}

TEST(ComposeFrame, SameFrameForOneAndManyThreadsAndAtHighQuality) {
  const scene::Scene s = test_scene(true);
  Shot shot = still_shot();
  shot.dolly = 0.6;
  shot.pan = 0.3;
  shot.roll_last = 0.2;
  const auto many = compose(shot, s, 3);
  ASSERT_TRUE(many.has_value());
  std::expected<Rgb8Image, Error> one = std::unexpected(Error::stopped());
  {
    // Caps TBB's parallelism at 1 for this scope only.
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    one = compose(shot, s, 3);
  }
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->bytes, many->bytes);
  // A third call on this thread reuses the kept canvas left by the calls before.
  EXPECT_EQ(compose(shot, s, 3)->bytes, many->bytes);
  shot.high_quality = true;
  const auto high = compose(shot, s, 3);
  ASSERT_TRUE(high.has_value());
  // High quality draws at 128 x 96 but returns the shot's 64 x 48.
  EXPECT_EQ(high->width, 64u);
  EXPECT_EQ(high->height, 48u);
  EXPECT_EQ(high->bytes.size(), 64u * 48u * 3u);
  shot.width = 20000;
  // 20000 is above the side limit, so the frame is refused before any drawing.
  EXPECT_EQ(compose(shot, s, 0).error().message(), "the frame's sides must be at most 16384");
}

TEST(ComposeFrame, EveryFrameStartsFromABlackCanvas) {
  // Frames composed one after another on one thread, with frames of other sizes between them,
  // give the bytes of frames drawn on fresh canvases, with sprites and without (every band is
  // converted, drawn on or not).
  for (const bool sprites : {true, false}) {
    const scene::Scene s = test_scene(sprites);
    Shot shot = still_shot();
    shot.dolly = 0.6;
    shot.roll_last = 0.2;
    Shot narrow = shot;
    narrow.width = 40;
    Shot high = shot;
    high.high_quality = true;
    for (std::uint64_t f = 0; f < shot.frames; ++f) {
      // The narrow shot forces a new canvas size. The repeated shot then reuses a kept canvas that
      // must be cleared first, and high quality bypasses the kept canvas.
      for (const Shot& sh : {shot, narrow, shot, high, shot}) {
        const auto made = compose(sh, s, f);
        ASSERT_TRUE(made.has_value());
        const Rgb8Image fresh =
          sh.high_quality ? [&] {
            Shot doubled = sh;
            doubled.width *= 2;
            doubled.height *= 2;
            return draw(doubled, s, f, true).halved().to_display_rgb8();
          }()
                          : draw(sh, s, f, false).to_display_rgb8();
        EXPECT_EQ(made->bytes, fresh.bytes)
            << "frame " << f << ", width " << sh.width << ", sprites " << sprites;
      }
    }
  }
}

TEST(ComposeFrame, DisplayConversionOfTheDocumentedPixels) {
  LightImage img{{Rgb{0, 0, 0}, Rgb{-1, -2, -3}, Rgb{1, 1, 1}, Rgb{2, 0, 0}}, 4, 1};
  const Rgb8Image out = img.to_display_rgb8();
  // For (1, 1, 1): 255·(1 − e^−1) + 0.5 ≈ 161.7, rounded down to 161. For (2, 0, 0): 2·(1 −
  // e^−2)/2·255 + 0.5 ≈ 220.99, rounded down to 220. Negative channels give 0.
  EXPECT_EQ(out.bytes, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 161, 161, 161, 220, 0, 0}));
}

}  // namespace
}  // namespace quorb_parallax::render
