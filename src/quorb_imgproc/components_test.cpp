/*
 * Tests connected_components on hand-made masks, checking exact pixel order, bounds, centroid and
 * elongation, 8-connectivity and edge cases. It also runs a full 700x600 image that needs the
 * explicit stack and compares random masks against an independent union-find labelling. The
 * union-find helper defines the expected partition, and the random test compares each component
 * with its class.
 */
#include "quorb_imgproc/components.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace quorb_imgproc::components {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;

TEST(Components, SinglePixel) {
  const std::size_t w = 9, h = 10;
  std::vector<std::uint8_t> m(w * h, 0);
  // Any non-zero byte counts as set, not only 1 or 255.
  m[7 * w + 5] = 128;
  const auto c = connected_components(m, w, h);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_THAT(c[0].pixels, ElementsAre(7 * w + 5));
  EXPECT_EQ(c[0].min_x, 5u);
  EXPECT_EQ(c[0].max_x, 5u);
  EXPECT_EQ(c[0].min_y, 7u);
  EXPECT_EQ(c[0].max_y, 7u);
  EXPECT_EQ(c[0].centroid, (std::array<float, 2>{5.0f, 7.0f}));
  // A single pixel has zero covariance, so the padding gives sqrt(0.25 / 0.25) = 1 exactly.
  EXPECT_EQ(c[0].elongation, 1.0f);
}

TEST(Components, VisitingOrderAndStatistics) {
  const std::size_t w = 6;
  std::vector<std::uint8_t> m(w * 4, 0);
  m[0] = m[1] = m[w] = m[w + 1] = 1;
  auto c = connected_components(m, w, 4);
  ASSERT_EQ(c.size(), 1u);
  // Seed 0 pushes 1, w and w + 1 in raster order, and the stack pops them last first, giving 0, w
  // + 1, w, 1.
  EXPECT_THAT(c[0].pixels, ElementsAre(0, w + 1, w, 1));
  EXPECT_EQ(c[0].centroid, (std::array<float, 2>{0.5f, 0.5f}));
  EXPECT_EQ(c[0].elongation, 1.0f);

  const std::vector<std::uint8_t> run{255, 255, 255, 0};
  c = connected_components(run, 4, 1);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].centroid, (std::array<float, 2>{1.0f, 0.0f}));
  EXPECT_THAT(c[0].elongation, FloatEq(std::sqrt(11.0f / 3.0f)));

  const std::vector<std::uint8_t> diag{1, 0, 0, 0, 1, 0, 0, 0, 1};
  c = connected_components(diag, 3, 3);
  ASSERT_EQ(c.size(), 1u);
  // On the diagonal both variances and the covariance are 2/3, so the eigenvalues are 4/3 and 0
  // and the elongation is sqrt((4/3 + 0.25) / 0.25) = sqrt(19/3).
  EXPECT_THAT(c[0].elongation, FloatEq(2.5166116f));
}

TEST(Components, ConnectivityAndSeeds) {
  // Diagonal neighbours join under 8-connectivity, while a one-pixel gap in a row separates.
  EXPECT_EQ(connected_components(std::vector<std::uint8_t>{1, 0, 0, 1}, 2, 2).size(), 1u);
  EXPECT_EQ(connected_components(std::vector<std::uint8_t>{1, 0, 1}, 3, 1).size(), 2u);
  // A U: left arm column 0, right arm column 2, joined along row 2; seed is the left arm's top.
  const std::vector<std::uint8_t> u{1, 0, 1, 1, 0, 1, 1, 1, 1};
  const auto c = connected_components(u, 3, 3);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].pixels.front(), 0u);
  // All seven set pixels are reached from the top-left seed through the bottom row.
  EXPECT_EQ(c[0].pixels.size(), 7u);
  EXPECT_TRUE(connected_components({}, 0, 3).empty());
  EXPECT_TRUE(connected_components(std::vector<std::uint8_t>(6, 0), 3, 2).empty());
}

