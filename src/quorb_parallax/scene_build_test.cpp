// Scene building, galaxy lifting and the dust report: footprint radii, suppression, far-field
// merging, the front distance, plane take-over of sprites, lifted galaxies and the dust notes.
#include "quorb_parallax/scene_build.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "quorb_parallax/lift/galaxy.hpp"
#include "quorb_parallax/pipeline/dust_report.hpp"

namespace quorb_parallax::scene {
namespace {

LightImage flat(std::uint64_t w, std::uint64_t h, float v) {
  return LightImage{std::vector<Rgb>(w * h, Rgb{v, v, v}), w, h};
}

/// Adds a Gaussian star of peak `peak` (per channel) and sigma `s` at (x, y).
void add_star(LightImage& img, double x, double y, float peak, double s) {
  for (std::uint64_t py = 0; py < img.height; ++py) {
    for (std::uint64_t px = 0; px < img.width; ++px) {
      const double d2 = (double(px) - x) * (double(px) - x) + (double(py) - y) * (double(py) - y);
      const auto v = static_cast<float>(peak * std::exp(-d2 / (2 * s * s)));
      for (float& c : img.pixels[py * img.width + px]) c += v;
    }
  }
}

/// A star of flat plateaus: pixels whose distance from (x, y) rounds to r get `sum_at(r)` / 3 in
/// each channel (added to what is there), so each ring of a footprint reads one plateau.
template <typename SumAt>
void add_plateaus(LightImage& img, double x, double y, SumAt sum_at) {
  for (std::uint64_t py = 0; py < img.height; ++py) {
    for (std::uint64_t px = 0; px < img.width; ++px) {
      const double d = std::hypot(double(px) - x, double(py) - y);
      const float v = sum_at(static_cast<int>(std::lround(d))) / 3.0F;
      for (float& c : img.pixels[py * img.width + px]) c += v;
    }
  }
}

TEST(Scene, NoStarsKeepsBothImages) {
  LightImage stars = flat(40, 30, 0.1F);
  stars.pixels[5] = {-1.0F, 0.2F, 0.2F};
  const LightImage starless = flat(40, 30, 0.3F);
  const Scene s = new_scene(starless, stars, {}, SpriteOptions{}, 500, 515, 1e5);
  EXPECT_TRUE(s.sprite_list().empty());
  EXPECT_EQ(s.far_field.levels[0].pixels[7][0], 0.3F);
  EXPECT_EQ(s.second_layer.levels[0].pixels[5], (Rgb{0.0F, 0.2F, 0.2F}));
  EXPECT_EQ(s.far_star_depth, 500.0);
  EXPECT_EQ(s.obscured_depth, 450.0);
  // A ring of radius 0 still takes its 8 samples, all on the centre pixel.
  EXPECT_FLOAT_EQ(ring_light(stars, 0, 7.0, 0.0), 0.3F);
  EXPECT_THROW((void)new_scene(flat(4, 4, 0), flat(5, 4, 0), {}, {}, 1, 1, 1), std::logic_error);
}

TEST(Scene, RingRadiiAndFarMerge) {
  LightImage stars = flat(200, 200, 0.0F);
  add_star(stars, 100, 100, 1.0F, 0.7);
  const LightImage starless = flat(200, 200, 0.0F);
  // A compact star: the ring of radius 3 is below the threshold.
  const std::vector<Star> near{{100, 100, 300.0, false}};
  const Scene a = new_scene(starless, stars, near, SpriteOptions{}, 500, 515, 1e5);
  ASSERT_EQ(a.sprite_list().size(), 1U);
  const Sprite& sp = a.sprite_list()[0];
  EXPECT_EQ(sp.light.width, 11U);  // radius 4.5: columns 95 .. 105
  EXPECT_EQ(sp.left, 95U);
  EXPECT_EQ(sp.distance, 300.0);
  // The sprite took the star's light out of the field.
  EXPECT_LT(a.second_layer.levels[0].pixels[100 * 200 + 100][0], 1e-6F);
  EXPECT_GT(sp.light.pixels[5 * 11 + 5][0], 0.99F);
  // At 102 pc from a 100 pc background it merges into the far field; at 103 pc it flies.
  const std::vector<Star> at102{{100, 100, 102.0, false}};
  const Scene b = new_scene(starless, stars, at102, SpriteOptions{}, 100, 103, 1e5);
  EXPECT_TRUE(b.sprite_list().empty());
  EXPECT_GT(b.far_field.levels[0].pixels[100 * 200 + 100][0], 0.99F);
  const std::vector<Star> at103{{100, 100, 103.0, false}};
  EXPECT_EQ(new_scene(starless, stars, at103, SpriteOptions{}, 100, 90, 1e5).sprite_list().size(),
            1U);
}

TEST(Scene, SuppressionAndTheUnmatchedFlag) {
  LightImage stars = flat(200, 200, 0.0F);
  add_star(stars, 100, 100, 1.0F, 1.0);
  const LightImage starless = flat(200, 200, 0.0F);
  // A faint star 0.5 px from a kept one with core 2.7 is suppressed, at 1.2 px it stays.
  const std::vector<Star> close{{100, 100, 300.0, false}, {100.5, 100, 310.0, false}};
  EXPECT_EQ(new_scene(starless, stars, close, {}, 500, 515, 1).sprite_list().size(), 1U);
  const std::vector<Star> apart{{100, 100, 300.0, false}, {101.2, 100, 310.0, false}};
  EXPECT_EQ(new_scene(starless, stars, apart, {}, 500, 515, 1).sprite_list().size(), 2U);
  // Beside a star of core 2.7, exactly max(2.7 / 3, 1) = 1 px away is not inside the core.
  LightImage tight = flat(200, 200, 0.0F);
  add_star(tight, 100, 100, 1.0F, 0.7);
  const std::vector<Star> one_px{{100, 100, 300.0, false}, {101, 100, 310.0, false}};
  EXPECT_EQ(new_scene(starless, tight, one_px, {}, 500, 515, 1).sprite_list().size(), 2U);

  // A large halo: a matched star placed exactly at the unmatched distance is not treated as
  // unmatched, so it is not suppressed by the big-star rule.
  LightImage wide = flat(300, 300, 0.0F);
  add_star(wide, 150, 150, 1.0F, 12.0);
  add_star(wide, 180, 150, 0.9F, 12.0);
  const std::vector<Star> matched{{150, 150, 300.0, false}, {180, 150, 515.0, false}};
  const std::vector<Star> unmatched{{150, 150, 300.0, false}, {180, 150, 515.0, true}};
  const LightImage dark = flat(300, 300, 0.0F);
  EXPECT_EQ(new_scene(dark, wide, matched, {}, 500, 515, 1).sprite_list().size(), 2U);
  EXPECT_EQ(new_scene(dark, wide, unmatched, {}, 500, 515, 1).sprite_list().size(), 1U);
}

TEST(Scene, FrontDistanceAndMaxStars) {
  LightImage stars = flat(400, 40, 0.0F);
  std::vector<Star> list;
  for (int i = 0; i < 10; ++i) {
    add_star(stars, 20.0 + 36 * i, 20, 1.0F, 1.0);
    list.push_back({20.0 + 36 * i, 20, 100.0 + 10 * i, false});
  }
  const LightImage starless = flat(400, 40, 0.0F);
  const Scene ten = new_scene(starless, stars, list, {}, 500, 515, 1);
  EXPECT_EQ(ten.obscured_depth, 150.0);
  const Scene nine = new_scene(starless, stars, std::span(list).first(9), {}, 500, 515, 1);
  EXPECT_EQ(nine.obscured_depth, 450.0);
  // Behind all of them the far-star depth is the value at index 10 * 9 / 10 = 9 (190 pc).
  EXPECT_EQ(new_scene(starless, stars, list, {}, 50, 52, 1).far_star_depth, 190.0);
  EXPECT_EQ(ten.far_star_depth, 500.0);
  SpriteOptions none;
  none.max_stars = 0;
  const Scene dropped = new_scene(starless, stars, list, none, 500, 515, 1);
  EXPECT_TRUE(dropped.sprite_list().empty());
  EXPECT_LT(dropped.second_layer.levels[0].pixels[20 * 400 + 20][0], 1e-6F);
  none.drop_small_stars = false;
  const Scene kept = new_scene(starless, stars, list, none, 500, 515, 1);
  EXPECT_GT(kept.second_layer.levels[0].pixels[20 * 400 + 20][0], 0.99F);
}

TEST(Scene, StarThresholdFromTheSampledNoise) {
  // The footprint ends at the first ring below median + 4 robust sigmas of the sampled light
  // sums, raised by the local level only when that is brighter. Plateaus of 1 out to ring 5,
  // then `ring6` and `ring7`: the end ring, and so the box side 2 * end + 5, shows the threshold.
  struct Case {
    const char* what;
    std::uint64_t width, height;
    // Light sum of a background pixel (x, y), and where the star sits.
    float (*background)(std::uint64_t x, std::uint64_t y);
    double x, y;
    float ring6, ring7;
    std::uint64_t side;
  };
  const Case cases[] = {
      // Columns of sums 0, 0.01, 0.02 around a clean corner of 0.01: median 0.01, robust sigma
      // 0.01 * 1.4826, threshold 0.01 + 0.0593. The 256 level samples all fall outside the
      // picture, so the local level (0) does not lower it: 0.054 above the median ends at ring 6,
      // which would not happen with three sigmas (0.0445) or with the level lowering it (0.0493).
      {"four sigmas, never lowered", 120, 120,
       [](std::uint64_t x, std::uint64_t y) {
         return x >= 64 && y >= 64 ? 0.01F : 0.01F * static_cast<float>(x % 3);
       },
       92, 92, 0.054F, 0.04F, 17},
      // 200000 pixels: every pixel is sampled, half of them (odd columns) at 0.01, so the
      // threshold is 0.0693 and ring 6 ends it. Sampling every second pixel would see only the
      // even columns and a threshold at the floor.
      {"every pixel of 200000", 500, 400,
       [](std::uint64_t x, std::uint64_t) { return x % 2 == 1 ? 0.01F : 0.0F; }, 250, 200, 0.03F,
       0.0F, 17},
      // Dark sky (threshold at the floor, 0.004) but 128 of the 256 level samples 200 px out
      // read 0.5 (the odd ones but the second, and the one at half turn): their upper median is
      // 0.5, which raises the threshold above ring 6. The 128 even samples, or those of half the
      // circle, are mostly dark and would go on to ring 7.
      {"the level from 256 samples", 401, 401,
       [](std::uint64_t x, std::uint64_t y) {
         for (int k = 0; k < 256; ++k) {
           if (k % 2 == 0 ? k != 128 : k == 1) continue;
           const double theta = k / 256.0 * 2.0 * std::numbers::pi;
           if (static_cast<double>(x) == std::round(200.0 + 200.0 * std::cos(theta)) &&
               static_cast<double>(y) == std::round(200.0 + 200.0 * std::sin(theta))) {
             return 0.5F;
           }
         }
         return 0.0F;
       },
       200, 200, 0.1F, 0.0F, 17},
  };
  for (const Case& c : cases) {
    LightImage stars = flat(c.width, c.height, 0.0F);
    for (std::uint64_t y = 0; y < c.height; ++y) {
      for (std::uint64_t x = 0; x < c.width; ++x) {
        const float v = c.background(x, y) / 3.0F;
        stars.pixels[y * c.width + x] = {v, v, v};
      }
    }
    add_plateaus(stars, c.x, c.y, [&](int r) {
      return r <= 5 ? 1.0F : r == 6 ? c.ring6 : r == 7 ? c.ring7 : 0.0F;
    });
    const std::vector<Star> list{{c.x, c.y, 300.0, false}};
    const Scene s =
        new_scene(flat(c.width, c.height, 0.0F), stars, list, SpriteOptions{}, 500, 515, 1);
    ASSERT_EQ(s.sprite_list().size(), 1U) << c.what;
    EXPECT_EQ(s.sprite_list()[0].light.width, c.side) << c.what;
  }
}

TEST(Scene, LargeUnmatchedStarsWithinTwiceAKeptRadius) {
  // A kept star of radius 42.5 (plateau to 40.5 px) at x = 60 and a large star of radius 32.5
  // at x = 135: 75 px apart, more than 1.5 but less than 2 radii, and two 64-pixel cells away
  // (the cells searched reach ceil(2 * 42.5 / 64) = 2). Unmatched, the second one is dropped.
  LightImage stars = flat(200, 200, 0.0F);
  add_plateaus(stars, 60, 100, [](int r) { return r <= 40 ? 1.0F : 0.0F; });
  add_plateaus(stars, 135, 100, [](int r) { return r <= 30 ? 1.0F : 0.0F; });
  const LightImage dark = flat(200, 200, 0.0F);
  const std::vector<Star> unmatched{{60, 100, 300.0, false}, {135, 100, 515.0, true}};
  const std::vector<Star> matched{{60, 100, 300.0, false}, {135, 100, 515.0, false}};
  const Scene one = new_scene(dark, stars, unmatched, {}, 500, 515, 1);
  ASSERT_EQ(one.sprite_list().size(), 1U);
  EXPECT_EQ(one.sprite_list()[0].x, 60.0);
  EXPECT_EQ(new_scene(dark, stars, matched, {}, 500, 515, 1).sprite_list().size(), 2U);
}

TEST(Scene, OverlappingStarsShareAPixelByTheirProfiles) {
  // Two equal stars 3 px apart, both of core 2.7: at (101, 100) both weights are 1 (coverage 2,
  // counted as 1) and the profiles q^2 with s = max(2.7 / 3, 1) = 1 are 1/4 and 1/25, so the
  // first sprite takes 0.25 / 0.29 of the light above the background (none) and the second the
  // rest. A pixel darker than a star's background ring gives that star nothing.
  LightImage stars = flat(200, 200, 0.0F);
  add_star(stars, 100, 100, 1.0F, 0.7);
  add_star(stars, 103, 100, 1.0F, 0.7);
  const LightImage dark = flat(200, 200, 0.0F);
  const std::vector<Star> list{{100, 100, 300.0, false}, {103, 100, 310.0, false}};
  const Scene s = new_scene(dark, stars, list, {}, 500, 515, 1);
  ASSERT_EQ(s.sprite_list().size(), 2U);
  const float light = stars.pixels[100 * 200 + 101][0];
  const auto at = [](const Sprite& sp, std::uint64_t x, std::uint64_t y) {
    return sp.light.pixels[(y - sp.top) * sp.light.width + (x - sp.left)][0];
  };
  EXPECT_NEAR(at(s.sprite_list()[0], 101, 100), light * 0.25F / 0.29F, 1e-5F);
  EXPECT_NEAR(at(s.sprite_list()[1], 101, 100), light * 0.04F / 0.29F, 1e-5F);

  // A star whose centre pixel is nearly black (sum 0.006) still weighs by that small peak: at
  // the pixel halfway to an equal-footprint neighbour of peak sum 3 it takes 0.006 / 3 of the
  // neighbour's share.
  LightImage faint = flat(200, 200, 0.0F);
  add_star(faint, 104, 100, 1.0F, 0.7);
  faint.pixels[100 * 200 + 100] = {0.002F, 0.002F, 0.002F};
  const std::vector<Star> pair{{100, 100, 300.0, false}, {104, 100, 310.0, false}};
  const Scene shared = new_scene(dark, faint, pair, {}, 500, 515, 1);
  ASSERT_EQ(shared.sprite_list().size(), 2U);
  EXPECT_EQ(shared.sprite_list()[0].light.width, shared.sprite_list()[1].light.width);
  EXPECT_NEAR(at(shared.sprite_list()[0], 102, 100) / at(shared.sprite_list()[1], 102, 100),
              0.006F / 3.0F, 1e-5F);

  LightImage sky = flat(200, 200, 0.1F);
  add_star(sky, 100, 100, 1.0F, 0.7);
  sky.pixels[100 * 200 + 104] = {0.05F, 0.05F, 0.05F};  // below the ring's 0.3, weight 0.19
  const Scene dipped = new_scene(dark, sky, std::span(list).first(1), {}, 500, 515, 1);
  ASSERT_EQ(dipped.sprite_list().size(), 1U);
  EXPECT_EQ(at(dipped.sprite_list()[0], 104, 100), 0.0F);
}

TEST(Scene, HalosOfSpritesSixtyPixelsAcross) {
  // A star centred between pixels with a plateau out to 28.5 px ends at ring 28: radius 29.5,
  // a box of 60 x 60, half side 30. It grows to 3 x 30 around its centre and takes a share
  // 1 - (3 - 2t) t^2, t = (d - 30) / 60, of the star field's light out to 90 px.
  LightImage stars = flat(200, 200, 0.01F);
  add_plateaus(stars, 100.5, 100.5, [](int r) { return r <= 27 ? 1.0F : 0.0F; });
  const std::vector<Star> list{{100.5, 100.5, 300.0, false}};
  const Scene s = new_scene(flat(200, 200, 0.0F), stars, list, {}, 500, 515, 1);
  ASSERT_EQ(s.sprite_list().size(), 1U);
  const Sprite& sp = s.sprite_list()[0];
  EXPECT_EQ(sp.left, 10U);  // floor(100.5 - 90)
  EXPECT_EQ(sp.light.width, 182U);
  const double d = std::hypot(176 - 100.5, 100 - 100.5);
  const double t = (d - 30.0) / 60.0;
  const double a = 1.0 - (3.0 - 2.0 * t) * t * t;
  EXPECT_NEAR(s.second_layer.levels[0].pixels[100 * 200 + 176][0], 0.01 * (1.0 - a), 1e-6);
  EXPECT_NEAR(sp.light.pixels[(100 - sp.top) * sp.light.width + (176 - 10)][0], 0.01 * a, 1e-6);
}

Plane plane_at(double depth, float value_at_centre) {
  Plane p;
  p.depth = depth;
  p.light = Pyramid::down_to_a_pixel(flat(4, 4, 0.5F));
  p.box_x = 98;
  p.box_y = 98;
  p.mask = {98, 98, 4, 4, std::vector<float>(16, 0.0F)};
  p.mask.values[2 * 4 + 2] = value_at_centre;
  return p;
}

TEST(Scene, PlanesTakeTheStarsAtTheirDistance) {
  LightImage stars = flat(200, 200, 0.0F);
  add_star(stars, 100, 100, 1.0F, 0.7);
  const LightImage starless = flat(200, 200, 0.0F);
  for (const auto& [distance, mask, taken] :
       {std::tuple{102.0, 0.5F, true}, std::tuple{103.0, 0.5F, false},
        std::tuple{102.0, 0.49F, false}}) {
    const std::vector<Star> list{{100, 100, distance, false}};
    const Scene base = new_scene(starless, stars, list, {}, 1000, 1030, 1);
    const Scene s = with_planes(base, {plane_at(100, mask)});
    EXPECT_EQ(s.sprite_list().size(), taken ? 0U : 1U) << distance << " " << mask;
    const Plane& p = s.plane_list()[0];
    if (taken) {
      EXPECT_EQ(p.box_x, 95U);
      EXPECT_EQ(p.light.levels[0].width, 11U);
      EXPECT_GT(p.light.levels[0].pixels[5 * 11 + 5][0], 1.49F);
    } else {
      EXPECT_EQ(p.box_x, 98U);
    }
    EXPECT_EQ(base.sprite_list().size(), 1U);  // the first scene keeps its sprites
  }
}

TEST(Galaxy, LiftsTheExcessAndLeavesFlatSkyAlone) {
  LightImage far = flat(200, 200, 0.1F);
  LightImage untouched = far;
  EXPECT_FALSE(lift::lift_object(untouched, {100, 100, 10, 10, 0}));
  EXPECT_EQ(untouched.pixels, far.pixels);
  add_star(far, 100, 100, 0.5F, 4.0);
  const LightImage before = far;
  const auto sprite = lift::lift_object(far, {100, 100, 8, 8, 0});
  ASSERT_TRUE(sprite);
  EXPECT_TRUE(sprite->keep_distance);
  EXPECT_EQ(sprite->distance, 1e8);
  const std::size_t c = 100 * 200 + 100;
  EXPECT_NEAR(far.pixels[c][0], 0.1F, 0.01F);
  const std::size_t local = (100 - sprite->top) * sprite->light.width + (100 - sprite->left);
  EXPECT_NEAR(sprite->light.pixels[local][0] + far.pixels[c][0], before.pixels[c][0], 1e-6);
  EXPECT_EQ(far.pixels[0], before.pixels[0]);
}

/// A far field of bands 2 px wide around (100, 100): a pixel whose distance rounds to band i
/// (d / 2 rounded, less 1) has the light sum value(i, x), so a galaxy of half-axes 8 reads
/// value(i) on its ring of factor 0.25 (i + 1).
template <typename Value>
LightImage banded(Value value) {
  LightImage img = flat(200, 200, 0.0F);
  for (std::uint64_t y = 0; y < 200; ++y) {
    for (std::uint64_t x = 0; x < 200; ++x) {
      const double d = std::hypot(double(x) - 100, double(y) - 100);
      const long band = std::max(0L, std::lround(d / 2.0) - 1);
      const float v = value(band, x) / 3.0F;
      img.pixels[y * 200 + x] = {v, v, v};
    }
  }
  return img;
}

TEST(Galaxy, EdgeRingFeatherAndFillRing) {
  // Sky 0.3: the edge is the first ring from factor 1 within 0.1 * 0.3 + 0.01 of it, 0.335 at
  // factor 1.5 (0.345 at 1.25 is not): box half-size 8 * 1.3 * 1.5 = 15.6. The fill ring at
  // 1.4 * 1.5 * 8 = 16.8 px reads band 7, 0.33 on the left and 0.39 on the right.
  const auto value = [](long band, std::uint64_t x) {
    static const float v[] = {1.5F, 1.5F, 1.5F, 0.5F, 0.345F, 0.335F, 0.36F};
    if (band < 7) return v[band];
    if (band == 7) return x < 100 ? 0.33F : 0.39F;
    return 0.3F;
  };
  LightImage far = banded(value);
  const LightImage before = far;
  const auto sprite = lift::lift_object(far, {100, 100, 8, 8, 0});
  ASSERT_TRUE(sprite);
  EXPECT_EQ(sprite->left, 84U);
  EXPECT_EQ(sprite->light.width, 33U);
  // Inside the edge the far field keeps the inverse-distance mean of the fill samples, weights
  // 1 / (d^2 + 1).
  const auto n = static_cast<int>(std::floor(8 * 2 * std::numbers::pi * 1.5 * 1.4));
  double sum_w = 0, sum = 0;
  for (int i = 0; i < n; ++i) {
    const double theta = double(i) / n * 2 * std::numbers::pi;
    const double qx = 100 + 16.8 * std::cos(theta), qy = 100 + 16.8 * std::sin(theta);
    const auto px = static_cast<std::uint64_t>(std::lround(qx));
    const auto py = static_cast<std::uint64_t>(std::lround(qy));
    const double w = 1.0 / ((qx - 105) * (qx - 105) + (qy - 100) * (qy - 100) + 1.0);
    sum_w += w;
    sum += w * before.pixels[py * 200 + px][0];
  }
  EXPECT_NEAR(far.pixels[100 * 200 + 105][0], sum / sum_w, 1e-6);
  // At 1.21 edge radii (14.56 px, band 6 at 0.36) the feather still lifts a share.
  const std::uint64_t feather = (104 - sprite->top) * sprite->light.width + (114 - sprite->left);
  EXPECT_GT(sprite->light.pixels[feather][0], 0.0F);

  // With the sky below -0.1 no ring comes within the tolerance: the edge is at factor 6.
  LightImage negative = banded([](long band, std::uint64_t) { return band < 3 ? 0.2F : -0.2F; });
  const auto wide = lift::lift_object(negative, {100, 100, 8, 8, 0});
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->light.width, 127U);  // 8 * 1.3 * 6 = 62.4 around the centre
  // A core 0.03 above the sky is enough.
  LightImage faint = banded([](long band, std::uint64_t) { return band < 3 ? 0.33F : 0.3F; });
  EXPECT_TRUE(lift::lift_object(faint, {100, 100, 8, 8, 0}));
  // The sky is the lowest ring from factor 1 on: a dark ring at 0.75 does not lower it, so the
  // edge is at factor 1 (box half-size 10.4).
  LightImage notch = banded([](long band, std::uint64_t) {
    return band < 2 ? 0.33F : band == 2 ? 0.0F : 0.3F;
  });
  const auto inner = lift::lift_object(notch, {100, 100, 8, 8, 0});
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->light.width, 23U);
}

