#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "quorb/catalog/memory_catalog.hpp"
#include "quorb/solve/hinted.hpp"
#include "quorb/solve/rank_robust.hpp"
#include "quorb/solve/records.hpp"
#include "quorb/solve/refine.hpp"

namespace quorb::solve {
namespace {

using catalog::CatalogStar;
using catalog::MemoryCatalog;
using detect::DetectedStar;
using ::testing::HasSubstr;

constexpr double kPi = 3.14159265358979323846;

// --- records ---------------------------------------------------------------------------------

TEST(Solve3, SolvesAndRefusesSingular) {
  auto x = solve3({{{2, 1, 0}, {1, 3, 1}, {0, 1, 4}}}, {3, 5, 5});
  ASSERT_TRUE(x);
  EXPECT_NEAR((*x)[0], 1, 1e-12);
  EXPECT_NEAR((*x)[1], 1, 1e-12);
  EXPECT_NEAR((*x)[2], 1, 1e-12);
  EXPECT_FALSE(solve3({{{1, 2, 3}, {2, 4, 6}, {0, 0, 1}}}, {1, 2, 3}));
  // Only a pivot below 1e-30 counts as singular, however small the system's scale.
  auto tiny = solve3({{{1e-20, 0, 0}, {0, 2e-20, 0}, {0, 0, 4e-20}}}, {1e-20, 4e-20, 1.2e-19});
  ASSERT_TRUE(tiny);
  EXPECT_NEAR((*tiny)[0], 1, 1e-12);
  EXPECT_NEAR((*tiny)[1], 2, 1e-12);
  EXPECT_NEAR((*tiny)[2], 3, 1e-12);
  EXPECT_FALSE(solve3({{{1, 0, 0}, {0, 1, 0}, {0, 0, 5e-31}}}, {1, 1, 1}));
}

TEST(AffineFit, ExactMapAndDegenerateInputs) {
  const Affine truth{0.5, -0.25, 3.0, 0.125, 2.0, -1.0};
  std::vector<std::pair<std::pair<double, double>, std::pair<double, double>>> pairs;
  for (auto [x, y] : {std::pair{0.0, 0.0}, {10.0, 1.0}, {3.0, 7.0}, {-4.0, 2.0}})
    pairs.push_back({{x, y}, truth.apply(x, y)});
  auto fit = Affine::fit(pairs);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->a, truth.a, 1e-12);
  EXPECT_NEAR(fit->e, truth.e, 1e-12);
  EXPECT_NEAR(fit->f, truth.f, 1e-12);
  pairs.resize(3);  // three pairs determine the map exactly
  fit = Affine::fit(pairs);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->b, truth.b, 1e-12);
  EXPECT_NEAR(fit->c, truth.c, 1e-12);
  EXPECT_NEAR(fit->d, truth.d, 1e-12);
  pairs.resize(2);
  EXPECT_FALSE(Affine::fit(pairs));
  EXPECT_FALSE(Affine::fit({{{0, 0}, {1, 1}}, {{0, 0}, {2, 2}}, {{0, 0}, {3, 3}}}));
}

TEST(CatGrid, TruncatedKeysAndMatching) {
  std::vector<PlaneStar> plane{{0.0, 0.0, {}}, {1.0, 0.0, {}}, {5.0, 5.0, {}}};
  const CatGrid g = CatGrid::build(plane, 2.0);
  EXPECT_EQ(g.key(-1.0, 1.0), (CatGrid::Key{0, 0}));
  EXPECT_EQ(g.key(1.0, -1.0), (CatGrid::Key{0, 0}));
  EXPECT_EQ(g.key(NAN, -5.0), (CatGrid::Key{0, -2}));
  EXPECT_THAT(g.near({0, 0}), ::testing::ElementsAre(0, 1));
  const Affine id{1, 0, 0, 0, 1, 0};
  // Two image stars nearest the same plane star: the nearer keeps it; a tie goes to the first.
  auto m = match_pairs(id, {{0.2, 0.0}, {0.1, 0.0}, {5.0, 6.0}}, plane, g, 1.0);
  // The loser is not moved to its second-nearest star.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].x, 0.1);
  EXPECT_EQ(m[0].plane_index, 0u);
  EXPECT_EQ(m[1].plane_index, 2u);  // exactly at the radius counts
  auto tie = match_pairs(id, {{0.5, 0.0}, {0.5, 0.0}}, plane, g, 1.0);
  ASSERT_EQ(tie.size(), 1u);
  EXPECT_EQ(tie[0].plane_index, 0u);
  EXPECT_EQ(count_inliers(id, {{5.0, 6.0}, {9.0, 9.0}}, g, plane, 1.0), 1u);
}

