/*
 * Exercises star detection, the Registrar and its helpers: triangle building, the spatial index,
 * pair matching, scoring, translation votes and the similarity fit. random_stars places stars with
 * a fixed seed, render draws them as noiseless Gaussians, and field detects them into a Registrar
 * as the reference. Frames are then made by mapping the reference stars through a known transform,
 * so each result can be checked against that truth. The expected numbers in the cases are worked
 * out by hand from these synthetic positions.
 */
#include "quorb_stacking/registration/registration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_stacking::registration {
namespace {

using quorb_raster::LinearImage;

// A star at (x, y) with flux 1.0; the other two fields get fixed values.
DetectedStar star(double x, double y) {
  return DetectedStar{x, y, 1.0, 1.0F, 5};
}

// Random star positions with distinct fluxes, brightest first, inside a margin.
std::vector<DetectedStar> random_stars(std::size_t n, double w, double h, unsigned seed) {
  // The fixed seed gives the same field on every run. Flux 1000 − i makes fluxes distinct and
  // descending, so truth[i] is the i-th brightest star. The 20 px margin keeps each star's ±6 px
  // render window inside the image.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> ux(20, w - 20), uy(20, h - 20);
  std::vector<DetectedStar> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto s = star(ux(rng), uy(rng));
    s.flux = 1000.0 - static_cast<double>(i);
    out.push_back(s);
  }
  return out;
}

// Gaussian stars (sigma 1.2 px) on a flat background, without noise.
LinearImage render(std::size_t w, std::size_t h, std::span<const DetectedStar> stars) {
  // Flat background of 100. Each star adds flux · exp(−r² / (2 · 1.44)) over a 13 × 13 window;
  // 1.44 is 1.2², so the peak above the background equals the flux.
  std::vector<float> px(w * h, 100.0F);
  for (const auto& s : stars) {
    const auto x0 = static_cast<long>(s.x), y0 = static_cast<long>(s.y);
    for (long y = y0 - 6; y <= y0 + 6; ++y)
      for (long x = x0 - 6; x <= x0 + 6; ++x) {
        // Window pixels that fall off the image are skipped, so stars near an edge are clipped
        // rather than wrapped.
        if (x < 0 || y < 0 || x >= static_cast<long>(w) || y >= static_cast<long>(h)) continue;
        const double dx = static_cast<double>(x) - s.x, dy = static_cast<double>(y) - s.y;
        px[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] +=
            static_cast<float>(s.flux * std::exp(-(dx * dx + dy * dy) / (2 * 1.44)));
      }
  }
  return *LinearImage::create(w, h, 1, std::move(px));
}

// Moves each star's position through the similarity (s, theta, tx, ty) and keeps its other fields.
std::vector<DetectedStar> mapped(std::span<const DetectedStar> stars, double s, double theta,
                                 double tx, double ty) {
  const SimilarityTransform t{s, theta, tx, ty};
  std::vector<DetectedStar> out;
  for (const auto& st : stars) {
    auto m = st;
    std::tie(m.x, m.y) = t.apply(st.x, st.y);
    out.push_back(m);
  }
  return out;
}

struct Field {
  std::vector<DetectedStar> truth;
  Registrar registrar;
};

// Sixty stars from seed 7, rendered at w × h and detected by Registrar::create with options o.
// EXPECT_TRUE is used because the helper returns a value.
Field field(std::size_t w = 1000, std::size_t h = 800, RegistrationOptions o = {}) {
  auto truth = random_stars(60, static_cast<double>(w), static_cast<double>(h), 7);
  auto r = Registrar::create(render(w, h, truth), o);
  EXPECT_TRUE(r) << r.error().message();
  return Field{std::move(truth), std::move(*r)};
}

