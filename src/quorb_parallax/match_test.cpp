// Distance matching on synthetic fields: against a brute-force matcher, true counterparts, the
// size rule, the Hipparcos override, and the fallback median.
#include "quorb_parallax/match.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace quorb_parallax::field {
namespace {

using quorb_stars::peak_star_detection::PeakStar;

// One fixed projection shared by the catalogue builders and both matchers, so positions round-trip
// between pixels and sky.
const quorb::wcs::Wcs kWcs =
    quorb::wcs::Wcs::from_center_scale_rotation({83.6, 22.0}, {500, 400}, 1.5, 20.0, false);

// Places a Gaia star at a pixel position through the inverse projection, with no distance fields
// set.
GaiaDistance gaia_at(double x, double y, float mag) {
  const auto [ra, dec] = kWcs.pixel_to_world(x, y);
  GaiaDistance g;
  g.ra = ra;
  g.dec = dec;
  g.phot_g_mean_mag = mag;
  return g;
}

// The fixed error of 0.1 lets any parallax of 0.5 or more pass the five-error rule.
HipparcosStar hip_at(double x, double y, float mag, double plx) {
  const auto [ra, dec] = kWcs.pixel_to_world(x, y);
  HipparcosStar h;
  h.ra = ra;
  h.dec = dec;
  h.hp_mag = mag;
  h.parallax = plx;
  h.parallax_error = 0.1;
  return h;
}

// Same rule as good_parallax_distance in match.cpp, restated for the reference matcher.
std::optional<double> good(const std::optional<double>& p, const std::optional<double>& e) {
  if (p && e && *p > 0 && *p >= 5 * *e) return 1000 / *p;
  return std::nullopt;
}

// Every Gaia star examined for every detected star, in index order.
Matches brute_force(const std::vector<PeakStar>& detected, const std::vector<GaiaDistance>& gaia,
                    const std::vector<HipparcosStar>& hip, double scale) {
  // Reference matcher with no grid: it projects afresh each time, scans every Gaia star in index
  // order and measures separations with the cosine formula, so agreement checks the grid and the
  // haversine path against a plain version.
  Matches out;
  std::vector<bool> used(gaia.size());
  for (const PeakStar& s : detected) {
    const double r = std::sqrt(s.area / std::numbers::pi);
    // Same radius rule as match_distances, without the NaN guard, since the scales tested are
    // finite.
    const double R = 0.25 * r + std::max(2 / scale, 2.0);
    const bool large = r >= 4;
    int best = -1;
    for (std::size_t i = 0; i < gaia.size(); ++i) {
      const auto p = kWcs.world_to_pixel(gaia[i].ra, gaia[i].dec);
      if (!p || used[i]) continue;
      const double d = std::hypot(p->first - s.x, p->second - s.y);
      if (d > R) continue;
      const auto key = [&](std::size_t k) {
        const auto q = kWcs.world_to_pixel(gaia[k].ra, gaia[k].dec);
        return large ? double(gaia[k].phot_g_mean_mag)
                     : std::hypot(q->first - s.x, q->second - s.y);
      };
      // The strict comparison keeps the lowest index on ties.
      if (best < 0 || key(i) < key(best)) best = static_cast<int>(i);
    }
    int h = -1;
    double hd = 0;
    // Hipparcos is scanned only for large stars, as in the real matcher.
    for (std::size_t j = 0; large && j < hip.size(); ++j) {
      const auto p = kWcs.world_to_pixel(hip[j].ra, hip[j].dec);
      const double d = std::hypot(p->first - s.x, p->second - s.y);
      if (d <= R && (h < 0 || d < hd)) {
        h = static_cast<int>(j);
        hd = d;
      }
    }
    // Same 3-magnitude override as the real matcher.
    if (best >= 0 && h >= 0 && *hip[h].hp_mag + 3 < gaia[best].phot_g_mean_mag) best = -1;
    std::optional<double> dist;
    const auto hip_dist = [&]() -> std::optional<double> {
      return h >= 0 ? good(hip[h].parallax, hip[h].parallax_error) : std::nullopt;
    };
    if (best >= 0) {
      used[best] = true;
      ++out.gaia_matches;
      const GaiaDistance& g = gaia[best];
      // Same fallback order: r_med_geo, then the Gaia parallax, then the first Hipparcos star
      // within 5 arcseconds with a good parallax.
      dist = g.r_med_geo ? g.r_med_geo : good(g.parallax, g.parallax_error);
      for (std::size_t j = 0; !dist && j < hip.size(); ++j) {
        const double sep =
            std::acos(std::min(1.0, std::sin(g.dec * std::numbers::pi / 180) *
                                            std::sin(hip[j].dec * std::numbers::pi / 180) +
                                        std::cos(g.dec * std::numbers::pi / 180) *
                                            std::cos(hip[j].dec * std::numbers::pi / 180) *
                                            std::cos((g.ra - hip[j].ra) * std::numbers::pi / 180)));
        if (sep * 180 / std::numbers::pi * 3600 < 5)
          dist = good(hip[j].parallax, hip[j].parallax_error);
      }
      if (!dist && large) dist = hip_dist();
    } else if (large) {
      dist = hip_dist();
    }
    // The unmatched flag keeps its default; the test compares only distances and positions.
    out.stars.push_back({s.x, s.y, dist});
  }
  return out;
}

TEST(MatchDistances, AgreesWithBruteForceOnACrowdedField) {
  // A fixed seed keeps the field the same on each run.
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> ux(0, 1000), uy(0, 800), um(6, 18), noise(-1.5, 1.5);
  std::vector<GaiaDistance> gaia;
  for (int i = 0; i < 4000; ++i) {
    GaiaDistance g = gaia_at(ux(rng), uy(rng), static_cast<float>(um(rng)));
    const int kind = i % 4;
    // A quarter of the stars get r_med_geo, a quarter parallaxes, and the rest no distance; for
    // kind 1, error 0.1 always passes, while error 1.0 passes only once the parallax reaches 5,
    // from i = 3000.
    if (kind == 0) g.r_med_geo = 100 + i;
    if (kind == 1) {
      g.parallax = 2.0 + 0.001 * i;
      g.parallax_error = (i % 8 == 1) ? 0.1 : 1.0;  // good or not
    }
    gaia.push_back(g);
  }
  std::vector<HipparcosStar> hip;
  for (int j = 0; j < 60; ++j) {
    // Every 61st Gaia star, up to index 3599, gets a Hipparcos twin 0.3 px to its right, 4
    // magnitudes brighter on average, with a good parallax of 4 + j.
    const std::size_t k = static_cast<std::size_t>(j) * 61;
    const auto p = kWcs.world_to_pixel(gaia[k].ra, gaia[k].dec);
    hip.push_back(hip_at(p->first + 0.3, p->second, static_cast<float>(um(rng)) - 4, 4 + j));
  }
  std::vector<PeakStar> detected;
  // Detections sit on the first 3000 Gaia stars with up to 1.5 px of noise on each axis.
  for (int i = 0; i < 3000; ++i) {
    const auto p = kWcs.world_to_pixel(gaia[static_cast<std::size_t>(i)].ra,
                                       gaia[static_cast<std::size_t>(i)].dec);
    // Areas cycle through 1 to 160, so both small (area 50 or less) and large stars occur.
    const auto area = static_cast<std::uint32_t>(1 + (i * 37) % 160);
    detected.push_back({p->first + noise(rng), p->second + noise(rng), 1.0, area});
  }
  // Scale 0.5 gives a base radius of 4 px; 1.5 and 3.0 both give 2 px.
  for (const double scale : {0.5, 1.5, 3.0}) {
    const Matches got = match_distances(detected, gaia, hip, scale, kWcs);
    const Matches want = brute_force(detected, gaia, hip, scale);
    EXPECT_EQ(got.gaia_matches, want.gaia_matches) << scale;
    ASSERT_EQ(got.stars.size(), detected.size());
    for (std::size_t i = 0; i < detected.size(); ++i) {
      EXPECT_EQ(got.stars[i].distance_pc, want.stars[i].distance_pc) << scale << " star " << i;
      EXPECT_EQ(got.stars[i].x, detected[i].x);
    }
  }
}

TEST(MatchDistances, TrueCounterpartsOnASparseField) {
  // Stars 40 pixels apart: each detected star's only candidate is its counterpart.
  std::vector<GaiaDistance> gaia;
  std::vector<PeakStar> detected;
  // A 20×15 lattice 40 px apart, far more than any search radius, so each detection sees only its
  // own counterpart.
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 15; ++j) {
      GaiaDistance g = gaia_at(20 + 40 * i, 20 + 40 * j, 10);
      g.r_med_geo = 1000 + 20 * i + j;
      gaia.push_back(g);
      // The offset (0.7, -0.4) lies 0.81 px from the counterpart, inside both radii at scale 1.5:
      // area 30 gives about 2.77 px, and area 400 about 4.82 px.
      detected.push_back({20 + 40 * i + 0.7, 20 + 40 * j - 0.4, 1, (i + j) % 2 ? 30U : 400U});
    }
  }
  const Matches got = match_distances(detected, gaia, {}, 1.5, kWcs);
  EXPECT_EQ(got.gaia_matches, gaia.size());
  // r_med_geo = 1000 + 20i + j differs for every star, so a wrong pairing would show.
  for (std::size_t k = 0; k < gaia.size(); ++k)
    EXPECT_EQ(got.stars[k].distance_pc, gaia[k].r_med_geo);
}

