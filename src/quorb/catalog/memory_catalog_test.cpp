#include "quorb/catalog/memory_catalog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorb::catalog {
namespace {

TEST(MemoryCatalog, SortsStablyByMagnitudeWithNanLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  MemoryCatalog c(
      {{1, 0, 5.0f}, {2, 0, nan}, {3, 0, 2.0f}, {4, 0, 5.0f}, {5, 0, -0.0f}, {6, 0, 0.0f}});
  std::vector<double> order;
  for (const auto& s : c.stars()) order.push_back(s.ra);
  EXPECT_THAT(order, ::testing::ElementsAre(5, 6, 3, 1, 4, 2));
  EXPECT_EQ(c.star_count(), 6u);
  EXPECT_EQ(c.all_brighter_than(100.0f).size(), 5u);  // never the NaN star
  EXPECT_EQ(c.all_brighter_than(2.0f).size(), 3u);
  EXPECT_TRUE(c.all_brighter_than(nan).empty());
  // The NaN star is in the cone and comes last.
  auto all = c.cone_search(3.0, 0.0, 10.0, 100);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_TRUE(std::isnan(all.back().mag));
  // Many stars of one magnitude keep the order they were given in.
  std::vector<CatalogStar> same;
  for (int i = 0; i < 40; ++i)
    same.push_back({static_cast<double>(i), 0.0, i % 3 == 0 ? 1.0f : 2.0f});
  const MemoryCatalog many(same);
  std::vector<double> kept;
  for (const auto& s : many.stars()) kept.push_back(s.ra);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    if (many.stars()[i].mag == many.stars()[i - 1].mag) {
      EXPECT_LT(kept[i - 1], kept[i]) << i;
    }
  }
}

TEST(MemoryCatalog, ConeSearchLimitAndRadius) {
  MemoryCatalog c(
      {{10.0, 20.0, 3.0f}, {10.0, 20.9, 1.0f}, {10.0, 25.0, 0.0f}, {190.0, -20.0, 2.0f}});
  EXPECT_TRUE(c.cone_search(10.0, 20.0, 5.0, 0).empty());
  auto r = c.cone_search(10.0, 20.0, 1.0, 10);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].mag, 1.0f);
  EXPECT_EQ(c.cone_search(10.0, 20.0, 180.0, 2).size(), 2u);
  EXPECT_EQ(c.cone_search(10.0, 20.0, 180.0, 10).size(), 4u);
  EXPECT_TRUE(c.cone_search(10.0, 20.0, NAN, 10).empty());
}

TEST(MemoryCatalog, ConeSearchOverThePoleAndOddDeclinations) {
  // Across the pole the right ascension flips; a declination past 90 is the star over the pole
  // (90.6 at ra 180 is 89.4 at ra 0), 0.1 degrees from the centre although 1.1 apart in
  // declination.
  MemoryCatalog c({{180.0, 89.8, 1.0f}, {0.0, 88.4, 2.0f}, {180.0, 90.6, 3.0f}});
  auto r = c.cone_search(0.0, 89.5, 1.0, 10);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].mag, 1.0f);
  EXPECT_EQ(r[1].mag, 3.0f);
  EXPECT_EQ(c.cone_search(0.0, 89.5, INFINITY, 10).size(), 3u);
}

}  // namespace
}  // namespace quorb::catalog
