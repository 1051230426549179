// The 3 x 3 grid and triangle tilt analyses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "quorb_stars/tilt.hpp"

namespace quorb_stars::tilt {
namespace {

// A star with no orientation and eccentricity 0, as when no PSF was fitted.
StarSample at(double x, double y, double hfr) {
  return {std::nullopt, x, y, hfr, 0.0};
}

TEST(Grid, EmptyResult) {
  const GridAnalysis g = analyze_grid({}, 300, 300);
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(g.cells[i].row, i / 3);
    EXPECT_EQ(g.cells[i].col, i % 3);
    EXPECT_EQ(g.cells[i].star_count, 0u);
    EXPECT_FALSE(g.cells[i].median_hfr);
    EXPECT_FALSE(g.cells[i].mean_theta);
    EXPECT_EQ(g.cells[i].theta_coherence, 0.0);
  }
  EXPECT_FALSE(g.summary.mean_hfr);
  EXPECT_FALSE(g.summary.tilt_percent);
  EXPECT_FALSE(g.summary.curvature_percent);
  EXPECT_FALSE(g.summary.best_corner);
}

TEST(Grid, CellMembership) {
  const std::vector<StarSample> s = {at(100.0, 10, 1), at(99.999, 10, 1), at(300.0, 10, 1),
                                     at(-0.5, 10, 1), at(std::nan(""), 10, 1)};
  const GridAnalysis g = analyze_grid(s, 300, 300);
  EXPECT_EQ(g.cells[0].star_count, 1u);
  EXPECT_EQ(g.cells[1].star_count, 1u);
  EXPECT_EQ(g.cells[2].star_count, 0u);
}

TEST(Grid, Orientation) {
  struct Case {
    double t1, t2;
    std::optional<double> mean;
    double coherence;
  } cases[] = {
      {0.3, 0.5, 0.4, std::cos(0.2)},
      {0.0, std::numbers::pi / 2, std::nullopt, 0.0},
      {0.1, std::numbers::pi - 0.1, std::numbers::pi, std::cos(0.2)},
      {0.0, 0.0, 0.0, 1.0},  // an angle of exactly 0 stays 0
  };
  for (const Case& c : cases) {
    const std::vector<StarSample> s = {{c.t1, 10, 10, 2.0, 0.5}, {c.t2, 11, 11, 3.0, 0.5}};
    const CellStats cell = analyze_grid(s, 300, 300).cells[0];
    EXPECT_EQ(cell.median_eccentricity, 0.5);
    ASSERT_EQ(cell.mean_theta.has_value(), c.mean.has_value()) << c.t1;
    if (c.mean) {
      EXPECT_NEAR(*cell.mean_theta, *c.mean, 1e-12);
    }
    EXPECT_NEAR(cell.theta_coherence, c.coherence, 1e-12);
  }
  // Without a PSF: counted, no direction.
  const std::vector<StarSample> plain = {at(10, 10, 2.0), at(11, 11, 3.0)};
  const CellStats cell = analyze_grid(plain, 300, 300).cells[0];
  EXPECT_EQ(cell.star_count, 2u);
  EXPECT_EQ(cell.median_hfr, 2.5);
  EXPECT_EQ(cell.median_eccentricity, 0.0);
  EXPECT_FALSE(cell.mean_theta);
  EXPECT_EQ(cell.theta_coherence, 0.0);
}

// One star per cell with the given HFR (nullopt leaves the cell empty).
GridAnalysis grid_of(const std::array<std::optional<double>, 9>& hfr) {
  std::vector<StarSample> s;
  // Each star sits at the middle of its 100 px cell.
  for (std::size_t i = 0; i < 9; ++i)
    if (hfr[i]) s.push_back(at(50.0 + 100.0 * (i % 3), 50.0 + 100.0 * (i / 3), *hfr[i]));
  return analyze_grid(s, 300, 300);
}

TEST(Grid, CornerVerdicts) {
  // The corners are 2, 3, 2 and 2.5, and the median of all nine values is 2.5.
  const auto g = grid_of({2.0, 2.5, 3.0, 2.5, 2.0, 3.0, 2.0, 3.0, 2.5});
  EXPECT_EQ(g.summary.mean_hfr, 2.5);
  EXPECT_EQ(g.summary.best_corner, 0u);   // top-left, tied with bottom-left
  EXPECT_EQ(g.summary.worst_corner, 1u);  // top-right
  EXPECT_DOUBLE_EQ(*g.summary.tilt_percent, 40.0);
  EXPECT_EQ(g.summary.center_hfr, 2.0);
  EXPECT_DOUBLE_EQ(*g.summary.curvature_percent, 18.75);

  // With no star in the bottom-right cell the corners are incomplete, so no corner verdict or
  // curvature is made.
  const auto three = grid_of({2.0, 2.5, 3.0, 2.5, 2.0, 3.0, 2.0, 3.0, std::nullopt});
  EXPECT_FALSE(three.summary.tilt_percent);
  EXPECT_FALSE(three.summary.curvature_percent);
  EXPECT_FALSE(three.summary.best_corner);
  EXPECT_FALSE(three.summary.corners[3]);

  // Without the centre cell, tilt only needs the corners and mean_hfr; curvature needs the centre,
  // so it is absent.
  const auto no_centre = grid_of({2.0, 2.5, 3.0, 2.5, std::nullopt, 3.0, 2.0, 3.0, 2.5});
  EXPECT_TRUE(no_centre.summary.tilt_percent);
  EXPECT_FALSE(no_centre.summary.curvature_percent);

  // Medians of 0: neither the mean nor the centre can be divided by, so there is no verdict.
  const auto zero = grid_of({0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
  EXPECT_EQ(zero.summary.mean_hfr, 0.0);
  EXPECT_FALSE(zero.summary.tilt_percent);
  EXPECT_FALSE(zero.summary.best_corner);
  EXPECT_FALSE(zero.summary.worst_corner);
  EXPECT_FALSE(zero.summary.curvature_percent);
}

TEST(Triangle, GeometryAndSectorEdges) {
  struct Case {
    double angle, x, y;
    // (240, 350) lies at about 299.98 degrees, just before the 300-degree edge, so it is in sector
    // 3. Exactly 60 degrees past the axis starts the next sector, as the 30- and 330-degree cases
    // show. 176.7766 is just inside the inner radius.
    int sector;  // 0: centre, -1: ignored
  } cases[] = {
      {0, 500, 200, 1},   {0, 800, 500, 2},     {0, 500, 800, 3},
      {0, 350, 240, 1},   {0, 240, 350, 3},     {30, 800, 500, 2},
      {330, 200, 500, 1}, {0, 500, 500, 0},     {0, 500, 500 - 176.7766, 0},
      {0, 500, 0, 1},     {0, 500, -0.001, -1}, {0, 1000, 500, -1},
  };
  for (const Case& c : cases) {
    const std::vector<StarSample> s = {at(c.x, c.y, 2.0)};
    const auto t = analyze_triangle(s, 1000, 1000, c.angle);
    ASSERT_TRUE(t);
    EXPECT_NEAR(t->inner_radius_pixels, 176.7767, 1e-4);
    EXPECT_EQ(t->outer_radius_pixels, 500.0);
    EXPECT_EQ(t->center.star_count, c.sector == 0 ? 1u : 0u) << c.x << "," << c.y;
    for (std::size_t k = 0; k < 3; ++k)
      EXPECT_EQ(t->sectors[k].star_count, c.sector == int(k + 1) ? 1u : 0u)
          << c.angle << ": " << c.x << "," << c.y;
  }
  // Exactly the inner radius is an annulus star.
  const double inner = 0.25 * std::hypot(500.0, 500.0);
  const auto t = analyze_triangle(std::vector{at(500, 500 - inner, 2.0)}, 1000, 1000, 0.0);
  EXPECT_EQ(t->center.star_count, 0u);
  EXPECT_EQ(t->sectors[0].star_count, 1u);
}

TEST(Triangle, AngleNormalisation) {
  struct Case {
    double in, out;
    std::array<double, 3> axes;
  } cases[] = {
      {-30, 330, {330, 90, 210}}, {720.5, 0.5, {0.5, 120.5, 240.5}}, {-0.0, 0.0, {0, 120, 240}}};
  for (const Case& c : cases) {
    const auto t = analyze_triangle({}, 100, 100, c.in);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->angle_degrees, c.out);
    EXPECT_FALSE(std::signbit(t->angle_degrees));
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(t->sectors[k].axis_angle_degrees, c.axes[k]);
      EXPECT_EQ(t->sectors[k].sector, k + 1);
    }
  }
  // NaN and both infinities are rejected before any star is read.
  for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
    const auto t = analyze_triangle({}, 100, 100, bad);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "triangle angle must be finite");
  }
}

