// Dust grids: sampling, map shapes and means, the star-count threshold and opacity, refinement
// of dark starless cells, clearing behind opaque planes; dark clouds on such grids.
#include "quorb_parallax/dust/dust.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "quorb_parallax/cloud/clouds.hpp"

namespace quorb_parallax::dust {
namespace {

Dust grid(std::uint64_t columns, std::uint64_t rows, double cell, std::vector<float> values) {
  Dust d;
  d.columns = columns;
  d.rows = rows;
  d.cell = cell;
  d.width = static_cast<std::uint64_t>(double(columns) * cell);
  d.height = static_cast<std::uint64_t>(double(rows) * cell);
  d.values = std::move(values);
  return d;
}

TEST(Dust, OneCellIsConstantAndEdgesHold) {
  const Dust one = grid(1, 1, 10, {0.3F});
  EXPECT_EQ(one.at(-100, 5), 0.3F);
  EXPECT_EQ(one.at(1e6, 1e6), 0.3F);
  const Dust two = grid(2, 1, 10, {0.2F, 0.6F});
  EXPECT_EQ(two.at(0, 0), 0.2F);
  EXPECT_FLOAT_EQ(two.at(10, 5), 0.4F);
  EXPECT_EQ(two.at(30, 5), 0.6F);
}

TEST(Dust, FromMapShapesAndMeans) {
  DustMap opaque{std::vector<float>(100 * 50, 1.0F), 100, 50};
  const auto a = from_map(opaque, 1000, 500);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->cell, 10.0);
  EXPECT_EQ(a->columns, 100U);
  EXPECT_EQ(a->rows, 50U);
  EXPECT_TRUE(a->hides_stars);
  for (const float v : a->values) EXPECT_FLOAT_EQ(v, 0.01F);
  DustMap clear{std::vector<float>(100 * 50, 0.0F), 100, 50};
  const auto c = from_map(clear, 1000, 500);
  ASSERT_TRUE(c);
  for (const float v : c->values) EXPECT_EQ(v, 1.0F);
  DustMap fine{std::vector<float>(4000 * 2000, 0.0F), 4000, 2000};
  for (std::uint64_t y = 0; y < 16; ++y) fine.values[y * 4000 + 3] = 1.0F;  // one column of 16
  const auto b = from_map(fine, 1000, 500);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->cell, 4.0);
  EXPECT_EQ(b->columns, 250U);
  EXPECT_EQ(b->rows, 125U);
  EXPECT_FLOAT_EQ(b->values[0], (1.0F - 1.0F / 16.0F) * 0.99F + 0.01F);
  EXPECT_EQ(from_map(opaque, 1000, 600).error(),
            "the dust map is 100\u00d750, not the shape of the 1000\u00d7600 image");
  EXPECT_EQ(from_map(opaque, 0, 600).error(), "the image is empty");
}

std::vector<std::pair<double, double>> lattice(std::size_t n, double w, double h) {
  std::vector<std::pair<double, double>> out;
  const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(double(n))));
  for (std::size_t i = 0; i < n; ++i) {
    out.emplace_back((double(i % side) + 0.5) * w / double(side),
                     (double(i / side) + 0.5) * h / double(side));
  }
  return out;
}

TEST(Dust, StarCountsNeedFiveHundredStars) {
  EXPECT_FALSE(from_star_counts(lattice(499, 1000, 1000), 1000, 1000, 3.0F));
  const auto d = from_star_counts(lattice(500, 1000, 1000), 1000, 1000, 3.0F);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->hides_stars);
  EXPECT_GT(d->reference_density, 0.0F);
  // About 30 stars a cell, the side kept within 16 to 512 pixels.
  EXPECT_EQ(d->cell, std::sqrt(1000.0 * 1000.0 * 30.0 / 500.0));
  EXPECT_EQ(from_star_counts(lattice(500, 50, 50), 50, 50, 1.0F)->cell, 16.0);
  EXPECT_EQ(from_star_counts(lattice(500, 6000, 6000), 6000, 6000, 1.0F)->cell, 512.0);
  const auto zero = from_star_counts(lattice(900, 1000, 1000), 1000, 1000, 0.0F);
  ASSERT_TRUE(zero);
  for (const float v : zero->values) EXPECT_EQ(v, 1.0F);
  LightImage dark{std::vector<Rgb>(1000 * 1000, Rgb{0.1F, 0.1F, 0.1F}), 1000, 1000};
  const auto stars = lattice(900, 1000, 1000);
  const Dust fine = with_darkness(*zero, dark, stars);
  EXPECT_EQ(fine.cell, 16.0);
  // The bilinear read of the coarse 1s may land one rounding step below 1.
  for (const float v : fine.values) EXPECT_FLOAT_EQ(v, 1.0F);
  const std::vector<const scene::Transmission*> none;
  const Dust kept = cleared(fine, none);
  EXPECT_EQ(kept.values, fine.values);
}

