#include "quorb/catalog/grid.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

namespace quorb::catalog {
namespace {

using ::testing::ElementsAre;

TEST(Grid, BandLayouts) {
  const Grid g180(180);
  EXPECT_EQ(g180.n_tiles(), 41344u);
  EXPECT_THAT(
      std::vector<std::uint32_t>(g180.tiles_per_band().begin(), g180.tiles_per_band().begin() + 4),
      ElementsAre(4, 10, 16, 22));
  EXPECT_EQ(g180.tiles_per_band()[89], 360u);
  EXPECT_EQ(g180.tiles_per_band()[90], 360u);
  EXPECT_EQ(g180.first_tile()[0], 0u);
  EXPECT_EQ(g180.first_tile()[1], 4u);
  EXPECT_THAT(Grid(1).tiles_per_band(), ElementsAre(2));
  EXPECT_EQ(Grid(1).n_tiles(), 2u);
  EXPECT_THAT(Grid(4).tiles_per_band(), ElementsAre(4, 8, 8, 4));
  EXPECT_THAT(Grid(4).first_tile(), ElementsAre(0, 4, 12, 20));
  // 4096 bands: the polar bands are centred 0.022 degrees from the poles, where cos is 3.8e-4,
  // still above the 1e-6 floor: ceil(3.8e-4 * 360 / h) = 4 tiles.
  const Grid g4096(4096);
  EXPECT_EQ(g4096.tiles_per_band().front(), 4u);
  EXPECT_EQ(g4096.tiles_per_band().back(), 4u);
}

TEST(Grid, PolarConeTakesWholeBand) {
  const Grid g(180);
  auto tiles = g.cone_tiles(10.0, 90.0, 0.5);
  EXPECT_THAT(tiles, ElementsAre(41340, 41341, 41342, 41343));
  auto south = g.cone_tiles(200.0, -89.8, 0.1);
  EXPECT_THAT(south, ElementsAre(0, 1, 2, 3));
}

TEST(Grid, ConeAcrossRaZeroWraps) {
  const Grid g(180);
  // Band 90 (dec 0..1) has 360 tiles of 1 degree; a cone at ra 0.2 reaches back past 0.
  auto tiles = g.cone_tiles(0.2, 0.5, 0.4);
  const std::uint32_t f = g.first_tile()[90];
  EXPECT_NE(std::find(tiles.begin(), tiles.end(), f + 359), tiles.end());
  EXPECT_NE(std::find(tiles.begin(), tiles.end(), f), tiles.end());
}

// Every position within the radius lies in a returned tile, also for wide cones near a pole,
// and no tile repeats.
TEST(Grid, ConeTilesCoverTheCone) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (std::uint32_t bands : {1u, 4u, 37u, 180u, 1024u}) {
    const Grid g(bands);
    for (int c = 0; c < 60; ++c) {
      const double ra = u(rng) * 360.0, dec = std::asin(2 * u(rng) - 1) * 180 / M_PI;
      const double r = std::pow(10.0, -2.0 + 3.5 * u(rng));
      auto tiles = g.cone_tiles(ra, dec, r);
      const std::set<std::uint32_t> set(tiles.begin(), tiles.end());
      ASSERT_EQ(set.size(), tiles.size());
      for (int k = 0; k < 300; ++k) {
        // A point at a random bearing and distance below r from the centre.
        const double d = r * std::sqrt(u(rng)) * M_PI / 180, bearing = 2 * M_PI * u(rng);
        const double d0 = dec * M_PI / 180;
        const double sd =
            std::sin(d0) * std::cos(d) + std::cos(d0) * std::sin(d) * std::cos(bearing);
        const double dec2 = std::asin(std::clamp(sd, -1.0, 1.0));
        const double ra2 =
            ra * M_PI / 180 + std::atan2(std::sin(bearing) * std::sin(d) * std::cos(d0),
                                         std::cos(d) - std::sin(d0) * sd);
        const std::uint32_t t = g.tile_of(ra2 * 180 / M_PI, dec2 * 180 / M_PI);
        ASSERT_TRUE(set.count(t)) << bands << " " << ra << " " << dec << " " << r;
      }
    }
  }
}

}  // namespace
}  // namespace quorb::catalog