TEST(CatGrid, WideSpreadVisitsLikeCompact) {
  // A far star spreads the keys over more cells than a dense table holds.
  std::vector<PlaneStar> plane{{3.0, 0.0, {}}, {0.0, 0.0, {}}, {-2.5, 1.0, {}}, {1.0, 3.0, {}}};
  const CatGrid compact = CatGrid::build(plane, 2.0);
  plane.push_back({4e7, -4e7, {}});
  const CatGrid wide = CatGrid::build(plane, 2.0);
  for (std::int32_t kx = -2; kx <= 2; ++kx)
    for (std::int32_t ky = -2; ky <= 2; ++ky)
      EXPECT_EQ(compact.near({kx, ky}), wide.near({kx, ky})) << kx << "," << ky;
  // Cells dx outer, dy inner: (-1, 0), (0, 0), (0, 1), (1, 0).
  EXPECT_THAT(compact.near({0, 0}), ::testing::ElementsAre(2, 1, 3, 0));
  EXPECT_THAT(wide.near(wide.key(4e7, -4e7)), ::testing::ElementsAre(4));
  EXPECT_TRUE(compact.near({INT32_MAX, INT32_MIN}).empty());
  EXPECT_TRUE(wide.near({INT32_MAX, INT32_MIN}).empty());
  EXPECT_TRUE(CatGrid::build({}, 2.0).empty());
  EXPECT_FALSE(compact.empty());
}

// --- refinement ------------------------------------------------------------------------------

TEST(LeastSquares, EdgeCases) {
  EXPECT_FALSE(solve_least_squares({}, {}));
  EXPECT_FALSE(solve_least_squares({{1, 0}, {2, 0}, {3, 0}}, {1, 2, 3}));
  // A column whose normal entry stays below 1e-12 (3e-14 here) has no solution; one above it
  // (3e-10) has.
  EXPECT_FALSE(solve_least_squares({{1, 1e-7}, {2, -1e-7}, {3, 1e-7}}, {1, 2, 3}));
  auto small = solve_least_squares({{1, 1e-5}, {2, -1e-5}, {3, 1e-5}}, {1, 2, 3});
  ASSERT_TRUE(small);
  EXPECT_NEAR((*small)[0], 1, 1e-6);
  EXPECT_NEAR((*small)[1], 0, 1e-3);
  // Only the first rows with targets are used.
  auto x = solve_least_squares({{1, 0}, {0, 1}, {1, 1}}, {2, 3});
  ASSERT_TRUE(x);
  EXPECT_NEAR((*x)[0], 2, 1e-12);
  EXPECT_NEAR((*x)[1], 3, 1e-12);
}

TEST(Refine, CollapseAndDegenerateMessages) {
  std::vector<PlaneStar> plane;
  std::vector<DetectedStar> stars;
  for (int i = 0; i < 8; ++i) {
    plane.push_back({i * 1e-3, 0.0, {i * 1e-3, 0.0, 1.0f}});
    stars.push_back({i * 1.0, 0.0, 1.0, 1.0f, 1});
  }
  const Affine a{1e-3, 0, 0, 0, 1e-3, 0};
  const auto wcs = tangent_plane_wcs(0.0, 0.0);
  auto r = refine_to_solution(a, stars, plane, 4e-3, CatGrid::build({}, 4e-3), wcs, 0, 100, 100);
  EXPECT_EQ(r.error().message(), "solve failed: refinement collapsed to 0 matches");
  auto five = std::span<const DetectedStar>(stars).first(5);
  r = refine_to_solution(a, five, plane, 2e-4, CatGrid::build(plane, 4e-4), wcs, 0, 100, 100);
  EXPECT_EQ(r.error().message(), "solve failed: refinement collapsed to 5 matches");
  // Every matched star on the row y = 0.
  r = refine_to_solution(a, stars, plane, 2e-4, CatGrid::build(plane, 4e-4), wcs, 0, 100, 100);
  EXPECT_EQ(r.error().message(), "solve failed: degenerate least-squares system");
}