// All 60 stars are found in flux order within 0.01 px of their true positions. For 1000 × 800 the
// drift limit is 256, not 0.15 × 1000 = 150, since 256 is its lower bound. The similarity model
// keeps no warp stars.
TEST(Registration, DetectsTheRenderedStarsBrightestFirst) {
  const auto f = field();
  ASSERT_EQ(f.registrar.reference_stars().size(), 60U);
  for (std::size_t i = 0; i < 60; ++i) {
    EXPECT_NEAR(f.registrar.reference_stars()[i].x, f.truth[i].x, 0.01);
    EXPECT_NEAR(f.registrar.reference_stars()[i].y, f.truth[i].y, 0.01);
  }
  EXPECT_EQ(f.registrar.drift_limit(), 256.0);
  EXPECT_TRUE(f.registrar.warp_stars().empty());
}

// A frame identical to the reference must give the exact identity, all 60 pairs, and zero residual
// and drift. The zero-displacement translation vote ranks first.
TEST(Registration, ExactCopyIsTheIdentity) {
  const auto f = field();
  const auto stars = f.registrar.reference_stars();
  auto r = f.registrar.register_frame(stars);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->transform, (SimilarityTransform{1.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(r->matched_stars, 60U);
  EXPECT_EQ(r->rms_pixels, 0.0);
  EXPECT_EQ(r->drift_pixels, 0.0);
  const auto votes = translation_candidates(stars, stars, f.registrar.options(), 256.0);
  ASSERT_FALSE(votes.empty());
  EXPECT_EQ(votes[0], (SimilarityTransform{1.0, 0.0, 0.0, 0.0}));
}

// The half turn uses translation (1000, 800), which turns the field about its centre (500, 400).
TEST(Registration, ShiftRotationAndScale) {
  const auto f = field();
  const auto ref = f.registrar.reference_stars();
  const double pi = std::numbers::pi;
  const struct {
    const char* name;
    double s, theta, tx, ty;
  } cases[] = {
      {"shift", 1.0, 0.0, 40.3, -12.0},
      // About the centre (500, 400): x' = 1000 - x, y' = 800 - y.
      {"half turn", 1.0, pi, 1000.0, 800.0},
      {"scale 1.02", 1.02, 0.0, -10.0, -8.0},
      {"small turn", 1.0, 0.05, 15.0, -30.0},
  };
  // Each frame star is the truth's inverse applied to a reference star: subtract the translation,
  // then rotate by −theta and divide by s. The truth therefore maps frame to reference, and the
  // Registrar has to recover it.
  for (const auto& c : cases) {
    // The frame's stars are the reference's seen through the inverse of the truth.
    const SimilarityTransform truth{c.s, c.theta, c.tx, c.ty};
    const double ci = std::cos(-c.theta) / c.s, si = std::sin(-c.theta) / c.s;
    std::vector<DetectedStar> frame;
    for (const auto& st : ref) {
      auto m = st;
      const double dx = st.x - c.tx, dy = st.y - c.ty;
      m.x = ci * dx - si * dy;
      m.y = si * dx + ci * dy;
      frame.push_back(m);
    }
    auto r = f.registrar.register_frame(frame);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_NEAR(r->transform.scale, truth.scale, 1e-9) << c.name;
    // Rotations are compared modulo 2π, because π and −π describe the same half turn.
    EXPECT_NEAR(std::remainder(r->transform.rotation - truth.rotation, 2 * pi), 0.0, 1e-9)
        << c.name;
    EXPECT_NEAR(r->transform.translation_x, c.tx, 1e-6) << c.name;
    EXPECT_NEAR(r->transform.translation_y, c.ty, 1e-6) << c.name;
    EXPECT_EQ(r->matched_stars, 60U) << c.name;
    EXPECT_LT(r->rms_pixels, 1e-6) << c.name;
  }
}

// A −300 px shift exceeds the 256 px drift limit, so no hypothesis is accepted.
TEST(Registration, RefusalsWithTheirTexts) {
  const auto f = field();
  const auto ref = f.registrar.reference_stars();
  const auto far = mapped(ref, 1.0, 0.0, -300.0, 0.0);
  EXPECT_ERROR(f.registrar.register_frame(far),
               "registration failed: no registration transform within the configured 256.0px "
               "drift reached the match threshold");
  // Five stars are fewer than the default minimum_matches of 6, and the frame is refused before
  // any matching.
  EXPECT_ERROR(f.registrar.register_frame(ref.first(5)),
               "registration failed: source frame has only 5 usable stars; need at least 6");
  // A mirror image is no similarity.
  std::vector<DetectedStar> mirror(ref.begin(), ref.end());
  // x' = 1000 − x is a reflection, which no scale, rotation and translation can reproduce.
  for (auto& s : mirror) s.x = 1000.0 - s.x;
  EXPECT_ERROR(f.registrar.register_frame(mirror),
               "registration failed: no registration transform within the configured 256.0px "
               "drift reached the match threshold");
}

// The options are refused first. The default options then refuse a reference of two stars. With
// minimum_matches 3, three stars whose shortest-to-longest side ratio is 15/200 = 0.075 form no
// usable triangle. A flat image and an all-NaN image both yield no stars.
TEST(Registration, ReferenceRefusals) {
  RegistrationOptions bad;
  bad.maximum_candidates = 0;
  const auto two =
      std::vector{DetectedStar{100, 100, 900, 1, 1}, DetectedStar{300, 200, 800, 1, 1}};
  const auto img = render(400, 300, two);
  EXPECT_ERROR(Registrar::create(img, bad), "registration failed: invalid registration options");
  EXPECT_ERROR(Registrar::create(img, {}),
               "registration failed: reference frame has only 2 usable stars; need at least 6");
  RegistrationOptions three;
  three.minimum_matches = 3;
  // On a line with the middle star near one end: shortest / longest = 15 / 200 < 0.12.
  const auto line =
      std::vector{DetectedStar{100, 100, 900, 1, 1}, DetectedStar{115, 100, 800, 1, 1},
                  DetectedStar{300, 100, 700, 1, 1}};
  EXPECT_ERROR(Registrar::create(render(400, 300, line), three),
               "registration failed: reference stars do not form a usable nondegenerate "
               "triangle");
  EXPECT_TRUE(
      detect(*LinearImage::create(50, 40, 1, std::vector<float>(2000, 5.0F)), 10, 4.0F).empty());
  EXPECT_TRUE(
      detect(*LinearImage::create(50, 40, 1, std::vector<float>(2000, NAN)), 10, 4.0F).empty());
}

// With the affine model and maximum_stars 20, only the 20 brightest stars become the reference,
// while all 60 detected stars are kept for the warp. star_limit reports 2000. The stored triangles
// are exactly what triangles() builds from the 20 reference stars with the limits 20 and 24
// (maximum_stars and triangle_stars).
TEST(Registration, WarpModelsKeepEveryDetectedStar) {
  RegistrationOptions o;
  o.model = RegistrationModel::kAffine;
  o.maximum_stars = 20;
  const auto f = field(1000, 800, o);
  EXPECT_EQ(f.registrar.star_limit(), 2000U);
  EXPECT_EQ(f.registrar.reference_stars().size(), 20U);
  EXPECT_EQ(f.registrar.warp_stars().size(), 60U);
  const auto expected = triangles(f.registrar.reference_stars(), 20, 24);
  EXPECT_TRUE(std::ranges::equal(f.registrar.reference_triangles(), expected));
}

// The frame is every warp star shifted by (−3.25, 1.5), so all 60 pair up and the order-1 warp
// maps reference (500, 400) to frame (496.75, 401.5). The similarity maps the other way, so its
// translation_x is +3.25. The drift is hypot(3.25, 1.5) ≈ 3.58 px.
TEST(Registration, WarpStepUsesEveryFrameStarAndNeedsItsPairs) {
  RegistrationOptions o;
  o.model = RegistrationModel::kAffine;
  o.maximum_stars = 20;
  const auto f = field(1000, 800, o);
  // A shifted copy: all 60 frame stars pair (not only the first 20), the warp is the shift.
  const auto frame = mapped(f.registrar.warp_stars(), 1.0, 0.0, -3.25, 1.5);
  const auto r = f.registrar.register_frame(frame);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->warp);
  EXPECT_EQ(r->warp->order, 1);
  EXPECT_EQ(r->matched_stars, 60U);
  EXPECT_LT(r->rms_pixels, 1e-6);
  const auto [x, y] = r->warp->apply(500.0, 400.0);
  EXPECT_NEAR(x, 496.75, 1e-6);
  EXPECT_NEAR(y, 401.5, 1e-6);
  EXPECT_NEAR(r->transform.translation_x, 3.25, 1e-6);
  EXPECT_NEAR(r->drift_pixels, std::hypot(3.25, 1.5), 1e-6);

  // 14 frame stars give at most 14 warp pairs: the similarity result stands, without an error.
  const auto few = std::span(frame).first(14);
  const auto s = f.registrar.register_frame(few);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->warp);
  EXPECT_EQ(s->matched_stars, 14U);
  EXPECT_FALSE(f.registrar.fit_warp(s->transform, few));

  // A frame star pairs with the warp star within 2 px of where the similarity puts it.
  const SimilarityTransform identity{1.0, 0.0, 0.0, 0.0};
  // A frame star pairs only within 2 px of the similarity's prediction: a 1.9 px shift still fits
  // a warp, a 2.1 px shift does not.
  EXPECT_TRUE(f.registrar.fit_warp(identity, mapped(f.registrar.warp_stars(), 1.0, 0.0, 1.9, 0.0)));
  EXPECT_FALSE(
      f.registrar.fit_warp(identity, mapped(f.registrar.warp_stars(), 1.0, 0.0, 2.1, 0.0)));

  // The similarity model never fits a warp.
  const auto plain = field(1000, 800, {});
  EXPECT_FALSE(plain.registrar.fit_warp(SimilarityTransform{}, plain.truth));
}

