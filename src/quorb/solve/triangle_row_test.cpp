#include "quorb/solve/triangle_row.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quorb/solve/hinted.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb::solve {
namespace {

using Point = std::pair<double, double>;

// A kept triangle with its values as bits, so that equality is bit for bit.
struct Kept {
  std::array<std::uint32_t, 3> vertices;
  std::uint64_t mid, min, longest;
  bool operator==(const Kept&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Kept& t) {
  return os << "(" << t.vertices[0] << " " << t.vertices[1] << " " << t.vertices[2] << " mid "
            << std::bit_cast<double>(t.mid) << " min " << std::bit_cast<double>(t.min)
            << " longest " << std::bit_cast<double>(t.longest) << ")";
}

std::vector<double> sides(const std::vector<Point>& p) {
  const std::size_t n = p.size();
  std::vector<double> d(n * n, 0.0);
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = a + 1; b < n; ++b)
      d[a * n + b] = std::hypot(p[a].first - p[b].first, p[a].second - p[b].second);
  return d;
}

constexpr std::uint32_t kGuard = 0xA5A5A5A5u;

// Every row (i, j) of `points` through `row`, each starting at `skip` past j + 1; checks that
// nothing is written beyond the room the kernel may use.
std::vector<Kept> run_rows(TriangleRowFn row, const std::vector<Point>& points,
                           std::uint32_t skip) {
  const std::size_t n = points.size();
  const std::vector<double> d = sides(points);
  const std::size_t room = n + kTriangleRowSlack, guard = 8, stride = room + guard;
  std::vector<std::uint32_t> v(3 * stride);
  std::vector<double> x(3 * stride);
  const TriangleRowOut out{v.data(), v.data() + stride, v.data() + 2 * stride,
                           x.data(), x.data() + stride, x.data() + 2 * stride};
  std::vector<Kept> all;
  const auto size = static_cast<std::uint32_t>(n);
  for (std::uint32_t i = 0; i < size; ++i) {
    for (std::uint32_t j = i + 1; j < size; ++j) {
      const std::uint32_t k0 = std::min(size, j + 1 + skip);
      std::fill(v.begin(), v.end(), kGuard);
      std::fill(x.begin(), x.end(), std::bit_cast<double>(std::uint64_t{kGuard}));
      const std::size_t kept = row(d.data() + std::size_t{j} * n, d.data() + std::size_t{i} * n,
                                   d[std::size_t{i} * n + j], i, j, k0, size, out);
      EXPECT_LE(kept, size - k0);
      for (std::size_t t = 0; t < kept; ++t)
        all.push_back({{out.first[t], out.second[t], out.third[t]},
                       std::bit_cast<std::uint64_t>(out.mid_ratio[t]),
                       std::bit_cast<std::uint64_t>(out.min_ratio[t]),
                       std::bit_cast<std::uint64_t>(out.longest[t])});
      // The room of a row of n − k0 triangles ends kTriangleRowSlack entries past it.
      bool untouched = true;
      for (std::size_t a = 0; a < 3; ++a) {
        for (std::size_t g = size - k0 + kTriangleRowSlack; g < stride; ++g) {
          untouched = untouched && v[a * stride + g] == kGuard &&
                      std::bit_cast<std::uint64_t>(x[a * stride + g]) == kGuard;
        }
      }
      EXPECT_TRUE(untouched) << "row " << i << " " << j << " from " << k0;
    }
  }
  return all;
}

// What the triangles are by their rule: sides sorted longest first by the total order, ties in
// side order (opposite i, j, k), kept unless longest <= 0 or shortest / longest < 0.12.
std::vector<Kept> by_rule(const std::vector<Point>& points) {
  const std::size_t n = points.size();
  const std::vector<double> d = sides(points);
  std::vector<Kept> all;
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t j = i + 1; j < n; ++j) {
      for (std::uint32_t k = j + 1; k < n; ++k) {
        std::array<std::pair<double, std::uint32_t>, 3> s{
            {{d[j * n + k], i}, {d[i * n + k], j}, {d[i * n + j], k}}};
        std::stable_sort(s.begin(), s.end(), [](const auto& a, const auto& b) {
          return quorb_base::total_less(b.first, a.first);
        });
        if (s[0].first <= 0.0 || s[2].first / s[0].first < 0.12) continue;
        all.push_back({{s[0].second, s[1].second, s[2].second},
                       std::bit_cast<std::uint64_t>(s[1].first / s[0].first),
                       std::bit_cast<std::uint64_t>(s[2].first / s[0].first),
                       std::bit_cast<std::uint64_t>(s[0].first)});
      }
    }
  }
  return all;
}

