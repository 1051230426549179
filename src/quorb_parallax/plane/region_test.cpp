// Regions and plane lifting: trimming at the edges, outline fills, profile ladders, mask shape
// rules, transmissions and the light/dust split of a lift.
#include "quorb_parallax/plane/region.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "quorb_parallax/plane/lift.hpp"

namespace quorb_parallax::plane {
namespace {

LightImage flat(std::uint64_t w, std::uint64_t h, float v) {
  return LightImage{std::vector<Rgb>(w * h, Rgb{v, v, v}), w, h};
}

TEST(Region, TrimmedKeepsTwoPixelsCutAtTheEdge) {
  Region r{{0, 0, 0, 0.5F, 0, 0, 0, 0, 0}, 1, 4, 3, 3};
  // The only weight sits at box column 0, row 1: picture (1, 5).
  r.mask = {0, 0, 0, 0.5F, 0, 0, 0, 0, 0};
  const auto t = Region::trimmed(r, 100, 100);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->x0, 0U);
  EXPECT_EQ(t->y0, 3U);
  EXPECT_EQ(t->width, 4U);   // columns 0 .. 3
  EXPECT_EQ(t->height, 5U);  // rows 3 .. 7
  EXPECT_EQ(t->at(1, 5), 0.5F);
  EXPECT_DOUBLE_EQ(t->weight_sum(), 0.5);
  // Away from the edge two pixels stay before the first weight: columns 6 .. 10 around 8.
  Region inner{std::vector<float>(5, 0.0F), 5, 0, 5, 1};
  inner.mask[3] = 1.0F;
  const auto u = Region::trimmed(inner, 100, 100);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->x0, 6U);
  EXPECT_EQ(u->width, 5U);
  EXPECT_FALSE(Region::trimmed(Region{{0, 0}, 0, 0, 2, 1}, 10, 10));
  EXPECT_FALSE(Region::trimmed(Region{}, 10, 10));
}

TEST(Region, OutlinesFillHolesAndSkipWhatLiesOutside) {
  using Ring = std::vector<std::pair<double, double>>;
  // A triangle far left of the picture gives nothing.
  const std::vector<Ring> left{{{-200, 10}, {-150, 10}, {-180, 40}}};
  EXPECT_FALSE(Region::from_outlines(left, 100, 100));
  EXPECT_FALSE(Region::from_outlines(std::vector<Ring>{}, 100, 100));
  // Two concentric squares: the centre stays clearer than the ring between them.
  const std::vector<Ring> rings{{{20, 20}, {80, 20}, {80, 80}, {20, 80}},
                                {{40, 40}, {60, 40}, {60, 60}, {40, 60}}};
  const auto r = Region::from_outlines(rings, 100, 100);
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->at(30, 50), 1.0F, 1e-6);
  EXPECT_LT(r->at(50, 50), 0.01F);
  EXPECT_EQ(r->at(0, 0), 0.0F);
  // A square 180 px across softens by F = 180 / 30 = 6, a blur of radius 3: three passes put
  // the first filled column at the share of 3 uniform steps of -3 .. 3 summing to 0 or less,
  // (343 + 37) / 2 / 343.
  const std::vector<Ring> big{{{20, 20}, {200, 20}, {200, 200}, {20, 200}}};
  const auto b = Region::from_outlines(big, 300, 300);
  ASSERT_TRUE(b);
  EXPECT_NEAR(b->at(20, 110), 190.0 / 343.0, 1e-5);
  EXPECT_NEAR(b->at(110, 110), 1.0F, 1e-6);
}

TEST(Region, BoxBlurMeansInsideTheLine) {
  std::vector<float> m{0, 0, 3, 0, 0};
  box_blur(m, 5, 1, 1);
  // One pass: {0, 1, 1, 1, 0}; two: {0.5, 2/3, 1, 2/3, 0.5}; three as below.
  const float p2[5] = {0.5F, 2.0F / 3, 1.0F, 2.0F / 3, 0.5F};
  const float expect[5] = {(p2[0] + p2[1]) / 2, (p2[0] + p2[1] + p2[2]) / 3,
                           (p2[1] + p2[2] + p2[3]) / 3, (p2[2] + p2[3] + p2[4]) / 3,
                           (p2[3] + p2[4]) / 2};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(m[static_cast<std::size_t>(i)], expect[i], 1e-6) << i;
}