// The image is interleaved RGB (index (y·w + x)·3 + channel). The red star weighs 0.2126 × 1000 =
// 212.6 and the green one 0.7152 × 294 ≈ 210.3, about 1 % less. Both must be detected, with the
// red star listed first.
TEST(Registration, DetectionPlaneWeighsTheChannels) {
  // A star in the red channel alone and one in the green channel alone whose luminance is
  // 1 % lower: 0.2126 × 1000 against 0.7152 × 294.
  const std::size_t w = 200, h = 100;
  std::vector<float> px(w * h * 3, 10.0F);
  // Adds a Gaussian of sigma 1.2 to one channel over a 21 × 21 box centred on (sx, 50).
  const auto add = [&](double sx, std::size_t channel, double amplitude) {
    for (std::size_t y = 40; y <= 60; ++y)
      for (std::size_t x = static_cast<std::size_t>(sx) - 10;
           x <= static_cast<std::size_t>(sx) + 10; ++x) {
        const double dx = static_cast<double>(x) - sx, dy = static_cast<double>(y) - 50.0;
        px[(y * w + x) * 3 + channel] +=
            static_cast<float>(amplitude * std::exp(-(dx * dx + dy * dy) / (2 * 1.44)));
      }
  };
  add(50.0, 0, 1000.0);
  add(150.0, 1, 294.0);
  const auto stars = detect(*LinearImage::create(w, h, 3, std::move(px)), 10, 4.0F);
  ASSERT_EQ(stars.size(), 2U);
  EXPECT_NEAR(stars[0].x, 50.0, 0.01);
  EXPECT_NEAR(stars[1].x, 150.0, 0.01);
}

