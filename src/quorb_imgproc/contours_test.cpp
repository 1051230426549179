/*
 * Tests find_external_contours on small shapes whose simplified borders follow from the
 * definition: shapes touching the image edge, lines, a hole and separate objects. It also checks
 * contour_area on those results and on hand-written polygons.
 */
#include "quorb_imgproc/contours.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace quorb_imgproc::contours {
namespace {

using P = Point;
using ::testing::ElementsAre;

std::vector<std::uint8_t> with(std::size_t w, std::size_t h, std::initializer_list<P> on) {
  std::vector<std::uint8_t> img(w * h, 0);
  // Sets the byte at row p.y, column p.x to 1 for each listed point.
  for (const P& p : on) img[static_cast<std::size_t>(p.y) * w + static_cast<std::size_t>(p.x)] = 1;
  return img;
}

TEST(Contours, ShapesFromTheDefinition) {
  struct Case {
    std::size_t w, h;
    std::vector<std::uint8_t> img;
    std::vector<Contour> want;
    std::vector<double> areas;
  };
  std::vector<std::uint8_t> block(25, 0);
  for (int y = 1; y <= 3; ++y) {
    for (int x = 1; x <= 3; ++x) block[static_cast<std::size_t>(y * 5 + x)] = 200;
  }
  std::vector<std::uint8_t> ring(7 * 6, 0);
  for (std::size_t y = 0; y < 6; ++y) {
    for (std::size_t x = 0; x < 7; ++x) {
      if (y == 0 || y == 5 || x == 0 || x == 6) ring[y * 7 + x] = 255;
    }
  }
  for (std::size_t y = 2; y < 4; ++y) {
    for (std::size_t x = 2; x < 5; ++x) ring[y * 7 + x] = 255;
  }
  // Each case gives an image, its expected contours in raster order of their start pixels, and
  // each contour's area. A filled 3x3 block keeps only its corners, with area 2 * 2 = 4, and lines
  // shrink to their two ends with area 0. The ring's inner block lies inside its hole, so only the
  // outer 6x5 border is external, with area 30.
  const std::vector<Case> cases = {
      {3, 3, with(3, 3, {{1, 1}}), {{{1, 1}}}, {0.0}},
      {5, 5, block, {{{1, 1}, {1, 3}, {3, 3}, {3, 1}}}, {4.0}},
      {3, 2, std::vector<std::uint8_t>(6, 9), {{{0, 0}, {0, 1}, {2, 1}, {2, 0}}}, {2.0}},
      {5, 3, with(5, 3, {{1, 1}, {2, 1}, {3, 1}}), {{{1, 1}, {3, 1}}}, {0.0}},
      {3, 3, with(3, 3, {{1, 0}, {1, 1}, {1, 2}}), {{{1, 0}, {1, 2}}}, {0.0}},
      {3, 3, with(3, 3, {{0, 0}, {1, 1}, {2, 2}}), {{{0, 0}, {2, 2}}}, {0.0}},
      {3,
       3,
       with(3, 3, {{0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}}),
       {{{0, 0}, {0, 2}, {2, 2}, {1, 2}, {0, 1}}},
       {0.5}},
      {5, 1, with(5, 1, {{0, 0}, {4, 0}}), {{{0, 0}}, {{4, 0}}}, {0.0, 0.0}},
      {7, 6, ring, {{{0, 0}, {0, 5}, {6, 5}, {6, 0}}}, {30.0}},
      {4, 4, with(4, 4, {{0, 0}, {1, 1}, {3, 3}}), {{{0, 0}, {1, 1}}, {{3, 3}}}, {0.0, 0.0}},
      {0, 4, {}, {}, {}},
      {4, 3, std::vector<std::uint8_t>(12, 0), {}, {}},
  };
  for (const Case& c : cases) {
    const auto got = find_external_contours(c.img, c.w, c.h);
    EXPECT_EQ(got, c.want) << c.w << "x" << c.h;
    for (std::size_t i = 0; i < got.size() && i < c.areas.size(); ++i) {
      // Areas are compared exactly; the L shape returns from (1,2) to (0,1) diagonally, which cuts
      // its corner and leaves an area of 0.5.
      EXPECT_EQ(contour_area(got[i]), c.areas[i]);
    }
  }
}

TEST(Contours, CornerTouchingObjectsAreOneContour) {
  // The pixels touch only at corners, but 8-connectivity makes them one object, traced from (0,0).
  const auto got = find_external_contours(with(4, 4, {{0, 0}, {1, 1}, {2, 1}, {3, 0}}), 4, 4);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].front(), (P{0, 0}));
}

TEST(ContourArea, DirectionAndDegenerateLists) {
  const std::vector<P> ccw{{0, 0}, {0, 3}, {4, 3}, {4, 0}};
  const std::vector<P> cw{{0, 0}, {4, 0}, {4, 3}, {0, 3}};
  // The absolute value makes the area the same for either orientation.
  EXPECT_EQ(contour_area(ccw), 12.0);
  EXPECT_EQ(contour_area(cw), 12.0);
  // Two points and an empty list both give 0.
  EXPECT_EQ(contour_area(std::vector<P>{{0, 0}, {5, 5}}), 0.0);
  EXPECT_EQ(contour_area({}), 0.0);
}

}  // namespace
}  // namespace quorb_imgproc::contours