TEST(Region, ProfileNeedsContrastOfTheRightSign) {
  EXPECT_FALSE(Region::from_profile(flat(200, 200, 0.1F), {100, 100, 10, 10, 0}, 1.0F));
  LightImage blot = flat(200, 200, 0.3F);
  LightImage spot = flat(200, 200, 0.1F);
  for (std::uint64_t y = 0; y < 200; ++y) {
    for (std::uint64_t x = 0; x < 200; ++x) {
      if (std::hypot(double(x) - 100, double(y) - 100) < 8) {
        blot.pixels[y * 200 + x] = {0.05F, 0.05F, 0.05F};
        spot.pixels[y * 200 + x] = {0.5F, 0.5F, 0.5F};
      }
    }
  }
  const lift::Extent e{100, 100, 10, 10, 0};
  EXPECT_FALSE(Region::from_profile(blot, e, 1.0F));
  const auto dark = Region::from_profile(blot, e, -1.0F);
  ASSERT_TRUE(dark);
  // The ring at 1.0 is already at the outer level: weight 1 out to 10 px, 0 from 13 px on.
  EXPECT_EQ(dark->at(110, 100), 1.0F);
  EXPECT_GT(dark->at(111, 100), 0.0F);
  EXPECT_LT(dark->at(111, 100), 1.0F);
  EXPECT_EQ(dark->at(113, 100), 0.0F);
  const auto bright = Region::from_extent(spot, e);
  ASSERT_TRUE(bright);
  EXPECT_EQ(bright->at(100, 100), 1.0F);
}

TEST(Region, ProfileLadderPicksTheEdgeRing) {
  // Rings of factor 0.25 .. 3 around a circle of radius 20 are 5 px apart: bands of pixels by
  // distance give each ring its own value v[i] (the light sum). The region is 1 out to the
  // chosen factor k and fades to 0 at 1.3 k.
  struct Case {
    const char* what;
    std::array<float, 12> v;
    double k;  // 0: no region
  };
  const Case cases[] = {
      {"first ring within 10 % of the contrast above the outer level",
       {1, 0.9F, 0.8F, 0.6F, 0.15F, 0.05F, 0, 0, 0, 0, 0, 0},
       1.5},
      {"at most half the contrast and flat to the next ring",
       {1, 0.9F, 0.8F, 0.45F, 0.44F, 0.05F, 0, 0, 0, 0, 0, 0},
       1.0},
      {"falling by more than 2 % of the contrast is not flat",
       {1, 0.9F, 0.8F, 0.45F, 0.42F, 0.05F, 0, 0, 0, 0, 0, 0},
       1.5},
      {"the outer level is taken from factor 1 on",
       {1, 0.9F, 0, 0.6F, 0.6F, 0.6F, 0.6F, 0.6F, 0.6F, 0.6F, 0.6F, 0.6F},
       1.0},
      {"a contrast of 0.03 is enough",
       {0.23F, 0.22F, 0.21F, 0.2F, 0.2F, 0.2F, 0.2F, 0.2F, 0.2F, 0.2F, 0.2F, 0.2F},
       1.0},
      {"no ring comes down", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.5F}, 3.0},
  };
  for (const Case& c : cases) {
    LightImage image = flat(200, 200, 0.0F);
    for (std::uint64_t y = 0; y < 200; ++y) {
      for (std::uint64_t x = 0; x < 200; ++x) {
        const double d = std::hypot(double(x) - 100, double(y) - 100);
        const long band = std::clamp(std::lround(d / 5.0) - 1, 0L, 11L);
        image.pixels[y * 200 + x] = {c.v[static_cast<std::size_t>(band)], 0, 0};
      }
    }
    const auto r = Region::from_profile(image, {100, 100, 20, 20, 0}, 1.0F);
    ASSERT_TRUE(r) << c.what;
    const auto edge = static_cast<std::uint64_t>(100 + 20 * c.k);
    EXPECT_EQ(r->at(edge, 100), 1.0F) << c.what;
    EXPECT_LT(r->at(edge + 5, 100), 1.0F) << c.what;
    if (c.k == 1.0) {
      // 25 px is 1.25 edge radii: s = (1.3 - 1.25) / 0.3, weight s^2 (3 - 2 s).
      const double s = (1.3 - 1.25) / 0.30000000000000004;
      EXPECT_NEAR(r->at(125, 100), s * s * (3 - 2 * s), 1e-6) << c.what;
    }
  }
}