TEST(Registration, TrianglesMatchWithinTwiceTheDescriptorTolerance) {
  // Three stars turned by 180° with one of them moved by 2 px: no translation vote reaches three
  // members, and the triangle's ratios differ by 0.0225, within 2 × 0.015 but not within 0.015.
  RegistrationOptions o;
  o.minimum_matches = 3;
  const std::vector three{DetectedStar{150, 100, 900, 1, 1}, DetectedStar{260, 100, 800, 1, 1},
                          DetectedStar{180, 160, 700, 1, 1}};
  const auto r = Registrar::create(render(400, 300, three), o);
  ASSERT_TRUE(r) << r.error().message();
  auto frame = mapped(three, 1.0, std::numbers::pi, 400.0, 300.0);
  frame[2].x += 2.0;
  const auto t = r->register_frame(frame);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->matched_stars, 3U);
  EXPECT_NEAR(std::abs(t->transform.rotation), std::numbers::pi, 0.01);
  EXPECT_NEAR(t->transform.scale, 0.996, 0.001);
}

// With maximum_candidates 1, only the closest descriptor pair is tried; it pairs the wrong stars
// and matches none. With 2, the next pair is tried, and it matches all four stars.
TEST(Registration, TriangleHypothesesUpToMaximumCandidatesInDescriptorOrder) {
  // Four stars turned by 180° and jittered by up to 1.5 px: the closest triangle pair (0.0099)
  // pairs the wrong stars and matches none; the next (0.0119) is right and matches all four.
  RegistrationOptions o;
  o.minimum_matches = 3;
  const std::vector four{
      DetectedStar{329.4, 198.9, 900, 1, 1}, DetectedStar{259.3, 81.8, 800, 1, 1},
      DetectedStar{239.1, 165.0, 700, 1, 1}, DetectedStar{299.5, 136.2, 600, 1, 1}};
  const std::vector frame{star(70.9, 101.5), star(140.7, 217.0), star(161.4, 135.3),
                          star(99.8, 162.6)};
  const auto image = render(400, 300, four);
  o.maximum_candidates = 1;
  const auto one = Registrar::create(image, o);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_ERROR(one->register_frame(frame),
               "registration failed: no registration transform within the configured 256.0px "
               "drift reached the match threshold");
  o.maximum_candidates = 2;
  const auto two = Registrar::create(image, o);
  ASSERT_TRUE(two) << two.error().message();
  const auto r = two->register_frame(frame);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->matched_stars, 4U);
}