// --- synthetic fields ------------------------------------------------------------------------

struct Field {
  std::vector<CatalogStar> catalog;
  std::vector<DetectedStar> stars;
  wcs::Wcs truth;
  std::uint32_t width = 0, height = 0;
};

struct FieldSpec {
  double ra = 150.0, dec = 30.0;
  double scale_arcsec = 1.0;
  double rotation_deg = 0.0;
  bool flipped = false;
  std::uint32_t width = 3000, height = 2000;
  double jitter_px = 0.2;
  int catalog_stars = 30000;
  double dropped = 0.1;
  int false_stars = 10;
  double sip_strength = 0.0;  // A_2_0 and B_0_2 in pixels at the corner
  bool shuffle_brightness = false;
  unsigned seed = 1;
};

// The pixel of a sky position through the forward SIP of `w` (its inverse terms are unset),
// by fixed-point iteration on x + A(x - crpix) = linear pixel.
std::optional<std::pair<double, double>> pixel_of(const wcs::Wcs& w, double ra, double dec) {
  wcs::Wcs linear = w;
  linear.sip.reset();
  auto lin = linear.world_to_pixel(ra, dec);
  if (!lin || !w.sip) return lin;
  double x = lin->first, y = lin->second;
  for (int i = 0; i < 50; ++i) {
    const auto [du, dv] = w.sip->forward(x - w.crpix[0], y - w.crpix[1]);
    x = lin->first - du;
    y = lin->second - dv;
  }
  return std::pair{x, y};
}

Field make_field(const FieldSpec& spec) {
  std::mt19937_64 rng(spec.seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> gauss(0.0, 1.0);
  Field f;
  f.width = spec.width;
  f.height = spec.height;
  const double s = spec.scale_arcsec / 3600.0, th = spec.rotation_deg * kPi / 180.0;
  const double t = spec.flipped ? s : -s;
  f.truth.crval = {spec.ra, spec.dec};
  f.truth.crpix = {spec.width / 2.0 - 0.5, spec.height / 2.0 - 0.5};
  f.truth.cd = {{{t * std::cos(th), s * std::sin(th)}, {t * std::sin(th), -s * std::cos(th)}}};
  if (spec.sip_strength != 0.0) {
    wcs::Sip sip;
    sip.order = 2;
    const double r = spec.width / 2.0;
    // Forward terms of order 2: (0,2), (1,1), (2,0).
    sip.a = {0.0, 0.0, spec.sip_strength / (r * r)};
    sip.b = {spec.sip_strength / (r * r), 0.0, 0.0};
    f.truth.sip = sip;
  }
  // Catalog stars over a disc of 2 degrees around the centre, power-law magnitudes.
  const double radius = 2.0;
  for (int i = 0; i < spec.catalog_stars; ++i) {
    const double d = radius * std::sqrt(u(rng)), b = 2 * kPi * u(rng);
    const double dec = spec.dec + d * std::cos(b);
    const double ra = spec.ra + d * std::sin(b) / std::cos(dec * kPi / 180.0);
    const float mag = static_cast<float>(6.0 + 8.0 * std::pow(u(rng), 0.3));
    f.catalog.push_back({ra, dec, mag});
  }
  std::vector<std::pair<float, DetectedStar>> seen;
  for (const CatalogStar& c : f.catalog) {
    if (u(rng) < spec.dropped) continue;
    auto p = pixel_of(f.truth, c.ra, c.dec);
    if (!p || p->first < 0 || p->second < 0 || p->first > spec.width - 1.0 ||
        p->second > spec.height - 1.0)
      continue;
    const double x = p->first + spec.jitter_px * gauss(rng) / std::sqrt(2.0);
    const double y = p->second + spec.jitter_px * gauss(rng) / std::sqrt(2.0);
    const float key = spec.shuffle_brightness ? static_cast<float>(u(rng)) : c.mag;
    seen.push_back({key, {x, y, std::pow(10.0, -0.4 * c.mag), 1.0f, 5}});
  }
  for (int i = 0; i < spec.false_stars; ++i)
    seen.push_back({static_cast<float>(6.0 + 8.0 * u(rng)),
                    {u(rng) * spec.width, u(rng) * spec.height, 1.0, 1.0f, 5}});
  std::stable_sort(seen.begin(), seen.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, st] : seen) f.stars.push_back(st);
  return f;
}