TEST(Dust, DarkStarlessCellsFallToTheFloor) {
  // Stars everywhere but in a 200-pixel hole that is also darker than its surroundings.
  std::vector<std::pair<double, double>> stars;
  for (const auto& p : lattice(4000, 1000, 1000)) {
    if (std::abs(p.first - 500) > 200 || std::abs(p.second - 500) > 200) stars.push_back(p);
  }
  LightImage light{std::vector<Rgb>(1000 * 1000, Rgb{0.3F, 0.3F, 0.3F}), 1000, 1000};
  for (std::uint64_t y = 300; y < 700; ++y) {
    for (std::uint64_t x = 300; x < 700; ++x) light.pixels[y * 1000 + x] = {0.01F, 0.01F, 0.01F};
  }
  const auto coarse = from_star_counts(stars, 1000, 1000, 1.0F);
  ASSERT_TRUE(coarse);
  EXPECT_LT(coarse->at(500, 500), 0.5F);
  EXPECT_GT(coarse->at(50, 50), 0.9F);
  const Dust fine = with_darkness(*coarse, light, stars);
  EXPECT_FLOAT_EQ(fine.at(500, 500), 0.01F);
  // Over an even sky the darkness adds nothing, and the fine grid never rises above the coarse.
  const LightImage even{std::vector<Rgb>(1000 * 1000, Rgb{0.3F, 0.3F, 0.3F}), 1000, 1000};
  EXPECT_LT(with_darkness(*coarse, even, stars).at(500, 500), 0.5F);
  // A nearer opaque plane over the hole clears the dust there.
  const scene::Transmission wall{250, 250, 500, 500,
                                 std::vector<Rgb>(500 * 500, Rgb{0.01F, 0.01F, 0.01F})};
  const std::vector<const scene::Transmission*> planes{&wall};
  const Dust clearedd = cleared(fine, planes);
  EXPECT_GT(clearedd.at(500, 500), 0.98F);
  // Six cells only 7 % darker than the sky inside the starless hole still rank as dark: the
  // brightness smoothed over 6 cells there lies about 6 % above the darkest cell, more than 5 %.
  LightImage faint{std::vector<Rgb>(1000 * 1000, Rgb{0.3F, 0.3F, 0.3F}), 1000, 1000};
  for (std::uint64_t y = 448; y < 544; ++y) {
    for (std::uint64_t x = 448; x < 544; ++x) faint.pixels[y * 1000 + x] = {0.279F, 0.279F, 0.279F};
  }
  EXPECT_LT(with_darkness(*coarse, faint, stars).at(500, 500), 0.5F * coarse->at(500, 500));

  const cloud::Clouds clouds = cloud::Clouds::find(*coarse);
  ASSERT_EQ(clouds.count, 1U);
  const auto region = clouds.region(0);
  ASSERT_TRUE(region);
  EXPECT_GT(region->at(500, 500), 0.0F);
  EXPECT_EQ(region->at(20, 20), 0.0F);
}

TEST(Dust, ClearedTakesTheMostOpaqueNearerPlaneAtSixteenPoints) {
  // One 16-pixel cell at 0.5. Two half-transmitting planes over it absorb a = 0.5 each: the
  // larger, not the sum, clears it to 0.5 + 0.5 * 0.5.
  const Dust cell = grid(1, 1, 16, {0.5F});
  const scene::Transmission half{0, 0, 16, 16, std::vector<Rgb>(256, Rgb{0.5F, 0.5F, 0.5F})};
  const std::vector<const scene::Transmission*> two{&half, &half};
  EXPECT_FLOAT_EQ(cleared(cell, two).values[0], 0.75F);
  // The 16 points sit at 2, 6, 10 and 14 px into the cell: an opaque plane over column 0 only
  // is missed by all of them.
  const scene::Transmission edge{0, 0, 1, 16, std::vector<Rgb>(16, Rgb{0.01F, 0.01F, 0.01F})};
  const std::vector<const scene::Transmission*> one{&edge};
  EXPECT_EQ(cleared(cell, one).values[0], 0.5F);
}

TEST(Dust, SmoothKeepsAFlatGridAndRenormalisesAtTheEdges) {
  std::vector<float> v(7 * 5, 0.25F);
  smooth(v, 7, 5, 1.5);
  for (const float x : v) EXPECT_NEAR(x, 0.25F, 1e-7);
  std::vector<float> one(9, 0.0F);
  one[4] = 1.0F;
  smooth(one, 3, 3, 0.7);
  const double w1 = std::exp(-1 / (2 * 0.49)), w2 = std::exp(-4 / (2 * 0.49));
  // The centre's share in each direction: 1 / (1 + 2 w1 + 2 w2) with the window cut at the edge.
  const double centre = 1.0 / (1 + 2 * w1);
  EXPECT_NEAR(one[4], centre * centre, 1e-6);
  (void)w2;
}

}  // namespace
}  // namespace quorb_parallax::dust