// ref is frame mapped with scale 2, a quarter turn and translation (5, −1), so the fit, which maps
// frame to reference, must return those four values. One pair is too few. Two coincident frame
// points leave the geometry degenerate, and two coincident reference points give no valid scale.
TEST(SimilarityFit, ClosedFormAndFailures) {
  const std::vector frame{star(0, 0), star(10, 0), star(0, 10)};
  const auto ref = mapped(frame, 2.0, std::numbers::pi / 2, 5.0, -1.0);
  const StarPair all[] = {{0, 0}, {1, 1}, {2, 2}};
  auto t = fit_similarity(all, frame, ref);
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->scale, 2.0, 1e-12);
  EXPECT_NEAR(t->rotation, std::numbers::pi / 2, 1e-12);
  EXPECT_NEAR(t->translation_x, 5.0, 1e-12);
  EXPECT_NEAR(t->translation_y, -1.0, 1e-12);
  const std::vector same{star(3, 3), star(3, 3)};
  const StarPair two[] = {{0, 0}, {1, 1}};
  EXPECT_ERROR(fit_similarity(std::span(all, 1), frame, ref),
               "registration failed: need at least two point pairs");
  EXPECT_ERROR(fit_similarity(two, same, ref),
               "registration failed: degenerate matched star geometry");
  EXPECT_ERROR(fit_similarity(two, frame, same), "registration failed: invalid similarity scale");
}