// Largest sky distance, in pixels of the true scale, between where the truth and the solution
// put the corners and the centre of the image.
double worst_pixel_error(const Field& f, const wcs::Wcs& solved) {
  double worst = 0.0;
  const double w = f.width - 1.0, h = f.height - 1.0;
  for (auto [x, y] : {std::pair{0.0, 0.0}, {w, 0.0}, {w, h}, {0.0, h}, {w / 2, h / 2}}) {
    const auto [ra1, dec1] = f.truth.pixel_to_world(x, y);
    const auto [ra2, dec2] = solved.pixel_to_world(x, y);
    worst = std::max(worst, separation_arcsec(ra1, dec1, ra2, dec2) / f.truth.scale_arcsec_px());
  }
  return worst;
}

SolveHint hint_for(const FieldSpec& spec, double off_ra, double off_dec, double radius,
                   std::uint8_t sip = 0) {
  return SolveHint{
      spec.ra + off_ra, spec.dec + off_dec, radius, spec.scale_arcsec * 1.03, 0.2, sip};
}

TEST(HintedSolve, RotationsAndParities) {
  for (double rot : {0.0, 37.0, 90.0, 181.0, 300.0}) {
    for (bool flipped : {false, true}) {
      FieldSpec spec;
      spec.rotation_deg = rot;
      spec.flipped = flipped;
      spec.seed = static_cast<unsigned>(rot * 10 + flipped);
      const Field f = make_field(spec);
      const MemoryCatalog cat(f.catalog);
      auto sol = solve(f.stars, cat, hint_for(spec, 0.05, -0.03, 0.3), f.width, f.height);
      ASSERT_TRUE(sol) << rot << " " << flipped << ": " << sol.error().message();
      EXPECT_FALSE(sol->wcs.sip);
      // About 90 matched stars with 0.2 px jitter: bounds a few standard errors wide.
      EXPECT_NEAR(sol->wcs.scale_arcsec_px() / spec.scale_arcsec, 1.0, 6e-5);
      EXPECT_LT(worst_pixel_error(f, sol->wcs), 0.2) << rot << " " << flipped;
      EXPECT_GT(sol->matched_stars, 60u);
      EXPECT_LT(sol->rms_arcsec, 0.5 * spec.scale_arcsec);
      // crval is the sky position of pixel (width/2, height/2).
      const auto [ra, dec] = f.truth.pixel_to_world(f.width / 2.0, f.height / 2.0);
      EXPECT_LT(separation_arcsec(sol->wcs.crval[0], sol->wcs.crval[1], ra, dec),
                0.05 * spec.scale_arcsec);
    }
  }
}