TEST(MatchDistances, SizeRadiusAndOrder) {
  // Empty input gives empty output.
  EXPECT_TRUE(match_distances({}, {}, {}, 1, kWcs).stars.empty());
  // Without catalogue stars nothing matches.
  const std::vector<PeakStar> lone = {{100, 100, 1, 50}};
  const Matches none = match_distances(lone, {}, {}, 1, kWcs);
  EXPECT_EQ(none.gaia_matches, 0U);
  EXPECT_FALSE(none.stars[0].distance_pc);

  // Area 50 is small (nearest wins), area 51 large (brightest wins); base radius 2 px at 2"/px.
  std::vector<GaiaDistance> pair = {gaia_at(101, 100, 15), gaia_at(102.5, 100, 9)};
  pair[0].r_med_geo = 10;
  pair[1].r_med_geo = 20;
  // At scale 2 the base radius is 2 px; area 50 gives a radius of 3.00 px with both candidates (1
  // and 2.5 px away) inside, and the nearest wins; area 51 gives 3.01 px, and the magnitude-9 star
  // wins.
  EXPECT_EQ(match_distances({{{100, 100, 1, 50}}}, pair, {}, 2, kWcs).stars[0].distance_pc, 10);
  EXPECT_EQ(match_distances({{{100, 100, 1, 51}}}, pair, {}, 2, kWcs).stars[0].distance_pc, 20);

  // The earlier detected star takes the Gaia star; the later one gets the next candidate.
  const std::vector<PeakStar> two = {{101.2, 100, 1, 1}, {101, 100, 1, 1}};
  // Area 1 gives a radius of 2.14 px; the first star, 0.2 px from pair[0], takes it, and the
  // second then finds pair[0] used and takes pair[1] at 1.5 px.
  const Matches taken = match_distances(two, pair, {}, 2, kWcs);
  EXPECT_EQ(taken.stars[0].distance_pc, 10);
  EXPECT_EQ(taken.stars[1].distance_pc, 20);
  EXPECT_EQ(taken.gaia_matches, 2U);

  // At 0.5"/px the base radius is 4 px: a star 3.9 px away matches, 4.3 px away does not.
  std::vector<GaiaDistance> far = {gaia_at(103.9, 100, 10)};
  far[0].r_med_geo = 5;
  const std::vector<PeakStar> point = {{100, 100, 1, 1}};
  // Area 1 at scale 0.5 gives a radius of 4.14 px, so a star 3.9 px away is inside and one 4.6 px
  // away is outside.
  EXPECT_EQ(match_distances(point, far, {}, 0.5, kWcs).stars[0].distance_pc, 5);
  far[0] = gaia_at(104.6, 100, 10);
  EXPECT_FALSE(match_distances(point, far, {}, 0.5, kWcs).stars[0].distance_pc);
}