// A Triangle is {short / long, middle / long, then the vertices opposite the shortest, middle and
// longest sides}. For the 3-4-5 triangle that gives 30/50 = 0.6 and 40/50 = 0.8, with vertices 2,
// 1, 0.
TEST(Triangles, RatiosRolesAndFilters) {
  // Sides: |01| = 30 (opposite 2), |02| = 40 (opposite 1), |12| = 50 (opposite 0).
  const std::vector right{star(0, 0), star(30, 0), star(0, 40)};
  EXPECT_EQ(triangles(right, 3, 24), (std::vector<Triangle>{{0.6, 0.8, 2, 1, 0}}));
  // Isosceles: |jk| == |ik| keeps (jk, i) before (ik, j).
  const std::vector iso{star(0, 0), star(20, 0), star(10, 30)};
  const auto t = triangles(iso, 3, 24);
  ASSERT_EQ(t.size(), 1U);
  EXPECT_EQ(t[0].a, 2U);
  EXPECT_EQ(t[0].b, 0U);
  EXPECT_EQ(t[0].c, 1U);
  // Either limit below 3 leaves too few stars to form any triangle.
  EXPECT_TRUE(triangles(right, 2, 24).empty());
  EXPECT_TRUE(triangles(right, 3, 2).empty());
  // Longest side below 8 px, and short / long below 0.12.
  EXPECT_TRUE(triangles(std::vector{star(0, 0), star(4, 0), star(0, 6)}, 3, 24).empty());
  EXPECT_TRUE(triangles(std::vector{star(0, 0), star(100, 0), star(5, 0.5)}, 3, 24).empty());
  // A longest side of exactly 8 px is kept.
  EXPECT_EQ(triangles(std::vector{star(0, 0), star(8, 0), star(4, 3)}, 3, 24),
            (std::vector<Triangle>{{0.625, 0.625, 0, 1, 2}}));
  // Short / long of exactly 0.12 (15 / 125) is kept; 11 / 100.6 ≈ 0.109 is not.
  const auto edge = triangles(std::vector{star(0, 0), star(125, 0), star(9, 12)}, 3, 24);
  ASSERT_EQ(edge.size(), 1U);
  EXPECT_EQ(edge[0].short_ratio, 0.12);
  EXPECT_TRUE(triangles(std::vector{star(0, 0), star(100, 0), star(0, 11)}, 3, 24).empty());
  // With a limit of 24 stars there are at most C(24, 3) = 2024 triangles, even though 30 stars are
  // given.
  EXPECT_EQ(triangles(random_stars(30, 500, 500, 3), 30, 24).size() <= 2024U, true);
}

// Star 0 and star 1 are both exactly 1 px from (11, 10), and the lower index wins. The nearest
// star to (15, 15) lies about 5.8 px away, beyond 2.5, so there is no hit. Negative coordinates
// work, and a NaN query finds nothing.
TEST(StarSpatialIndex, NearestWithinTiesAndPairing) {
  const std::vector ref{star(10, 10), star(12, 10), star(-1, -1)};
  const StarSpatialIndex index(ref, 2.5);
  // Equal distances: the lower index wins.
  auto hit = index.nearest_within(ref, 11, 10, 2.5);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, 0U);
  EXPECT_EQ(hit->second, 1.0);
  EXPECT_FALSE(index.nearest_within(ref, 15, 15, 2.5));
  EXPECT_EQ(index.nearest_within(ref, -2, -1, 2.5)->first, 2U);
  EXPECT_FALSE(index.nearest_within(ref, NAN, 1, 2.5));
  // Two frame stars equally near reference star 0: the earlier one takes it.
  const std::vector one{star(10, 10)};
  const StarSpatialIndex single(one, 2.5);
  const std::vector frame{star(9, 10), star(11, 10)};
  // Each reference star is taken once; StarPair holds the frame index, then the reference index.
  EXPECT_EQ(matched_pairs({}, frame, one, 2.5, single), (std::vector<StarPair>{{0, 0}}));
  // The nearer pair is taken first whatever the frame order.
  const std::vector frame2{star(12, 10), star(10.5, 10)};
  EXPECT_EQ(matched_pairs({}, frame2, one, 2.5, single), (std::vector<StarPair>{{1, 0}}));
}