TEST(Region, MaskShapeRuleAndResampling) {
  PlaneMask ok{std::vector<float>(1000 * 500, 0.0F), 1000, 500, "m", 100};
  ok.values[250 * 1000 + 500] = 1.0F;
  const auto r = Region::from_mask(ok, 2000, 1000);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  // Each mask sample covers 2 x 2 pixels: pixel centres of (1000..1001, 500..501) sample it at
  // a quarter-sample offset.
  EXPECT_NEAR((*r)->at(1000, 500), 0.5625F, 1e-6);
  EXPECT_NEAR((*r)->at(1001, 501), 0.5625F, 1e-6);
  PlaneMask bad{std::vector<float>(1000 * 520, 1.0F), 1000, 520, "m", 100};
  EXPECT_EQ(Region::from_mask(bad, 2000, 1000).error(),
            "the plane mask is 1000\u00d7520, not the shape of the 2000\u00d71000 image");
  PlaneMask wide{std::vector<float>(1015 * 500, 1.0F), 1015, 500, "m", 100};
  const auto off = Region::from_mask(wide, 2000, 1000);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error(),
            "the plane mask is 1015\u00d7500, not the shape of the 2000\u00d71000 image");
  EXPECT_EQ(Region::from_mask(ok, 0, 10).error(), "the image is empty");
  PlaneMask zeros{std::vector<float>(4, 0.0F), 2, 2, "z", 1};
  const auto none = Region::from_mask(zeros, 20, 20);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(Transmission, SamplesBlendTowardsClear) {
  scene::Transmission t{10, 20, 4, 5, std::vector<Rgb>(20, Rgb{0.5F, 0.5F, 0.5F})};
  t.values[3 * 4 + 2] = {0.2F, 0.3F, 0.4F};
  EXPECT_EQ(t.at(12, 23), (Rgb{0.2F, 0.3F, 0.4F}));
  EXPECT_EQ(t.at(9.5, 21)[0], 0.75F);
  EXPECT_EQ(t.at(9, 21), (Rgb{1, 1, 1}));
  EXPECT_EQ(t.at(14, 21), (Rgb{1, 1, 1}));
  EXPECT_EQ(t.at(13.5, 21)[0], 0.75F);
  EXPECT_EQ(t.at(std::nan(""), 21), (Rgb{1, 1, 1}));
}

Region square(std::uint64_t x0, std::uint64_t y0, std::uint64_t side, float weight) {
  return Region{std::vector<float>(side * side, weight), x0, y0, side, side};
}

TEST(Lift, SplitsLightAndDustByTheSurroundingLevel) {
  // Uniform far field: nothing stands apart.
  LightImage uniform = flat(120, 120, 0.2F);
  EXPECT_FALSE(lift_region(uniform, square(50, 50, 10, 1.0F), "u", true, 100, {}));
  EXPECT_EQ(uniform.pixels[55 * 120 + 55][0], 0.2F);

  const auto patch = [](float level) {
    LightImage far = flat(120, 120, 0.2F);
    for (std::uint64_t y = 50; y < 60; ++y) {
      for (std::uint64_t x = 50; x < 60; ++x) far.pixels[y * 120 + x] = {level, level, level};
    }
    return far;
  };
  // Twice as bright, dark false: the excess above f / 0.95 is lifted, no transmission.
  LightImage bright = patch(0.4F);
  const auto lit = lift_region(bright, square(50, 50, 10, 1.0F), "b", false, 100, {});
  ASSERT_TRUE(lit);
  EXPECT_TRUE(lit->carries_light);
  EXPECT_FALSE(lit->transmission);
  EXPECT_NEAR(bright.pixels[55 * 120 + 55][0], 0.2F / 0.95F, 1e-6);
  EXPECT_NEAR(lit->light.levels[0].pixels[5 * 10 + 5][0], 0.4F - 0.2F / 0.95F, 1e-6);
  EXPECT_EQ(lit->name, "b");
  EXPECT_EQ(lit->box_x, 50U);

  // Half as bright, dark true: a transmission of 0.5 / 0.95, the far field back at 0.95 f.
  LightImage dim = patch(0.1F);
  const auto cloud = lift_region(dim, square(50, 50, 10, 1.0F), "d", true, 100, {});
  ASSERT_TRUE(cloud);
  EXPECT_FALSE(cloud->carries_light);
  ASSERT_TRUE(cloud->transmission);
  EXPECT_NEAR(cloud->transmission->values[55][0], 0.5F / 0.95F, 1e-6);
  EXPECT_NEAR(dim.pixels[55 * 120 + 55][0], 0.95F * 0.2F, 1e-6);
  LightImage dim2 = patch(0.1F);
  EXPECT_FALSE(lift_region(dim2, square(50, 50, 10, 1.0F), "d", false, 100, {}));

  // A thousandth of the level: q raised to 0.01.
  LightImage black = patch(0.0002F);
  const auto opaque = lift_region(black, square(50, 50, 10, 1.0F), "o", true, 100, {});
  ASSERT_TRUE(opaque);
  EXPECT_NEAR(opaque->transmission->values[55][0], 0.01F, 1e-7);
  EXPECT_NEAR(black.pixels[55 * 120 + 55][0], 0.02F, 1e-6);

  // Where the fill is 0 nothing is dark, even below it.
  LightImage negative = flat(120, 120, 0.0F);
  for (std::uint64_t y = 50; y < 60; ++y) {
    for (std::uint64_t x = 50; x < 60; ++x) negative.pixels[y * 120 + x] = {-0.1F, -0.1F, -0.1F};
  }
  EXPECT_FALSE(lift_region(negative, square(50, 50, 10, 1.0F), "n", true, 100, {}));

  // Half weight halves the darkening.
  LightImage half = patch(0.1F);
  const auto soft = lift_region(half, square(50, 50, 10, 0.5F), "h", true, 100, {});
  ASSERT_TRUE(soft);
  EXPECT_GT(soft->transmission->values[55][0], 0.5F / 0.95F);
}