struct StarSet {
  std::string name;
  std::vector<Point> points;
};

std::vector<StarSet> star_sets() {
  std::vector<StarSet> sets;
  for (std::size_t n : {0u, 1u, 2u}) sets.push_back({"fewer than 3, " + std::to_string(n), {}});
  sets[1].points = {{1.0, 2.0}};
  sets[2].points = {{1.0, 2.0}, {4.0, 6.0}};
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t n : {3u, 4u, 5u, 6u, 7u, 8u, 9u, 13u, 37u, 100u}) {
    StarSet s{"random " + std::to_string(n), {}};
    for (std::size_t m = 0; m < n; ++m) s.points.emplace_back(u(rng), u(rng));
    sets.push_back(std::move(s));
  }
  {
    // Collinear points: the shortest and middle sides add up to the longest, many thin ones.
    StarSet s{"collinear", {}};
    for (int m = 0; m < 23; ++m) s.points.emplace_back(3.0 * m * m - 7.0, 1.5 * m * m + 2.0);
    sets.push_back(std::move(s));
  }
  {
    // Coincident points: sides of 0, triangles of one point three times.
    StarSet s{"duplicates", {}};
    for (int m = 0; m < 19; ++m) s.points.emplace_back(m % 3, m % 4 == 0 ? 0.0 : 1.0);
    sets.push_back(std::move(s));
    sets.push_back({"one point eleven times", std::vector<Point>(11, {5.0, -5.0})});
  }
  {
    // A lattice: many equal sides, so the side order of ties decides the vertices.
    StarSet s{"lattice", {}};
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) s.points.emplace_back(x, y);
    sets.push_back(std::move(s));
  }
  {
    // A shortest side of exactly 0.12 of the longest is kept; just below is not.
    sets.push_back({"ratio edge", {{0, 0}, {50, 0}, {44, 0}, {44.5, 0}, {50, 6}, {0, 6}, {3, 4}}});
  }
  {
    // Sides that overflow to infinity (ratios that are not numbers), and subnormal sides.
    sets.push_back(
        {"overflow", {{1e308, 0}, {-1e308, 0}, {0, 1e308}, {0, -1.7e308}, {1, 1}, {1e308, 1e308}}});
    sets.push_back(
        {"subnormal", {{0, 0}, {4e-320, 0}, {0, 3e-320}, {5e-324, 5e-324}, {1e-310, 0}}});
  }
  return sets;
}

TEST(TriangleRow, PortableFollowsTheRule) {
  for (const StarSet& s : star_sets())
    EXPECT_EQ(run_rows(&triangle_row_portable, s.points, 0), by_rule(s.points)) << s.name;
}

TEST(TriangleRow, EveryLevelGivesThePortableTriangles) {
  for (const StarSet& s : star_sets()) {
    for (std::uint32_t skip : {0u, 1u, 2u, 3u, 5u}) {
      const std::vector<Kept> expected = run_rows(&triangle_row_portable, s.points, skip);
      for (const auto& version : triangle_row_levels().supported()) {
        EXPECT_EQ(run_rows(version.fn, s.points, skip), expected)
            << quorb_base::simd_level_name(version.level) << " " << s.name << " skip " << skip;
      }
    }
  }
}

// A catalog entry with the cell it was placed in.
struct CatalogKept {
  std::uint32_t longest_bits;
  std::uint32_t vertices;
  CatalogCell cell;
  bool operator==(const CatalogKept&) const = default;
};

std::ostream& operator<<(std::ostream& os, const CatalogKept& t) {
  return os << "(" << (t.vertices & 0xFF) << " " << (t.vertices >> 8 & 0xFF) << " "
            << (t.vertices >> 16) << " longest " << std::bit_cast<float>(t.longest_bits) << " cell "
            << t.cell << ")";
}

// Bins that keep every side.
const std::vector<std::uint64_t> kEveryBin(kCatalogCells, ~std::uint64_t{0});