namespace quorb_parallax::cloud {
namespace {

scene::Dust values_grid(std::uint64_t columns, std::uint64_t rows, std::vector<float> values,
                        double cell = 10.0) {
  scene::Dust d;
  d.columns = columns;
  d.rows = rows;
  d.cell = cell;
  d.width = static_cast<std::uint64_t>(double(columns) * cell);
  d.height = static_cast<std::uint64_t>(double(rows) * cell);
  d.values = std::move(values);
  return d;
}

TEST(Clouds, LabelsCoresAndClearCells) {
  // 0.7 belongs to a cloud, 0.9 is clear, corners connect.
  const scene::Dust d = values_grid(4, 3,
                                    {0.7F, 1.0F, 1.0F, 0.2F,  //
                                     1.0F, 0.5F, 0.8F, 1.0F,  //
                                     0.9F, 1.0F, 1.0F, 0.95F});
  const Clouds c = Clouds::find(d);
  EXPECT_EQ(c.count, 2U);
  EXPECT_EQ(c.labels[0], 0U);
  EXPECT_EQ(c.labels[5], 0U);
  EXPECT_EQ(c.labels[3], 1U);
  EXPECT_EQ(c.labels[6], Clouds::kNone);
  EXPECT_TRUE(c.clear[8]);
  EXPECT_FALSE(c.clear[6]);
  // Cloud 0's lowest is 0.5: cores up to max(0.6, 0.3).
  EXPECT_TRUE(c.core[5]);
  EXPECT_FALSE(c.core[0]);
  EXPECT_TRUE(c.core[3]);
  const Clouds none = Clouds::find(values_grid(2, 1, {0.8F, 1.0F}));
  EXPECT_EQ(none.count, 0U);
  EXPECT_FALSE(none.core[0]);
}

TEST(Clouds, CellRectanglesReachTheEdges) {
  scene::Dust d = values_grid(9, 6, std::vector<float>(54, 1.0F), 100.5);
  d.width = 1000;
  d.height = 700;
  const Clouds c = Clouds::find(d);
  EXPECT_EQ(c.cells[8][0], 804U);
  EXPECT_EQ(c.cells[8][2], 1000U);
  EXPECT_EQ(c.cells[5 * 9][1], 502U);
  EXPECT_EQ(c.cells[5 * 9][3], 700U);
}

TEST(Clouds, OneCellRegionKeepsItsNeighbours) {
  std::vector<float> v(49, 1.0F);
  v[3 * 7 + 3] = 0.3F;
  const Clouds c = Clouds::find(values_grid(7, 7, v));
  const auto r = c.region(0);
  ASSERT_TRUE(r);
  // Three cells (30 pixels) of smoothed weight plus the two-pixel trim border.
  EXPECT_EQ(r->x0, 18U);
  EXPECT_EQ(r->width, 34U);
  // Pixel 35's centre lies 0.05 cells past the cell centre in each direction.
  EXPECT_NEAR(r->at(35, 35), 0.304F, 0.002F);
  EXPECT_GT(r->at(45, 35), 0.08F);
  EXPECT_EQ(r->at(60, 35), 0.0F);
}

// The star-count dating as its rules read, for comparison on random lists: candidate splits at
// each new distance of the cloud's stars, the best score at least 12 with behind / front at most
// 0.7, and the window of scores within 4 of the best for the range.
std::optional<StarCountDistance> dated_by_the_rules(std::vector<double> a, std::vector<double> b,
                                                    double area_ratio) {
  const auto clean = [](std::vector<double>& v) {
    std::erase_if(v, [](double x) { return !(std::isfinite(x) && x > 0.0); });
    std::sort(v.begin(), v.end());
  };
  clean(a);
  clean(b);
  const std::size_t n = a.size(), m = b.size();
  if (n < 10 || m < 10) return std::nullopt;
  struct Record {
    std::size_t i, k;
    double score, ratio;
  };
  std::vector<Record> records;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i < n && a[i] == a[i - 1]) continue;
    std::size_t k = 0;
    while (k < m && b[k] <= a[i - 1]) ++k;
    if (k == 0 || k == m || area_ratio * double(i) / double(k) < 0.5) continue;
    const double h = double(k) / double(m);
    const double front = double(i) / (h * double(n));
    const double behind = double(n - i) / ((1.0 - h) * double(n));
    if (behind >= front) continue;
    const double score =
        double(i) * std::log(front) + (i < n ? double(n - i) * std::log(behind) : 0.0);
    if (i >= 5) records.push_back({i, k, score, behind / front});
  }
  if (records.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t r = 1; r < records.size(); ++r) {
    if (records[r].score >= records[best].score) best = r;
  }
  if (records[best].score < 12.0 || records[best].ratio > 0.7) return std::nullopt;
  std::size_t lo = records.size(), hi = 0;
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (records[r].score >= records[best].score - 4.0) {
      lo = std::min(lo, r);
      hi = r;
    }
  }
  const auto estimate = [&](const Record& r, double q) {
    const double steps = std::max(1.0, std::ceil(q / (double(r.i) / double(r.k))));
    double e = b[std::min(r.k - 1 + static_cast<std::size_t>(steps), m - 1)];
    e = std::max(e, a[r.i - 1]);
    if (r.i < n) e = std::min(e, a[r.i]);
    return e;
  };
  return StarCountDistance{estimate(records[best], 0.6931471805599453), 0.9 * a[records[lo].i - 1],
                           1.1 * estimate(records[hi], 3.0), records[best].i};
}

