// Constructed inputs on which the fixed limits of the rank-robust search decide the outcome: the
// table's star limit, the image grid cell, the quad count, the probe budget and the catalog
// minimum, with the search's own failure texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "quorb/solve/rank_robust.hpp"
#include "quorb/solve/solve_test_support.hpp"

namespace quorb::solve {
namespace {

using catalog::CatalogStar;
using detect::DetectedStar;
using test_support::Pixel;

TEST(RankRobustConstants, TablesHoldTheFirst2500Stars) {
  for (std::size_t n : {2500u, 2501u}) {
    std::vector<DetectedStar> stars;
    for (std::size_t i = 0; i < n; ++i)
      stars.push_back(test_support::image_star(
          {10.0 * static_cast<double>(i % 60), 10.0 * static_cast<double>(i / 60)}));
    // A 1 x 1 image keeps no pair, so only the point list and the grid are built.
    const RankRobustTables t = RankRobustTables::build(stars, 1, 1);
    EXPECT_EQ(t.points.size(), 2500u) << n;
    EXPECT_TRUE(t.pairs.empty());
    EXPECT_EQ(t.grid.positions().size(), n);
    EXPECT_TRUE(t.grid.hit(stars.back().x, stars.back().y, 0.0)) << n;
  }
}

TEST(RankRobustConstants, ImageGridKeysUseFivePixelCells) {
  struct Row {
    double x, y;
    ImageGrid::Key key;
  };
  const Row rows[] = {
      {4.99, 0.0, {0, 0}},   {5.0, 0.0, {1, 0}},     {-0.01, 0.0, {-1, 0}},
      {-5.0, 9.99, {-1, 1}}, {-5.01, 10.0, {-2, 2}}, {12.5, -12.5, {2, -3}},
  };
  for (const Row& row : rows) EXPECT_EQ(ImageGrid::key(row.x, row.y), row.key) << row.x;
  // A radius of one cell is still answered exactly by the 3 x 3 lookup.
  ImageGrid g;
  g.add(0.0, 0.0);
  EXPECT_TRUE(g.hit(-5.0, 0.0, 5.0));
  EXPECT_TRUE(g.hit(5.0, 0.0, 5.0));
  EXPECT_FALSE(g.hit(-5.0, 0.01, 5.0));
}

// Pairs longer than 8 pixels and at most the image diagonal (10 for a 6 x 8 image) enter the
// table; both limits are decided exactly.
TEST(RankRobustConstants, PairsLongerThanEightPixelsUpToTheDiagonal) {
  struct Row {
    Pixel second;
    bool kept;
  };
  const Row rows[] = {
      {{8.0, 0.0}, false},
      {{8.000001, 0.0}, true},
      {{6.0, 8.0}, true},
      {{6.0, 8.000001}, false},
  };
  for (const Row& row : rows) {
    const RankRobustTables t =
        RankRobustTables::build(test_support::image_stars({{0.0, 0.0}, row.second}), 6, 8);
    EXPECT_EQ(t.pairs.size(), row.kept ? 1u : 0u) << row.second.first << "," << row.second.second;
  }
}

// 30 image stars of which the first `matched` have catalog stars, and `decoys` more catalog stars
// inside the image far from every image star, all scattered without pattern. A transform is
// accepted only with at least 12 matches; with 30 catalog stars inside the image a probe needs
// 10 hits (two thirds of them, but at most 10), which the 12 matches give.
TEST(RankRobustConstants, TwelveMatchesAndAtMostTenHits) {
  std::mt19937 rng(5);
  const auto scatter = [&](std::size_t n, double x0, double x1) {
    std::vector<Pixel> out;
    while (out.size() < n) {
      const Pixel p{x0 + (x1 - x0) * (rng() / 4294967296.0),
                    150.0 + 1700.0 * (rng() / 4294967296.0)};
      if (std::all_of(out.begin(), out.end(), [&](const Pixel& q) {
            return std::hypot(p.first - q.first, p.second - q.second) > 60.0;
          }))
        out.push_back(p);
    }
    return out;
  };
  const std::vector<Pixel> matched = scatter(12, 150.0, 1200.0);
  std::vector<Pixel> image = matched;
  for (const Pixel& p : scatter(18, 1300.0, 1900.0)) image.push_back(p);
  const std::vector<Pixel> decoys = scatter(18, 2100.0, 2850.0);
  const test_support::PlaneMap map;
  const SolveHint hint{test_support::kRa, test_support::kDec, 0.0, 1.0, 0.2, 0};
  const std::vector<DetectedStar> stars = test_support::image_stars(image);
  const RankRobustTables tables = RankRobustTables::build(stars, 3000, 2000);
  struct Row {
    std::size_t matched, decoys;
    bool solves;
  };
  const Row rows[] = {{12, 0, true}, {11, 0, false}, {12, 18, true}};
  for (const Row& row : rows) {
    std::vector<Pixel> sky(matched.begin(),
                           matched.begin() + static_cast<std::ptrdiff_t>(row.matched));
    sky.insert(sky.end(), decoys.begin(), decoys.begin() + static_cast<std::ptrdiff_t>(row.decoys));
    const catalog::MemoryCatalog catalog(map.stars(sky));
    auto r = solve_rank_robust(stars, catalog, hint, 3000, 2000, tables);
    if (row.solves) {
      ASSERT_TRUE(r) << row.matched << " " << row.decoys << ": " << r.error().message();
      EXPECT_EQ(r->matched_stars, row.matched);
    } else {
      ASSERT_FALSE(r) << row.matched;
      EXPECT_EQ(r.error().message(),
                "solve failed: rank-robust search found no verified transform");
    }
  }
}

// 100 catalog stars on a lattice 1e-13 degrees apart, at a pixel scale that makes every quad's
// window take every image pair: each probe costs one unit and is passed over at once (its side
// is below 1e-12 degrees). 400 quads x 2 orientations x 2 handednesses x n(n-1)/2 pairs probes
// 200,400,000 times for 501 stars, beyond the budget, and 199,600,000 times for 500.
TEST(RankRobustConstants, QuadsAndProbeBudget) {
  constexpr double kRa = 0.5, kDec = 0.0, kStep = 1e-13;
  std::vector<CatalogStar> cat;
  const wcs::Wcs plane = tangent_plane_wcs(kRa, kDec);
  for (int i = 0; i < 100; ++i) {
    const auto [ra, dec] = plane.pixel_to_world(kStep * (i % 10), kStep * (i / 10));
    cat.push_back({ra, dec, 10.0f});
  }
  const catalog::MemoryCatalog catalog(cat);
  const SolveHint hint{kRa, kDec, 1e-9, 8e-12, 5.0, 0};
  struct Row {
    std::size_t stars;
    const char* message;
  };
  const Row rows[] = {
      {501, "solve failed: rank-robust search exhausted its 200000000-probe budget"},
      {500, "solve failed: rank-robust search found no verified transform"},
  };
  for (const Row& row : rows) {
    // A 23 x 23 lattice 19 pixels apart: every pair longer than 8 pixels and inside the diagonal.
    std::vector<DetectedStar> stars;
    for (std::size_t i = 0; i < row.stars; ++i)
      stars.push_back(test_support::image_star(
          {10.0 + 19.0 * static_cast<double>(i % 23), 10.0 + 19.0 * static_cast<double>(i / 23)}));
    const RankRobustTables tables = RankRobustTables::build(stars, 445, 445);
    ASSERT_EQ(tables.pairs.size(), row.stars * (row.stars - 1) / 2);
    auto r = solve_rank_robust(stars, catalog, hint, 445, 445, tables);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.message) << row.stars;
  }
}

// 7 catalog stars in the cone end the search at once; 8 go on to the quads, which find nothing
// in an unrelated image.
TEST(RankRobustConstants, CatalogMinimumAndNoVerifiedTransform) {
  std::vector<Pixel> image;
  for (int i = 0; i < 30; ++i)
    image.push_back({100.0 + 97.0 * (i % 6) + 13.0 * i, 150.0 + 311.0 * (i / 6) + 7.0 * (i % 4)});
  const std::vector<Pixel> sky{{400, 300},   {1700, 420}, {2600, 900}, {900, 1500},
                               {2200, 1750}, {1300, 900}, {300, 1200}, {2800, 200}};
  const test_support::PlaneMap map;
  const SolveHint hint{test_support::kRa, test_support::kDec, 0.0, 1.0, 0.2, 0};
  const std::vector<DetectedStar> stars = test_support::image_stars(image);
  const RankRobustTables tables = RankRobustTables::build(stars, 3000, 2000);
  struct Row {
    std::size_t catalog_stars;
    const char* message;
  };
  const Row rows[] = {
      {7, "solve failed: only 7 catalog stars within 0.60° of the hint"},
      {8, "solve failed: rank-robust search found no verified transform"},
  };
  for (const Row& row : rows) {
    const catalog::MemoryCatalog catalog(
        map.stars({sky.begin(), sky.begin() + static_cast<std::ptrdiff_t>(row.catalog_stars)}));
    auto r = solve_rank_robust(stars, catalog, hint, 3000, 2000, tables);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), row.message) << row.catalog_stars;
  }
}

}  // namespace
}  // namespace quorb::solve