// Every row (i, j) of `points` through the catalog kernel `row`, as run_rows does.
std::vector<CatalogKept> run_catalog_rows(CatalogRowFn row, const std::vector<Point>& points,
                                          std::uint32_t skip,
                                          const CatalogSideBins& bins = {kEveryBin.data(), 0}) {
  const std::size_t n = points.size();
  const std::vector<double> d = sides(points);
  const std::size_t room = n + kTriangleRowSlack, stride = room + 8;
  const CatalogTriangle guard{std::bit_cast<float>(kGuard), kGuard};
  std::vector<CatalogTriangle> out(stride);
  std::vector<CatalogCell> cells(stride);
  std::vector<CatalogKept> all;
  const auto size = static_cast<std::uint32_t>(n);
  for (std::uint32_t i = 0; i < size; ++i) {
    for (std::uint32_t j = i + 1; j < size; ++j) {
      const std::uint32_t k0 = std::min(size, j + 1 + skip);
      std::fill(out.begin(), out.end(), guard);
      std::fill(cells.begin(), cells.end(), static_cast<CatalogCell>(kGuard));
      const std::size_t kept =
          row(d.data() + std::size_t{j} * n, d.data() + std::size_t{i} * n,
              d[std::size_t{i} * n + j], i, j, k0, size, bins, out.data(), cells.data());
      EXPECT_LE(kept, size - k0);
      for (std::size_t t = 0; t < kept; ++t)
        all.push_back({std::bit_cast<std::uint32_t>(out[t].longest), out[t].vertices, cells[t]});
      bool untouched = true;
      for (std::size_t g = size - k0 + kTriangleRowSlack; g < stride; ++g) {
        untouched = untouched && std::bit_cast<std::uint32_t>(out[g].longest) == kGuard &&
                    out[g].vertices == kGuard && cells[g] == static_cast<CatalogCell>(kGuard);
      }
      EXPECT_TRUE(untouched) << "row " << i << " " << j << " from " << k0;
    }
  }
  return all;
}

// The catalog entries by their rule: the kept triangles less those with a ratio that is not a
// number, the longest side rounded to float, the vertices one byte each, the cell of the ratios.
std::vector<CatalogKept> catalog_by_rule(const std::vector<Point>& points) {
  std::vector<CatalogKept> all;
  for (const Kept& t : by_rule(points)) {
    const double mid = std::bit_cast<double>(t.mid), min = std::bit_cast<double>(t.min);
    if (std::isnan(mid) || std::isnan(min)) continue;
    const auto longest = static_cast<float>(std::bit_cast<double>(t.longest));
    all.push_back(
        {std::bit_cast<std::uint32_t>(longest),
         t.vertices[0] | t.vertices[1] << 8 | t.vertices[2] << 16,
         static_cast<CatalogCell>(catalog_row(min) * kCatalogColumns + catalog_column(mid))});
  }
  return all;
}

TEST(CatalogRow, PortableFollowsTheRule) {
  for (const StarSet& s : star_sets())
    EXPECT_EQ(run_catalog_rows(&catalog_row_portable, s.points, 0), catalog_by_rule(s.points))
        << s.name;
}

TEST(CatalogRow, EveryLevelGivesThePortableEntries) {
  std::vector<StarSet> sets = star_sets();
  {
    // Ratios on cell edges: sides in whole steps of the rows and columns.
    StarSet s{"cell edges", {}};
    for (int m = 0; m < 40; ++m) s.points.emplace_back(m * 0.25, (m * m) % 13 * 0.5);
    sets.push_back(std::move(s));
  }
  for (const StarSet& s : sets) {
    for (std::uint32_t skip : {0u, 1u, 2u, 3u, 5u}) {
      const std::vector<CatalogKept> expected =
          run_catalog_rows(&catalog_row_portable, s.points, skip);
      for (const auto& version : catalog_row_levels().supported()) {
        EXPECT_EQ(run_catalog_rows(version.fn, s.points, skip), expected)
            << quorb_base::simd_level_name(version.level) << " " << s.name << " skip " << skip;
      }
    }
  }
  EXPECT_EQ(catalog_row_kernel(), catalog_row_levels().best());
}