TEST(Components, WholeImageWithoutRecursion) {
  const std::size_t w = 700, h = 600;
  const std::vector<std::uint8_t> m(w * h, 1);
  const auto c = connected_components(m, w, h);
  ASSERT_EQ(c.size(), 1u);
  std::vector<std::size_t> px = c[0].pixels;
  std::sort(px.begin(), px.end());
  std::vector<std::size_t> all(w * h);
  std::iota(all.begin(), all.end(), 0);
  // The sorted list must equal 0 .. w*h - 1, so every pixel appears exactly once.
  EXPECT_EQ(px, all);
}

// Independent labelling by union-find over the 8-neighbourhood.
std::vector<std::size_t> union_find_labels(const std::vector<std::uint8_t>& m, std::size_t w,
                                           std::size_t h) {
  std::vector<std::size_t> parent(m.size());
  std::iota(parent.begin(), parent.end(), 0);
  const auto find = [&](std::size_t a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  };
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (!m[y * w + x]) continue;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const auto yy = static_cast<std::int64_t>(y) + dy, xx = static_cast<std::int64_t>(x) + dx;
          if (yy < 0 || xx < 0 || yy >= static_cast<std::int64_t>(h) ||
              xx >= static_cast<std::int64_t>(w))
            continue;
          const std::size_t q = static_cast<std::size_t>(yy) * w + static_cast<std::size_t>(xx);
          // Merges the neighbour's class into the current pixel's class; zero pixels are never
          // merged.
          if (m[q]) parent[find(q)] = find(y * w + x);
        }
      }
    }
  }
  // Each set pixel ends labelled with its root and each zero pixel with SIZE_MAX, so equal labels
  // mean the same component.
  for (std::size_t i = 0; i < m.size(); ++i) parent[i] = m[i] ? find(i) : SIZE_MAX;
  return parent;
}

TEST(Components, AgreeWithUnionFindOnRandomMasks) {
  std::mt19937 rng(21);
  for (const auto& [w, h] :
       std::vector<std::pair<std::size_t, std::size_t>>{{1, 40}, {40, 1}, {37, 29}, {64, 64}}) {
    std::vector<std::uint8_t> m(w * h);
    // About 45 percent of pixels get a value from 1 to 255 and the rest stay 0.
    for (auto& v : m) v = (rng() % 100) < 45 ? static_cast<std::uint8_t>(1 + rng() % 255) : 0;
    const auto roots = union_find_labels(m, w, h);
    const auto comps = connected_components(m, w, h);
    std::vector<int> seen(m.size(), -1);
    std::size_t last_seed = 0;
    for (std::size_t c = 0; c < comps.size(); ++c) {
      const auto& px = comps[c].pixels;
      ASSERT_FALSE(px.empty());
      // The seed, stored first, must be the smallest index in its component.
      EXPECT_EQ(*std::min_element(px.begin(), px.end()), px.front());
      if (c > 0) {
        EXPECT_GT(px.front(), last_seed);
      }
      last_seed = px.front();
      std::size_t members = 0;
      // The component must have as many pixels as its union-find class.
      for (std::size_t i = 0; i < m.size(); ++i) members += roots[i] == roots[px.front()];
      EXPECT_EQ(px.size(), members);
      for (const std::size_t q : px) {
        EXPECT_EQ(roots[q], roots[px.front()]);
        // No pixel may belong to two components.
        EXPECT_EQ(seen[q], -1);
        seen[q] = static_cast<int>(c);
        EXPECT_GE(q % w, comps[c].min_x);
        EXPECT_LE(q % w, comps[c].max_x);
        EXPECT_GE(q / w, comps[c].min_y);
        EXPECT_LE(q / w, comps[c].max_y);
      }
    }
    // Every non-zero pixel is covered, and no zero pixel is.
    for (std::size_t i = 0; i < m.size(); ++i) EXPECT_EQ(seen[i] >= 0, m[i] != 0);
  }
}

}  // namespace
}  // namespace quorb_imgproc::components