// Mapping the three collinear stars by ±1 px leaves each 1 px from its partner, a sum of 3 × 1² =
// 3. With four pairs required, nothing is kept. left ties with right on both count and sum, so
// right, seen first, stays. The 0.5 px shift gives 3 × 0.25 = 0.75 and replaces it.
TEST(Scoring, MorePairsThenASmallerSumAndTheFirstOfEquals) {
  const std::vector ref{star(0, 0), star(10, 0), star(20, 0)};
  const StarSpatialIndex index(ref, 2.5);
  std::optional<ScoredTransform> best;
  const SimilarityTransform right{1.0, 0.0, 1.0, 0.0}, left{1.0, 0.0, -1.0, 0.0},
      closer{1.0, 0.0, 0.5, 0.0};
  retain_scored_transform(best, right, ref, ref, 2.5, index, 4);
  EXPECT_FALSE(best);  // three pairs, four needed
  retain_scored_transform(best, right, ref, ref, 2.5, index, 3);
  retain_scored_transform(best, left, ref, ref, 2.5, index, 3);  // as many pairs, the same sum
  ASSERT_TRUE(best);
  EXPECT_EQ(best->transform, right);
  EXPECT_EQ(best->matched, 3U);
  EXPECT_EQ(best->squared_residuals, 3.0);
  retain_scored_transform(best, closer, ref, ref, 2.5, index, 3);
  EXPECT_EQ(best->transform, closer);
  EXPECT_EQ(best->squared_residuals, 0.75);
}

// Bins are 5 px wide, twice the match tolerance. The displacements 2.5 and 7.4 both fall in bin 1
// (0.5 rounds up, 1.48 rounds down); −2.5 and −7.4 fall in bin −1; (0, 30) falls in ky 6. Each
// hypothesis is its bin's mean displacement, (2.5 + 7.4) / 2 = 4.95. Bins are ordered by count,
// then kx.
TEST(TranslationVotes, HalvesRoundAwayFromZeroAndOrder) {
  RegistrationOptions o;
  o.minimum_matches = 1;
  // Bin 5 px: dx = 2.5 falls in bin 1 with 7.4, dx = -2.5 in bin -1 with -7.4.
  const std::vector frame{star(100, 100)};
  const std::vector ref{star(102.5, 100), star(107.4, 100), star(97.5, 100), star(92.6, 100),
                        star(100, 130)};
  const auto t = translation_candidates(frame, ref, o, 256.0);
  ASSERT_EQ(t.size(), 3U);
  EXPECT_NEAR(t[0].translation_x, -4.95, 1e-12);  // count 2, kx -1 first
  EXPECT_NEAR(t[1].translation_x, 4.95, 1e-12);
  EXPECT_EQ(t[2].translation_y, 30.0);
  o.minimum_matches = 2;
  EXPECT_EQ(translation_candidates(frame, ref, o, 256.0).size(), 2U);
  // A 5 px drift limit keeps only ±2.5, one vote per bin, which is below the required 2.
  EXPECT_EQ(translation_candidates(frame, ref, o, 5.0).size(), 0U);
  // A displacement exactly at the drift limit still votes.
  o.minimum_matches = 1;
  EXPECT_EQ(translation_candidates(frame, ref, o, 30.0).size(), 3U);
  // 70 votes in 70 bins: at most 64 translation hypotheses, fewer when maximum_candidates is.
  std::vector<DetectedStar> many;
  // The displacements form a 10 × 7 grid on 5 px steps with one vote per bin. Ordered by kx then
  // ky, kx 0–8 give 63 hypotheses, and (9, 0) is the 64th, at 45 px.
  for (int k = 0; k < 70; ++k) many.push_back(star(100.0 + 5.0 * (k % 10), 100.0 + 5.0 * (k / 10)));
  const auto capped = translation_candidates(frame, many, o, 256.0);
  ASSERT_EQ(capped.size(), 64U);
  // Equal counts go by kx, then ky: (0, 0) … (8, 6), then (9, 0) is the 64th.
  EXPECT_EQ(capped.front(), (SimilarityTransform{1.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(capped.back(), (SimilarityTransform{1.0, 0.0, 45.0, 0.0}));
  o.maximum_candidates = 10;
  EXPECT_EQ(translation_candidates(frame, many, o, 256.0).size(), 10U);
}

}  // namespace
}  // namespace quorb_stacking::registration