TEST(DustReport, MapNoteCountsStarsInFrontAndWeighsCellsByArea) {
  Scene s;
  s.far_depth = 1000;
  s.obscured_depth = 400;
  Dust d;
  d.width = 25;
  d.height = 10;
  d.cell = 10;
  d.columns = 2;
  d.rows = 1;
  d.values = {0.01F, 1.0F};  // the second (last) column is 15 pixels wide
  d.hides_stars = true;
  s.dust = d;
  std::vector<Sprite> sprites(3);
  sprites[0].x = 2;
  sprites[0].y = 5;
  sprites[0].distance = 2000;  // behind opaque map dust: counted
  sprites[1] = sprites[0];
  sprites[1].keep_distance = true;  // a lifted galaxy never counts
  sprites[2] = sprites[0];
  sprites[2].distance = 500;  // in front of the far field
  s.sprites = std::make_shared<const std::vector<Sprite>>(sprites);
  pipeline::Summary summary;
  std::vector<std::string> notes;
  const pipeline::Reporter r = [&](const pipeline::Event& e) { notes.push_back(e.text); };
  pipeline::describe_dust(s, summary, r);
  ASSERT_TRUE(summary.dust_transmission);
  EXPECT_EQ(summary.dust_transmission->first, 1.0F);
  EXPECT_EQ(summary.dust_transmission->second, 0.01F);
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_EQ(notes[0],
            "dust from the given map: median transmission 100%, thickest 1%, opaque over 40% of "
            "the image; 1 star seen where it is opaque flies in front of the nebula");

  // Star-count dust: only the statistics; two opaque planes move a star twice, counted once.
  s.dust->hides_stars = false;
  Plane far_plane, near_plane;
  far_plane.depth = 500;
  far_plane.transmission = Transmission{0, 0, 25, 10, std::vector<Rgb>(250, Rgb{0.01F, 0, 0})};
  near_plane = far_plane;
  near_plane.depth = 300;
  s.planes = std::make_shared<const std::vector<Plane>>(std::vector<Plane>{far_plane, near_plane});
  notes.clear();
  pipeline::describe_dust(s, summary, r);
  ASSERT_EQ(notes.size(), 1U);
  EXPECT_EQ(notes[0], "dust from the star counts: median transmission 100%, thickest 1%");
  s.dust->hides_stars = true;
  notes.clear();
  pipeline::describe_dust(s, summary, r);
  EXPECT_NE(notes[0].find("; 2 stars seen where it is opaque fly in front"), std::string::npos)
      << notes[0];
  s.dust.reset();
  pipeline::Summary empty;
  notes.clear();
  pipeline::describe_dust(s, empty, r);
  EXPECT_FALSE(empty.dust_transmission);
  EXPECT_TRUE(notes.empty());
}

}  // namespace
}  // namespace quorb_parallax::scene