// Every candidate of a search at the hint centre alone, counted by the rules themselves: each
// image triangle against each catalog triangle of the one sub-field, with the ratio window, the
// scale test and the tests of the transform.
std::size_t candidates_by_rule(const Field& f, const SolveHint& hint) {
  const double j = hint.field_radius(f.width, f.height);
  const MemoryCatalog cat(f.catalog);
  const std::vector<PlaneStar> plane =
      project(cat.cone_search(hint.ra, hint.dec, j, 250), tangent_plane_wcs(hint.ra, hint.dec));
  std::vector<std::pair<double, double>> sub;
  for (const PlaneStar& p : plane)
    if (sub.size() < 100 && std::hypot(p.x, p.y) <= j) sub.emplace_back(p.x, p.y);
  // At most 4 stars from each cell of a 4 x 4 grid over the image, 24 in all.
  std::array<int, 16> taken{};
  std::vector<std::pair<double, double>> spread;
  for (const DetectedStar& st : f.stars) {
    const auto col = std::min<std::size_t>(static_cast<std::size_t>(st.x / f.width * 4.0), 3);
    const auto row = std::min<std::size_t>(static_cast<std::size_t>(st.y / f.height * 4.0), 3);
    if (spread.size() < 24 && taken[row * 4 + col] < 4) {
      ++taken[row * 4 + col];
      spread.emplace_back(st.x, st.y);
    }
  }
  const double scale = hint.scale_deg();
  std::size_t count = 0;
  for (const Triangle& t : triangles(spread)) {
    for (const Triangle& c : triangles(sub)) {
      if (!(c.mid_ratio >= t.mid_ratio - 0.01 && c.mid_ratio <= t.mid_ratio + 0.01)) continue;
      if (!(std::fabs(t.min_ratio - c.min_ratio) <= 0.01)) continue;
      if (!(std::fabs(c.longest_side / t.longest_side / scale - 1.0) <= hint.scale_tolerance))
        continue;
      const std::array<std::array<double, 3>, 3> m{
          {{t.vertices[0].first, t.vertices[0].second, 1},
           {t.vertices[1].first, t.vertices[1].second, 1},
           {t.vertices[2].first, t.vertices[2].second, 1}}};
      const auto abc = solve3(m, {c.vertices[0].first, c.vertices[1].first, c.vertices[2].first});
      const auto def =
          solve3(m, {c.vertices[0].second, c.vertices[1].second, c.vertices[2].second});
      if (!abc || !def) continue;
      const double s1 = std::hypot((*abc)[0], (*def)[0]), s2 = std::hypot((*abc)[1], (*def)[1]);
      if (!(s1 > 0.0) || !(s2 > 0.0)) continue;
      if (!(std::fabs((*abc)[0] * (*abc)[1] + (*def)[0] * (*def)[1]) / (s1 * s2) <= 0.06)) continue;
      if (!(std::fabs(s1 / s2 - 1.0) <= 0.06)) continue;
      if (!(std::fabs(std::sqrt(s1 * s2) / scale - 1.0) <= hint.scale_tolerance)) continue;
      ++count;
    }
  }
  return count;
}

// The search finds every candidate, those of a higher score too, in fields with fewer
// candidates than are kept: the count of candidates scored (the trials) is the rules' count.
// Positions a pixel or more off give true matches of higher scores as well.
TEST(HintedSolve, EveryCandidateIsFound) {
  for (const double jitter : {0.2, 2.0}) {
    for (const unsigned seed : {11u, 12u, 13u}) {
      FieldSpec spec;
      spec.width = 700;
      spec.height = 500;
      spec.jitter_px = jitter;
      spec.catalog_stars = 6000;
      spec.false_stars = 3;
      spec.seed = seed;
      const Field f = make_field(spec);
      const MemoryCatalog cat(f.catalog);
      const SolveHint hint = hint_for(spec, 0.01, -0.01, 0.0);
      auto found = triangle_search(f.stars, cat, hint, f.width, f.height);
      ASSERT_TRUE(found) << jitter << " " << seed << ": " << found.error().message();
      const std::size_t expected = candidates_by_rule(f, hint);
      ASSERT_LT(expected, 4000u) << jitter << " " << seed;
      EXPECT_EQ(found->trials, static_cast<double>(expected)) << jitter << " " << seed;
    }
  }
}

TEST(HintedSolve, SipDistortionIsFitted) {
  FieldSpec spec;
  spec.sip_strength = 3.0;
  spec.rotation_deg = 20.0;
  spec.jitter_px = 0.0;
  spec.false_stars = 0;
  const Field f = make_field(spec);
  const MemoryCatalog cat(f.catalog);
  auto lin = solve(f.stars, cat, hint_for(spec, 0.0, 0.0, 0.3, 0), f.width, f.height);
  ASSERT_TRUE(lin) << lin.error().message();
  for (std::uint8_t order : {2, 3}) {
    auto sol = solve(f.stars, cat, hint_for(spec, 0.0, 0.0, 0.3, order), f.width, f.height);
    ASSERT_TRUE(sol) << sol.error().message();
    ASSERT_TRUE(sol->wcs.sip);
    // Noise-free positions: only the move of the tangent point separates model and truth.
    EXPECT_LT(worst_pixel_error(f, sol->wcs), 0.01) << int(order);
    EXPECT_LT(sol->rms_arcsec, lin->rms_arcsec);
  }
  EXPECT_GT(worst_pixel_error(f, lin->wcs), 0.5);
}