TEST(Lift, NearerPlanesSeeTheDustBehindThem) {
  scene::Plane behind;
  behind.depth = 800;
  behind.transmission =
      scene::Transmission{0, 0, 120, 120, std::vector<Rgb>(120 * 120, Rgb{0.5F, 0.5F, 0.5F})};
  const auto patch = [] {
    LightImage far = flat(120, 120, 0.2F);
    for (std::uint64_t y = 50; y < 60; ++y) {
      for (std::uint64_t x = 50; x < 60; ++x) far.pixels[y * 120 + x] = {0.4F, 0.4F, 0.4F};
    }
    return far;
  };
  LightImage a = patch(), b = patch();
  const std::vector<scene::Plane> planes{behind};
  const auto front = lift_region(a, square(50, 50, 10, 1.0F), "f", false, 500, planes);
  const auto back = lift_region(b, square(50, 50, 10, 1.0F), "g", false, 900, planes);
  LightImage c = patch();
  const auto same = lift_region(c, square(50, 50, 10, 1.0F), "s", false, 800, planes);
  ASSERT_TRUE(front && back && same);
  // A plane at the same distance is not behind.
  EXPECT_EQ(same->light.levels[0].pixels[55][0], back->light.levels[0].pixels[55][0]);
  EXPECT_NEAR(front->light.levels[0].pixels[55][0], 0.5F * back->light.levels[0].pixels[55][0],
              1e-7);
}

TEST(Fill, WholeHoleIsBlack) {
  const LightImage far = flat(8, 8, 0.3F);
  const std::vector<float> weight(64, 0.0F);
  const LightImage f = filled(far, {0, 0, 8, 8}, weight);
  for (const Rgb& p : f.pixels) EXPECT_EQ(p, (Rgb{0, 0, 0}));
  const std::vector<float> full(64, 1.0F);
  const LightImage g = filled(far, {0, 0, 8, 8}, full);
  for (const Rgb& p : g.pixels) EXPECT_EQ(p[0], 0.3F);
  // Weights are taken within 0 to 1: a weight of -1 is a hole like a weight of 0.
  LightImage spot = far;
  spot.pixels[3 * 8 + 3] = {0.9F, 0.9F, 0.9F};
  std::vector<float> below = full;
  below[3 * 8 + 3] = -1.0F;
  EXPECT_EQ(filled(spot, {0, 0, 8, 8}, below).pixels[3 * 8 + 3][0], 0.3F);
}

TEST(Lift, TheFillReachesSixteenPixelsAroundASmallRegion) {
  // A 12-pixel region on an uneven far field: its fill is the pull-push fill over the region's
  // box widened by max(16, 12 / 2) = 16 px, so the lifted far field ends at that fill / 0.95.
  LightImage far = flat(120, 120, 0.0F);
  for (std::uint64_t y = 0; y < 120; ++y) {
    for (std::uint64_t x = 0; x < 120; ++x) {
      const float v = 0.1F + 0.03F * static_cast<float>((7 * x + 13 * y) % 11);
      far.pixels[y * 120 + x] = {v, v, v};
    }
  }
  for (std::uint64_t y = 50; y < 62; ++y) {
    for (std::uint64_t x = 50; x < 62; ++x) far.pixels[y * 120 + x] = {1, 1, 1};
  }
  std::vector<float> weight(44 * 44, 1.0F);
  for (std::uint64_t y = 16; y < 28; ++y) {
    for (std::uint64_t x = 16; x < 28; ++x) weight[y * 44 + x] = 0.0F;
  }
  const LightImage fill = filled(far, {34, 34, 44, 44}, weight);
  ASSERT_TRUE(lift_region(far, square(50, 50, 12, 1.0F), "small", false, 100, {}));
  for (std::uint64_t y = 50; y < 62; ++y) {
    for (std::uint64_t x = 50; x < 62; ++x) {
      const float f = fill.pixels[(y - 34) * 44 + (x - 34)][0];
      EXPECT_FLOAT_EQ(far.pixels[y * 120 + x][0], 1.0F - (1.0F - f / 0.95F)) << x << " " << y;
    }
  }
}

}  // namespace
}  // namespace quorb_parallax::plane