// Axis k points 120·k degrees from straight up towards +x; y is subtracted because up means
// smaller y.
std::vector<StarSample> sectors_with(const std::array<std::vector<double>, 3>& hfr) {
  // Points at radius 300 on the three axes of a 1000 x 1000 image with angle 0.
  const double px[3] = {500, 500 + 300 * std::sin(2 * std::numbers::pi / 3),
                        500 + 300 * std::sin(4 * std::numbers::pi / 3)};
  const double py[3] = {200, 500 - 300 * std::cos(2 * std::numbers::pi / 3),
                        500 - 300 * std::cos(4 * std::numbers::pi / 3)};
  std::vector<StarSample> s;
  for (std::size_t k = 0; k < 3; ++k)
    for (double h : hfr[k]) s.push_back(at(px[k], py[k], h));
  return s;
}

TEST(Triangle, Verdicts) {
  // The nine ring values (six 2s and three 3s) have median 2, so (3 - 2) / 2 gives 50 percent.
  auto t = analyze_triangle(sectors_with({{{2, 2, 2}, {2, 2, 2}, {3, 3, 3}}}), 1000, 1000, 0);
  ASSERT_TRUE(t->ready);
  EXPECT_EQ(t->overall_median_hfr, 2.0);
  EXPECT_EQ(t->best_sector, 1);
  EXPECT_EQ(t->worst_sector, 3);
  EXPECT_DOUBLE_EQ(*t->tilt_percent, 50.0);

  // Five 2s and four 3s still give a median of 2 as the fifth value.
  t = analyze_triangle(sectors_with({{{2, 2, 2}, {2, 3, 2}, {3, 3, 3}}}), 1000, 1000, 0);
  EXPECT_EQ(t->overall_median_hfr, 2.0);

  t = analyze_triangle(sectors_with({{{2, 2, 2}, {2, 2, 2}, {2, 2, 2}}}), 1000, 1000, 0);
  EXPECT_EQ(t->best_sector, 1);
  EXPECT_EQ(t->worst_sector, 1);
  EXPECT_EQ(t->tilt_percent, 0.0);

  // Two stars in sector 3 are below the minimum of 3, so there is no verdict. Per-sector and
  // overall medians are still filled.
  t = analyze_triangle(sectors_with({{{2, 2, 2}, {2, 2, 2}, {3, 3}}}), 1000, 1000, 0);
  EXPECT_FALSE(t->ready);
  EXPECT_FALSE(t->tilt_percent);
  EXPECT_FALSE(t->best_sector);
  EXPECT_EQ(t->sectors[2].median_hfr, 3.0);
  EXPECT_TRUE(t->overall_median_hfr);

  // Ignored stars: no or bad HFR, or outside the image.
  t = analyze_triangle(std::vector{at(500, 500, 0.0), at(500, 500, -1.0), at(500, 500, INFINITY),
                                   at(1000, 500, 2.0)},
                       1000, 1000, 0);
  EXPECT_EQ(t->center.star_count, 0u);
}

TEST(Triangle, WideImagesHaveNoAnnulus) {
  const std::vector<StarSample> s = {at(2000, 500, 2.0), at(2000, 100, 2.0), at(100, 500, 2.0)};
  // The inner radius 0.25 · hypot(2000, 500), about 515, exceeds the outer 500. The two stars
  // within it count as centre, and the far one is dropped.
  const auto t = analyze_triangle(s, 4000, 1000, 0);
  EXPECT_EQ(t->outer_radius_pixels, 500.0);
  EXPECT_EQ(t->center.star_count, 2u);
  for (const auto& sec : t->sectors) EXPECT_EQ(sec.star_count, 0u);
  EXPECT_FALSE(t->ready);
}

}  // namespace
}  // namespace quorb_stars::tilt