TEST(HintedSolve, Failures) {
  FieldSpec spec;
  const Field f = make_field(spec);
  const MemoryCatalog cat(f.catalog);
  std::vector<DetectedStar> three(f.stars.begin(), f.stars.begin() + 3);
  auto r = solve_search(three, cat, hint_for(spec, 0, 0, 1.0), f.width, f.height);
  EXPECT_EQ(r.error().message(), "solve failed: only 3 stars detected; need at least 4");
  const MemoryCatalog empty({});
  r = solve_search(f.stars, empty, hint_for(spec, 0, 0, 1.0), f.width, f.height);
  EXPECT_THAT(r.error().message(), HasSubstr("only 0 catalog stars within 1.62° of the hint"));
  r = solve_search(f.stars, cat, hint_for(spec, 0, 0, -0.1), f.width, f.height);
  EXPECT_EQ(r.error().message(), "solve failed: no plausible triangle correspondences found");
  // Both searches fail: the two texts joined.
  r = solve(three, cat, hint_for(spec, 0, 0, 1.0), f.width, f.height);
  EXPECT_EQ(r.error().message(),
            "solve failed: solve failed: only 3 stars detected; need at least 4; solve failed: "
            "only 3 stars; rank-robust matching needs at least 30");
}

TEST(HintedSolve, HugeRadiusIsClampedAndEnds) {
  FieldSpec spec;
  spec.scale_arcsec = 20.0;
  spec.width = 400;
  spec.height = 300;
  const Field f = make_field(spec);
  const MemoryCatalog cat(f.catalog);
  auto sol = solve(f.stars, cat, hint_for(spec, 0.0, 0.0, 1e9), f.width, f.height);
  ASSERT_TRUE(sol) << sol.error().message();  // the quick pass at the centre solves it
}

// --- chance matches ---------------------------------------------------------------------------

TEST(ChanceMatch, BinomialTailAgainstScipy) {
  // Values of scipy.stats.binom.logsf(k - 1, n, p).
  struct Case {
    std::uint64_t k, n;
    double p, expected;
  };
  for (const Case& c :
       {Case{2, 4, 0.25, -1.3404848250885963}, Case{20, 1000000, 1e-5, -5.668171915322875},
        Case{15, 1000, 0.0067, -5.583323596653263}, Case{300, 1000, 0.3, -0.6695722967720396},
        Case{6, 50, 0.0025, -19.46183817727073}, Case{100, 100, 0.01, -460.51701859880916},
        // Far below the smallest double, still finite: 1000 log(1e-3).
        Case{1000, 1000, 1e-3, -6907.755278982137}})
    EXPECT_NEAR(log_binomial_tail(c.k, c.n, c.p), c.expected, 1e-9 * std::fabs(c.expected) + 1e-12)
        << c.k << " of " << c.n << " at " << c.p;
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(log_binomial_tail(0, 10, 0.5), 0.0);
  EXPECT_EQ(log_binomial_tail(11, 10, 0.5), -inf);
  EXPECT_EQ(log_binomial_tail(1, 10, 0.0), -inf);
  EXPECT_EQ(log_binomial_tail(3, 10, 1.0), 0.0);
  EXPECT_EQ(log_binomial_tail(3, 10, NAN), 0.0);  // no evidence against chance
}

TEST(ChanceMatch, OddsThresholdCountsTrials) {
  const double l = std::log(1e-10);
  EXPECT_TRUE(beyond_chance(l, 9.0));
  EXPECT_FALSE(beyond_chance(l, 10.0));  // 1e-9 itself is not below the threshold
  EXPECT_TRUE(beyond_chance(l, 0.0));    // fewer than one trial counts as one
  EXPECT_FALSE(beyond_chance(0.0, 1.0));
}