TEST(MatchDistances, HipparcosOverridesAMuchFainterGaiaStar) {
  // Area 400 gives a radius of 4.82 px, and both catalogue stars lie 0.5 px away.
  std::vector<GaiaDistance> gaia = {gaia_at(300.5, 300, 12.5)};
  gaia[0].r_med_geo = 1234;
  const std::vector<PeakStar> big = {{300, 300, 1, 400}};
  // 9.0 + 3 < 12.5: the Gaia star stays free, the Hipparcos parallax decides.
  const Matches hip = match_distances(big, gaia, {{hip_at(300, 300.5, 9.0F, 10.0)}}, 1.5, kWcs);
  EXPECT_EQ(hip.gaia_matches, 0U);
  // 1000 / 10 = 100 pc from the Hipparcos parallax, since the star is large.
  EXPECT_EQ(hip.stars[0].distance_pc, 100.0);
  // 9.6 + 3 >= 12.5: the Gaia star is taken.
  const Matches g = match_distances(big, gaia, {{hip_at(300, 300.5, 9.6F, 10.0)}}, 1.5, kWcs);
  EXPECT_EQ(g.gaia_matches, 1U);
  EXPECT_EQ(g.stars[0].distance_pc, 1234);
  // A matched Gaia star without any distance leaves a small star without one, still counted.
  gaia[0].r_med_geo.reset();
  const Matches bare =
      match_distances(std::vector<PeakStar>{{300, 300, 1, 4}}, gaia, {}, 1.5, kWcs);
  EXPECT_EQ(bare.gaia_matches, 1U);
  EXPECT_FALSE(bare.stars[0].distance_pc);
  // ...unless a Hipparcos star within 5 arcseconds has a good parallax.
  const Matches near = match_distances(std::vector<PeakStar>{{300, 300, 1, 4}}, gaia,
                                       {{hip_at(301.5, 300, 8.0F, 4.0)}}, 1.5, kWcs);
  // 1000 / 4 = 250 pc via the 5-arcsecond sky search, which runs for small stars too; the
  // Hipparcos star lies 1 px from the Gaia star.
  EXPECT_EQ(near.stars[0].distance_pc, 250.0);
}

TEST(MedianDistanceNear, UpperMedianWithinAFifthOfTheDiagonal) {
  // Four distances lie within about 256 px of (10, 10); (900, 700) is too far, and the last star
  // has no distance.
  std::vector<scene::Star> stars = {{10, 10, 300}, {20, 10, 100}, {15, 12, 400},
                                    {12, 14, 200}, {900, 700, 1}, {11, 11, std::nullopt}};
  // Sorted as 100, 200, 300, 400, the upper median at index 2 gives 300.
  EXPECT_EQ(median_distance_near(stars, 1000, 800, 10, 10), 300);
  EXPECT_EQ(median_distance_near({stars.data(), 1}, 1000, 800, 10, 10), 300);
  // Only the far star and the one without a distance remain, so nothing is found.
  EXPECT_FALSE(median_distance_near({stars.data() + 4, 2}, 1000, 800, 10, 10));
}

}  // namespace
}  // namespace quorb_parallax::field