TEST(Clouds, CountedDistanceFollowsItsRulesOnRandomLists) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int dated = 0;
  for (int trial = 0; trial < 400; ++trial) {
    // Clear sky: stars spread to 2000 pc; the cloud: the same density in front of a wall, a
    // thinned share behind it, and a few equal distances.
    const double wall = 20.0 + 1600.0 * unit(rng);
    const double kept_behind = 0.9 * unit(rng);
    const double ratio = 0.4 + 2.0 * unit(rng);
    const auto count = static_cast<int>(20 + 400 * unit(rng));
    std::vector<double> clear, inside;
    for (int s = 0; s < count; ++s) {
      const double d = std::round(2000.0 * unit(rng));
      clear.push_back(d);
      if (d <= wall || unit(rng) < kept_behind) inside.push_back(unit(rng) < 0.5 ? d : d + 1);
    }
    const auto got = counted_distance(inside, clear, ratio);
    const auto want = dated_by_the_rules(inside, clear, ratio);
    ASSERT_EQ(got.has_value(), want.has_value()) << trial;
    if (!want) continue;
    ++dated;
    EXPECT_EQ(got->distance_pc, want->distance_pc) << trial;
    EXPECT_EQ(got->low_pc, want->low_pc) << trial;
    EXPECT_EQ(got->high_pc, want->high_pc) << trial;
    EXPECT_EQ(got->in_front, want->in_front) << trial;
  }
  EXPECT_GT(dated, 100);
  EXPECT_LT(dated, 390);

  // Behind the dust at 1000 pc the cloud still shows 3 of 4 clear-sky stars: the best split
  // scores about 18 but behind / front is 0.75, above 0.7.
  std::vector<double> sky, thinned;
  for (int d = 1; d <= 2000; ++d) {
    sky.push_back(d);
    if (d <= 1000 || d % 4 != 0) thinned.push_back(d);
  }
  EXPECT_FALSE(counted_distance(thinned, sky, 1.0));
  // Only four stars in front of the dust: the split there scores 15, but needs five.
  std::vector<double> deep, four{1, 2, 3, 4, 901, 920, 940, 960, 980, 1000};
  for (int d = 1; d <= 1000; ++d) deep.push_back(d);
  EXPECT_FALSE(counted_distance(four, deep, 1.0));
}

TEST(Clouds, CountedDistanceFindsTheStep) {
  std::vector<double> inside, clear;
  // Clear sky: one star every 10 pc from 10 to 1000 pc. Cloud: the same in front of 400 pc,
  // nothing behind; equal areas.
  for (int i = 1; i <= 100; ++i) clear.push_back(10.0 * i);
  for (int i = 1; i <= 40; ++i) inside.push_back(10.0 * i);
  const auto d = counted_distance(inside, clear, 1.0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->in_front, 40U);
  EXPECT_GE(d->distance_pc, 400.0);
  EXPECT_LE(d->distance_pc, 420.0);
  EXPECT_LE(d->low_pc, 0.9 * d->distance_pc);
  EXPECT_GE(d->high_pc, 1.1 * d->distance_pc);
  // Nine usable stars are not enough; junk does not count.
  std::vector<double> nine(inside.begin(), inside.begin() + 9);
  nine.insert(nine.end(), {0.0, -5.0, std::nan(""), INFINITY});
  EXPECT_FALSE(counted_distance(nine, clear, 1.0));
  // The same counts inside as outside decide nothing.
  EXPECT_FALSE(counted_distance(clear, clear, 1.0));
}

}  // namespace
}  // namespace quorb_parallax::cloud