// A 1000 x 1000 field at 1"/px with 100 catalog stars; the first `matched` image stars sit on
// catalog stars, the other `random` anywhere.
struct ChanceField {
  Solution solution;
  std::vector<PlaneStar> plane;
  std::vector<DetectedStar> stars;
};

ChanceField chance_field(std::size_t matched, std::size_t random, double rms_arcsec) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1000.0);
  ChanceField f;
  f.solution.wcs.crval = {150.0, 30.0};
  f.solution.wcs.crpix = {500.0, 500.0};
  const double s = 1.0 / 3600.0;
  f.solution.wcs.cd = {{{-s, 0.0}, {0.0, s}}};
  f.solution.matched_stars = matched;
  f.solution.rms_arcsec = rms_arcsec;
  for (int i = 0; i < 100; ++i) {
    const double x = u(rng), y = u(rng);
    const auto [ra, dec] = f.solution.wcs.pixel_to_world(x, y);
    f.plane.push_back({0.0, 0.0, {ra, dec, 10.0f}});
    if (f.stars.size() < matched) f.stars.push_back({x + 0.1, y - 0.1, 1.0, 1.0f, 5});
  }
  for (std::size_t i = 0; i < random; ++i) f.stars.push_back({u(rng), u(rng), 1.0, 1.0f, 5});
  return f;
}

TEST(ChanceMatch, TightResidualsAreSignificantAndLooseFewMatchesAreNot) {
  const double radius_deg = 4.0 / 3600.0;
  // 20 stars on catalog stars with sub-pixel residuals among 480 unrelated ones.
  ChanceField tight = chance_field(20, 480, 0.2);
  const double l_tight =
      log_chance_match(tight.solution, tight.stars, tight.plane, radius_deg, 1000, 1000);
  EXPECT_LT(l_tight, -80.0);
  EXPECT_TRUE(beyond_chance(l_tight, 4000.0));
  // 500 unrelated stars and a claimed 8 matches whose residuals fill the 4-pixel match radius:
  // the whole radius is counted, where about 2.5 of them land by chance.
  ChanceField loose = chance_field(0, 500, 2.8);
  loose.solution.matched_stars = 8;
  const double l_loose =
      log_chance_match(loose.solution, loose.stars, loose.plane, radius_deg, 1000, 1000);
  EXPECT_GT(l_loose, std::log(0.05));
  EXPECT_FALSE(beyond_chance(l_loose, 1.0));
  // The same 8 true matches within 0.15 pixel are significant when the residuals say so, not
  // when they fill the radius (the count is then compared with the whole radius).
  ChanceField few = chance_field(8, 492, 0.2);
  EXPECT_LT(log_chance_match(few.solution, few.stars, few.plane, radius_deg, 1000, 1000),
            std::log(1e-12));
  few.solution.rms_arcsec = 2.8;
  EXPECT_GT(log_chance_match(few.solution, few.stars, few.plane, radius_deg, 1000, 1000),
            std::log(1e-5));
  // A fit of 3 pairs spends all its terms: its zero residuals say nothing and the whole match
  // radius is used, as for the loose fit.
  ChanceField exact = chance_field(3, 497, 0.0);
  exact.stars.erase(exact.stars.begin(), exact.stars.begin() + 3);
  EXPECT_GT(log_chance_match(exact.solution, exact.stars, exact.plane, radius_deg, 1000, 1000),
            std::log(0.05));
  // No field: certain chance.
  EXPECT_EQ(log_chance_match(tight.solution, tight.stars, tight.plane, radius_deg, 0, 1000), 0.0);
}

TEST(ChanceMatch, RandomStarsWithTheTrueHintFail) {
  FieldSpec spec;
  spec.width = 1500;
  spec.height = 1000;
  const Field f = make_field(spec);
  const MemoryCatalog cat(f.catalog);
  for (std::size_t n : {50u, 1000u}) {
    std::mt19937_64 rng(n);
    std::uniform_real_distribution<double> ux(0.0, spec.width), uy(0.0, spec.height);
    std::vector<DetectedStar> random;
    for (std::size_t i = 0; i < n; ++i)
      random.push_back({ux(rng), uy(rng), 1000.0 - static_cast<double>(i), 1.0f, 5});
    auto r = solve_search(random, cat, hint_for(spec, 0, 0, 0.3), spec.width, spec.height);
    ASSERT_FALSE(r) << n << " stars solved: " << r->matched_stars << " matched";
    EXPECT_THAT(r.error().message(),
                ::testing::MatchesRegex("solve failed: (best candidate matched only [0-9]+ of "
                                        "[0-9]+ stars|refinement collapsed to [0-5] matches)"));
  }
}