// Each cell keeps only the sides of the bins its mask sets, and every level keeps the same
// entries; bins are clamped to 0 .. 63 from the base on.
TEST(CatalogRow, SideBinsSelectTheKeptEntries) {
  EXPECT_EQ(catalog_side_bin(1.0f, 0x3F8), 0u);
  EXPECT_EQ(catalog_side_bin(1.124f, 0x3F8), 0u);
  EXPECT_EQ(catalog_side_bin(1.125f, 0x3F8), 1u);
  EXPECT_EQ(catalog_side_bin(2.0f, 0x3F8), 8u);
  EXPECT_EQ(catalog_side_bin(0.5f, 0x3F8), 0u);
  EXPECT_EQ(catalog_side_bin(1e30f, 0x3F8), 63u);
  EXPECT_EQ(catalog_side_bin(INFINITY, 0x3F8), 63u);
  EXPECT_EQ(catalog_side_bin(0.0f, -5), 5u);
  std::mt19937_64 rng(5);
  for (const StarSet& s : star_sets()) {
    const std::vector<CatalogKept> all = catalog_by_rule(s.points);
    // A base that spreads the sets' sides over the bins, and masks of random bins.
    std::int32_t base = 0x3F8 - 32;
    if (!all.empty()) base = static_cast<std::int32_t>(all[all.size() / 2].longest_bits >> 20) - 32;
    std::vector<std::uint64_t> masks(kCatalogCells);
    for (std::uint64_t& m : masks) m = rng() & rng();
    const CatalogSideBins bins{masks.data(), base};
    std::vector<CatalogKept> want;
    for (const CatalogKept& e : all) {
      if (masks[e.cell] >> catalog_side_bin(std::bit_cast<float>(e.longest_bits), base) & 1)
        want.push_back(e);
    }
    // The masks leave out some entries of every larger set.
    if (all.size() >= 100) {
      EXPECT_LT(want.size(), all.size()) << s.name;
    }
    EXPECT_EQ(run_catalog_rows(&catalog_row_portable, s.points, 0, bins), want) << s.name;
    for (const auto& version : catalog_row_levels().supported()) {
      for (std::uint32_t skip : {0u, 3u}) {
        EXPECT_EQ(run_catalog_rows(version.fn, s.points, skip, bins),
                  run_catalog_rows(&catalog_row_portable, s.points, skip, bins))
            << quorb_base::simd_level_name(version.level) << " " << s.name << " skip " << skip;
      }
    }
  }
}

// Cell coordinates never decrease with the ratio, and ratios beyond the ends go to the first or
// the last row or column; the least kept ratios start the first row and column.
TEST(CatalogRow, CellCoordinates) {
  EXPECT_EQ(catalog_row(0.12), 0u);
  EXPECT_EQ(catalog_row(-5.0), 0u);
  EXPECT_EQ(catalog_row(std::numeric_limits<double>::quiet_NaN()), 0u);
  EXPECT_EQ(catalog_row(1.0), kCatalogRows - 1);
  EXPECT_EQ(catalog_row(7.0), kCatalogRows - 1);
  EXPECT_EQ(catalog_column(0.3), 0u);
  EXPECT_EQ(catalog_column(1.0), kCatalogColumns - 1);
  EXPECT_EQ(catalog_column(std::numeric_limits<double>::infinity()), kCatalogColumns - 1);
  EXPECT_EQ(catalog_cell(1.0, 1.0), kCatalogCells - 1);
  std::size_t row = 0, column = 0;
  for (double r = 0.0; r <= 1.2; r = std::nextafter(r + 1e-4, 2.0)) {
    EXPECT_GE(catalog_row(r), row) << r;
    EXPECT_GE(catalog_column(r), column) << r;
    row = catalog_row(r);
    column = catalog_column(r);
  }
}

TEST(TriangleRow, ChosenKernelIsOneOfTheLevels) {
  EXPECT_EQ(triangle_row_kernel(), triangle_row_levels().best());
}

// The public triangle list, through the chosen kernel or, for points that are not finite, the
// total-order sort, with the rule's vertices and values.
TEST(TriangleRow, TrianglesFollowTheRule) {
  std::vector<StarSet> sets = star_sets();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  sets.push_back(
      {"not finite", {{0, 0}, {4, 0}, {0, 3}, {nan, 1}, {inf, 2}, {-inf, -inf}, {1, 1}}});
  for (const StarSet& s : sets) {
    const std::vector<Triangle> got = triangles(s.points);
    const std::vector<Kept> want = by_rule(s.points);
    ASSERT_EQ(got.size(), want.size()) << s.name;
    for (std::size_t t = 0; t < got.size(); ++t) {
      for (std::size_t a = 0; a < 3; ++a) {
        const Point& p = s.points[want[t].vertices[a]];
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[t].vertices[a].first),
                  std::bit_cast<std::uint64_t>(p.first))
            << s.name << " " << t;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[t].vertices[a].second),
                  std::bit_cast<std::uint64_t>(p.second))
            << s.name << " " << t;
      }
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[t].mid_ratio), want[t].mid) << s.name;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[t].min_ratio), want[t].min) << s.name;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[t].longest_side), want[t].longest) << s.name;
    }
  }
}

}  // namespace
}  // namespace quorb::solve
