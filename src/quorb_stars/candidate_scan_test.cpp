// The candidate scan: thresholding, the crowded-mask erosion and the scan-line box rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorb_stars/hocus_focus_star_detection.hpp"

namespace quorb_stars::hocus_focus_star_detection {
namespace {

// A map drawn from rows of text: '#' is above the threshold (median 0 + 4 * 1), '.' below.
struct Drawn {
  std::vector<double> map;
  std::size_t width = 0, height = 0;
};

Drawn blank(std::size_t w, std::size_t h) {
  return {std::vector<double>(w * h, 0.0), w, h};
}

// The drawing sits in the top-left corner of a 100 x 100 map, so that its few pixels stay
// below the one-percent erosion trigger.
Drawn draw(const std::vector<std::string>& rows) {
  Drawn d = blank(100, 100);
  for (std::size_t y = 0; y < rows.size(); ++y)
    for (std::size_t x = 0; x < rows[y].size(); ++x)
      if (rows[y][x] == '#') d.map[y * d.width + x] = 10.0;
  return d;
}

void fill(Drawn& d, std::size_t x0, std::size_t y0, std::size_t w, std::size_t h,
          double value = 10.0) {
  for (std::size_t y = y0; y < y0 + h; ++y)
    for (std::size_t x = x0; x < x0 + w; ++x) d.map[y * d.width + x] = value;
}

DetectionParams small_boxes() {
  DetectionParams p;
  p.min_box_size = 1;
  return p;
}

struct Box {
  std::size_t x, y, w, h;
  bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Box& b) {
  return o << "(" << b.x << "," << b.y << " " << b.w << "x" << b.h << ")";
}

std::vector<Box> boxes(const Drawn& d, const DetectionParams& p) {
  std::vector<Box> out;
  for (const auto& c : find_candidates(d.map, d.width, d.height, p, 1.0))
    out.push_back({c.box_x, c.box_y, c.box_width, c.box_height});
  return out;
}

TEST(CandidateScan, SquareBoxGrowsOnTheEndingRowUnlessAtTheLastColumn) {
  Drawn d = blank(100, 100);
  fill(d, 10, 10, 5, 5);
  fill(d, 95, 20, 5, 5);
  fill(d, 40, 40, 5, 5, 4.0);  // exactly at the threshold: not above it, no candidate
  DetectionParams p;
  const auto c = find_candidates(d.map, d.width, d.height, p, 1.0);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ((Box{c[0].box_x, c[0].box_y, c[0].box_width, c[0].box_height}), (Box{10, 10, 6, 5}));
  EXPECT_EQ(c[0].coordinates.size(), 25u);
  EXPECT_DOUBLE_EQ(c[0].centroid_x, 12.0);
  EXPECT_DOUBLE_EQ(c[0].centroid_y, 12.0);
  EXPECT_EQ((Box{c[1].box_x, c[1].box_y, c[1].box_width, c[1].box_height}), (Box{95, 20, 5, 5}));
}

TEST(CandidateScan, ErodesOnlyAboveOnePercent) {
  // 100 x 100 pixels: 100 mask pixels are left alone, 101 trigger the erosion.
  Drawn d = blank(100, 100);
  fill(d, 40, 40, 10, 10);
  EXPECT_THAT(boxes(d, DetectionParams{}), testing::ElementsAre(Box{40, 40, 11, 10}));
  d.map[5 * 100 + 90] = 10.0;
  // The 3 x 3 ellipse (a cross) peels one pixel off each side; the lone pixel vanishes.
  EXPECT_THAT(boxes(d, DetectionParams{}), testing::ElementsAre(Box{41, 41, 9, 8}));
}

TEST(CandidateScan, BoxLimitsDropBlobsAndClearTheirBoxes) {
  Drawn d = blank(200, 400);
  fill(d, 10, 5, 149, 5);  // box 150 wide: kept
  EXPECT_THAT(boxes(d, DetectionParams{}), testing::ElementsAre(Box{10, 5, 150, 5}));
  fill(d, 10, 5, 150, 5);  // box 151 wide: dropped, and nothing of it seeds again
  EXPECT_TRUE(boxes(d, DetectionParams{}).empty());
  Drawn narrow = blank(100, 100);
  fill(narrow, 10, 10, 3, 6);  // box 4 x 6 against a minimum of 5
  EXPECT_TRUE(boxes(narrow, DetectionParams{}).empty());
  DetectionParams four;
  four.min_box_size = 4;
  EXPECT_THAT(boxes(narrow, four), testing::ElementsAre(Box{10, 10, 4, 6}));
}

TEST(CandidateScan, LeftLegOfAnLEndsTheBlobAndSeedsAgainBelowItsBox) {
  const Drawn d = draw({
      "..........",
      "....###...",
      "....###...",
      "..##......",
      "..##......",
      "..........",
  });
  const auto c = find_candidates(d.map, d.width, d.height, small_boxes(), 1.0);
  // Row 3 has a 0 at the seed column 4 and nothing from column 4 on up to the span end 7,
  // so the first blob ends above it; its box (columns 4..7, rows 1..2) leaves the leg alone.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ((Box{c[0].box_x, c[0].box_y, c[0].box_width, c[0].box_height}), (Box{4, 1, 4, 2}));
  EXPECT_EQ((Box{c[1].box_x, c[1].box_y, c[1].box_width, c[1].box_height}), (Box{2, 3, 3, 2}));
}

TEST(CandidateScan, RunOnePastTheSpanEndJoinsTwoPastDoesNot) {
  // Seed column 2, span 2..4 (end 5). Row 2 starts at column 6 = e + 1: collected.
  const Drawn joined = draw({
      "..........",
      "..###.....",
      "......##..",
      "..........",
  });
  auto c = find_candidates(joined.map, joined.width, joined.height, small_boxes(), 1.0);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].coordinates.size(), 5u);
  EXPECT_EQ(c[0].box_height, 2u);
  // Starting at column 7 = e + 2: the blob ends above; the run is a blob of its own.
  const Drawn apart = draw({
      "..........",
      "..###.....",
      ".......##.",
      "..........",
  });
  c = find_candidates(apart.map, apart.width, apart.height, small_boxes(), 1.0);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].coordinates.size(), 3u);
  EXPECT_EQ(c[0].box_height, 1u);
  EXPECT_EQ(c[1].box_x, 7u);
}

TEST(CandidateScan, RowMajorSeedOrderAndNoSeedsOnTheLastRowOrColumn) {
  Drawn d = draw({
      ".......",
      ".#.....",
      ".....#.",
      "#......",
  });
  d.map[0 * 100 + 99] = 10.0;   // last column
  d.map[99 * 100 + 40] = 10.0;  // last row
  const auto b = boxes(d, small_boxes());
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].y, 1u);
  EXPECT_EQ(b[0].x, 1u);
  EXPECT_EQ(b[1].y, 2u);
  EXPECT_EQ(b[2].y, 3u);
  EXPECT_EQ(b[2].x, 0u);
}

}  // namespace
}  // namespace quorb_stars::hocus_focus_star_detection