TEST(Triangles, RatiosAndLimits) {
  std::vector<std::pair<double, double>> pts{{0, 0}, {4, 0}, {0, 3}};
  auto t = triangles(pts);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].longest_side, 5.0);
  EXPECT_EQ(t[0].mid_ratio, 0.8);
  EXPECT_EQ(t[0].min_ratio, 0.6);
  EXPECT_EQ(t[0].vertices[0], (std::pair{0.0, 0.0}));  // opposite the longest side
  EXPECT_EQ(t[0].vertices[1], (std::pair{0.0, 3.0}));  // opposite the middle side
  EXPECT_EQ(t[0].vertices[2], (std::pair{4.0, 0.0}));  // opposite the shortest side
  // Shortest side exactly 0.12 of the longest is kept; below it is not.
  EXPECT_EQ(triangles(std::vector<std::pair<double, double>>{{0, 0}, {50, 0}, {44, 0}}).size(), 1u);
  EXPECT_EQ(triangles(std::vector<std::pair<double, double>>{{0, 0}, {50, 0}, {44.5, 0}}).size(),
            0u);
  EXPECT_TRUE(triangles(std::vector<std::pair<double, double>>{{1, 1}, {1, 1}, {1, 1}}).empty());
}

TEST(RankRobust, TablesAndMessages) {
  std::vector<DetectedStar> stars{
      {0, 0, 1, 1, 1}, {5, 0, 1, 1, 1}, {20, 0, 1, 1, 1}, {200, 0, 1, 1, 1}};
  auto t = RankRobustTables::build(stars, 100, 100);
  EXPECT_EQ(t.points.size(), 4u);
  // Pairs longer than 8 pixels and at most the diagonal (141.4), shortest first.
  ASSERT_EQ(t.pairs.size(), 2u);
  EXPECT_EQ(t.pairs[0].length, 15.0f);
  EXPECT_EQ(t.pairs[1].length, 20.0f);
  EXPECT_TRUE(t.grid.hit(203, 4, 5.0));
  EXPECT_FALSE(t.grid.hit(204, 4, 5.0));
  FieldSpec spec;
  const Field f = make_field(spec);
  const MemoryCatalog cat(f.catalog);
  std::vector<DetectedStar> few(f.stars.begin(), f.stars.begin() + 29);
  auto r = solve_rank_robust(few, cat, hint_for(spec, 0, 0, 0), f.width, f.height,
                             RankRobustTables::build(few, f.width, f.height));
  EXPECT_EQ(r.error().message(),
            "solve failed: only 29 stars; rank-robust matching needs at least 30");
}

// Image brightness unrelated to the catalog's: the triangle search fails and the fallback
// solves, in both parities.
TEST(RankRobust, SolvesShuffledBrightness) {
  for (bool flipped : {false, true}) {
    FieldSpec spec;
    spec.shuffle_brightness = true;
    spec.flipped = flipped;
    spec.rotation_deg = 123.0;
    spec.seed = 5;
    const Field f = make_field(spec);
    const MemoryCatalog cat(f.catalog);
    const SolveHint hint = hint_for(spec, 0.02, 0.01, 0.05);
    ASSERT_FALSE(solve_search(f.stars, cat, hint, f.width, f.height));
    auto direct = solve_rank_robust(f.stars, cat, hint, f.width, f.height,
                                    RankRobustTables::build(f.stars, f.width, f.height));
    ASSERT_TRUE(direct) << direct.error().message();
    EXPECT_LT(worst_pixel_error(f, direct->wcs), 0.1);
    auto sol = solve(f.stars, cat, hint, f.width, f.height);
    ASSERT_TRUE(sol) << sol.error().message();
    EXPECT_LT(worst_pixel_error(f, sol->wcs), 0.1);
  }
}

}  // namespace
}  // namespace quorb::solve
