/*
 * Tests the crop step. The stack-scan largest rectangle is checked against an exhaustive search on
 * random masks, and its tie rule against hand-made masks. Other tests cover the identity of
 * CoverageBounds::merge, and crop_report's regions, covered counts, failure order and off-centre
 * flags on small grids. plane builds NaN-padded one-channel inputs, channel wraps them in views,
 * and brute_force enumerates every rectangle.
 */
#include "quorb_color/crop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_color::crop {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A w x h one-channel plane covered (1.0) inside [x0, x0 + cw) x [y0, y0 + ch), NaN elsewhere.
std::vector<float> plane(std::size_t w, std::size_t h, std::size_t x0, std::size_t y0,
                         std::size_t cw, std::size_t ch) {
  // Every pixel starts as NaN, so only the given box is covered.
  std::vector<float> p(w * h, kNaN);
  for (std::size_t y = y0; y < y0 + ch; ++y)
    for (std::size_t x = x0; x < x0 + cw; ++x) p[y * w + x] = 1.0f;
  return p;
}

// One named channel over `samples` (interleaved unless `order` says otherwise).
ChannelSamples channel(std::string_view name, const std::vector<float>& samples, std::size_t w,
                       std::size_t h, std::size_t c,
                       quorb_base::ChannelOrder order = quorb_base::ChannelOrder::kInterleaved) {
  // value() is called on the view result, so a bad layout fails the test here.
  return {name, quorb_base::ImageView<const float>::create(samples, w, h, c, order).value()};
}

struct Brute {
  std::size_t area = 0;
  std::size_t count = 0;  // rectangles reaching that area
};

// This tries every pair of corners and scans each candidate, which is affordable for masks of up
// to 12x12. It also counts how many rectangles reach the maximum area, so the position is only
// compared when one rectangle has it.
Brute brute_force(const std::vector<std::uint8_t>& m, std::size_t w, std::size_t h) {
  Brute b;
  for (std::size_t y0 = 0; y0 < h; ++y0)
    for (std::size_t x0 = 0; x0 < w; ++x0)
      for (std::size_t y1 = y0; y1 < h; ++y1)
        for (std::size_t x1 = x0; x1 < w; ++x1) {
          bool inside = true;
          for (std::size_t y = y0; y <= y1 && inside; ++y)
            for (std::size_t x = x0; x <= x1 && inside; ++x) inside = m[y * w + x] != 0;
          if (!inside) continue;
          const std::size_t a = (x1 - x0 + 1) * (y1 - y0 + 1);
          if (a > b.area)
            b = {a, 1};
          else if (a == b.area)
            ++b.count;
        }
  return b;
}

TEST(LargestInsideRectangle, MatchesBruteForceOnRandomMasks) {
  // The fixed seed makes every trial reproducible.
  std::mt19937 rng(1234);
  std::size_t unique_cases = 0;
  for (int trial = 0; trial < 1500; ++trial) {
    const std::size_t w = 1 + rng() % 12;
    const std::size_t h = 1 + rng() % 12;
    // The fill density lies between 0.3 and 0.9435, which mixes sparse masks with nearly full
    // ones.
    const double density = 0.3 + 0.65 * (rng() % 100) / 100.0;
    std::bernoulli_distribution on(density);
    std::vector<std::uint8_t> m(w * h);
    for (auto& v : m) v = on(rng) ? 1 : 0;
    const Rect r = largest_inside_rectangle(m, w, h);
    const Brute b = brute_force(m, w, h);
    ASSERT_EQ(r.width * r.height, b.area) << "trial " << trial;
    for (std::size_t y = r.y; y < r.y + r.height; ++y)
      for (std::size_t x = r.x; x < r.x + r.width; ++x) ASSERT_EQ(m[y * w + x], 1);
    if (b.count == 1) {
      ++unique_cases;
      // The unique maximum: recompute it and compare the position.
      Rect expected;
      // With a unique maximum, exactly one rectangle of that area lies inside the mask, so keeping
      // the last match is enough.
      for (std::size_t y0 = 0; y0 < h; ++y0)
        for (std::size_t x0 = 0; x0 < w; ++x0)
          for (std::size_t y1 = y0; y1 < h; ++y1)
            for (std::size_t x1 = x0; x1 < w; ++x1) {
              if ((x1 - x0 + 1) * (y1 - y0 + 1) != b.area) continue;
              bool inside = true;
              for (std::size_t y = y0; y <= y1 && inside; ++y)
                for (std::size_t x = x0; x <= x1 && inside; ++x) inside = m[y * w + x] != 0;
              if (inside) expected = {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
            }
      ASSERT_EQ(r, expected) << "trial " << trial;
    }
  }
  // This makes sure the position check ran in enough trials to mean something.
  EXPECT_GT(unique_cases, 100u);
}

TEST(LargestInsideRectangle, TiesKeepTheFirstFound) {
  // Two 2 x 2 squares: the upper one ends on an earlier row and wins.
  const std::vector<std::uint8_t> m = {1, 1, 0, 0,  //
                                       1, 1, 0, 0,  //
                                       0, 0, 1, 1,  //
                                       0, 0, 1, 1};
  EXPECT_EQ(largest_inside_rectangle(m, 4, 4), (Rect{0, 0, 2, 2}));
  // Same bottom row: the entry popped first (the left one, popped at x = 1) wins.
  const std::vector<std::uint8_t> row = {1, 0, 1};
  EXPECT_EQ(largest_inside_rectangle(row, 3, 1), (Rect{0, 0, 1, 1}));
  // A mask with no set entry gives the default Rect of area 0.
  EXPECT_EQ(largest_inside_rectangle(std::vector<std::uint8_t>(6, 0), 3, 2), (Rect{}));
}

TEST(CoverageBounds, MergeHasTheDefaultAsIdentity) {
  const CoverageBounds a{2, 5, 1, 3, 7};
  const CoverageBounds b{0, 4, 2, 9, 3};
  EXPECT_EQ(CoverageBounds{}.merge(a), a);
  EXPECT_EQ(a.merge(CoverageBounds{}), a);
  // min_x = min(2, 0) = 0, max_x = max(5, 4) = 5, min_y = min(1, 2) = 1, max_y = max(3, 9) = 9 and
  // count = 7 + 3 = 10.
  EXPECT_EQ(a.merge(b), (CoverageBounds{0, 5, 1, 9, 10}));
}

TEST(CropReport, ModesOnAnLShapedCommonArea) {
  // The common area is an L: columns 0..2 on every row plus rows 5..7 on every column, less
  // pixel (0, 0), which only b leaves uncovered.
  const std::size_t w = 10, h = 8;
  std::vector<float> a(w * h, 1.0f), b(w * h, 1.0f);
  // a loses columns 3 to 9 on rows 0 to 4, which is 7 * 5 = 35 pixels.
  for (std::size_t y = 0; y < 5; ++y)
    for (std::size_t x = 3; x < w; ++x) a[y * w + x] = kNaN;
  b[0] = kNaN;
  const ChannelSamples ch[] = {channel("a", a, w, h, 1), channel("b", b, w, h, 1)};
  auto bounds = crop_report(ch, CropMode::kBounds);
  ASSERT_OK(bounds);
  // The common pixels still touch column 9 and row 7, as well as column 0 via (0, 1) and row 0 via
  // (1, 0), so the box is the whole grid.
  EXPECT_EQ(bounds->region, (Rect{0, 0, 10, 8}));
  auto inscribed = crop_report(ch, CropMode::kInscribed);
  ASSERT_OK(inscribed);
  // Rows 5 to 7 across all columns give 30 pixels, which beats columns 0 to 2 on rows 1 to 7 at
  // 21.
  EXPECT_EQ(inscribed->region, (Rect{0, 5, 10, 3}));
  auto none = crop_report(ch, CropMode::kNone);
  ASSERT_OK(none);
  EXPECT_EQ(none->region, (Rect{0, 0, 10, 8}));
  // The count is 80 - 35 = 45 covered pixels.
  EXPECT_EQ(none->channels[0].covered_pixels, w * h - 35);
  // b's only gap is (0, 0), and its bounding rectangle is still the whole grid, although its
  // covered count is 79.
  EXPECT_EQ(none->channels[1].region, (Rect{0, 0, 10, 8}));
}

TEST(CropReport, ThreeSamplePixelWithOneNaNIsUncovered) {
  std::vector<float> rgb(4 * 2 * 3, 0.5f);
  // Interleaved index (y * 4 + x) * 3 + k gives (0 * 4 + 3) * 3 + 1 = 10.
  rgb[(0 * 4 + 3) * 3 + 1] = kNaN;  // pixel (3, 0), green only
  const ChannelSamples ch[] = {channel("rgb", rgb, 4, 2, 3)};
  auto r = crop_report(ch, CropMode::kInscribed);
  ASSERT_OK(r);
  EXPECT_EQ(r->channels[0].covered_pixels, 7u);
  // The best rectangle avoiding (3, 0) is columns 0 to 2 on both rows, at 6 pixels, against 4 for
  // row 1 alone.
  EXPECT_EQ(r->region, (Rect{0, 0, 3, 2}));
  // The same pixels as three planes: the view's order decides where a pixel's samples are.
  std::vector<float> planes(4 * 2 * 3, 0.5f);
  // Planar index k * 8 + y * 4 + x gives the same pixel's green sample at 1 * 8 + 3 = 11.
  planes[1 * 8 + 0 * 4 + 3] = kNaN;
  const ChannelSamples planar[] = {
      channel("rgb", planes, 4, 2, 3, quorb_base::ChannelOrder::kPlanar)};
  auto rp = crop_report(planar, CropMode::kInscribed);
  ASSERT_OK(rp);
  EXPECT_EQ(rp->channels[0].covered_pixels, 7u);
  EXPECT_EQ(rp->region, (Rect{0, 0, 3, 2}));
}

TEST(CropReport, FailuresInOrder) {
  using Case = std::pair<std::vector<ChannelSamples>, std::string>;
  const std::vector<float> good(12, 1.0f), nan(12, kNaN), two(24, 1.0f), wide(15, 1.0f);
  const std::vector<float> disjoint_a = plane(4, 3, 0, 0, 2, 3);
  const std::vector<float> disjoint_b = plane(4, 3, 2, 0, 2, 3);
  const std::string p = "color composition error: ";
  // The cases run through each failure in the order crop_report meets it: an empty list, a size
  // mismatch, a wrong sample count, a size error that outranks coverage, a channel covering
  // nothing, and no common pixel.
  const std::vector<Case> cases = {
      {{}, p + "at least one channel is required"},
      {{channel("red", good, 4, 3, 1), channel("green", good, 3, 4, 1)},
       p + "green dimensions 3x4 do not match 4x3"},
      {{channel("red", two, 4, 3, 2)}, p + "red must have one or three samples per pixel"},
      // All channels are validated before coverage: the later size error wins.
      {{channel("red", nan, 4, 3, 1), channel("green", wide, 5, 3, 1)},
       p + "green dimensions 5x3 do not match 4x3"},
      {{channel("red", good, 4, 3, 1), channel("green", nan, 4, 3, 1)},
       p + "green covers no pixel of the grid"},
      {{channel("a", disjoint_a, 4, 3, 1), channel("b", disjoint_b, 4, 3, 1)},
       p + "no pixel is covered by every channel"},
  };
  for (const auto& [channels, message] : cases) {
    for (CropMode mode : {CropMode::kBounds, CropMode::kInscribed})
      EXPECT_ERROR(crop_report(channels, mode), message);
  }
  // With kNone no common mask is built, so channels that do not overlap still succeed.
  EXPECT_EQ(quorb_base::test_support::outcome(crop_report(cases.back().first, CropMode::kNone)),
            "ok");
}

TEST(CropReport, OffCentreThresholdFollowsTheGrid) {
  // Three channels; the third's rectangle centre sits 40 px right of the median centre.
  struct Grid {
    std::size_t w, h;
    bool off;
  };
  for (const Grid g : {Grid{1000, 800, true}, Grid{3000, 2000, false}}) {
    const std::vector<float> a = plane(g.w, g.h, 100, 100, 400, 300);
    const std::vector<float> b = plane(g.w, g.h, 100, 100, 400, 300);
    // The rectangle centres have x = 100 + 399 * 0.5 = 299.5 for a and b and 339.5 for c. The
    // median is 299.5, so c's offset is 40.
    const std::vector<float> c = plane(g.w, g.h, 140, 100, 400, 300);
    const ChannelSamples ch[] = {channel("a", a, g.w, g.h, 1), channel("b", b, g.w, g.h, 1),
                                 channel("c", c, g.w, g.h, 1)};
    auto r = crop_report(ch, CropMode::kNone);
    ASSERT_OK(r);
    EXPECT_EQ(r->channels[2].offset_x, 40.0);
    EXPECT_EQ(r->channels[2].offset_y, 0.0);
    // The threshold is max(20, 32) = 32 on the 1000x800 grid, and 40 exceeds it. It is 60 on the
    // 3000x2000 grid, and 40 does not.
    EXPECT_EQ(r->channels[2].off_center, g.off) << g.w;
    EXPECT_FALSE(r->channels[0].off_center);
  }
}

TEST(CropReport, TwoChannelsHaveOppositeOffsets) {
  const std::vector<float> a = plane(200, 100, 0, 0, 50, 50);
  const std::vector<float> b = plane(200, 100, 30, 10, 50, 50);
  const ChannelSamples ch[] = {channel("a", a, 200, 100, 1), channel("b", b, 200, 100, 1)};
  auto r = crop_report(ch, CropMode::kInscribed);
  ASSERT_OK(r);
  // The centres are (24.5, 24.5) and (54.5, 34.5). Each channel sits half that distance, (15, 5),
  // from the median, in opposite directions.
  EXPECT_EQ(r->channels[0].offset_x, -15.0);
  EXPECT_EQ(r->channels[0].offset_y, -5.0);
  EXPECT_EQ(r->channels[1].offset_x, 15.0);
  EXPECT_EQ(r->channels[1].offset_y, 5.0);
  // The overlap of the two squares is x 30 to 49 and y 10 to 49, which is 20 by 40.
  EXPECT_EQ(r->region, (Rect{30, 10, 20, 40}));
  const ChannelSamples one[] = {channel("a", a, 200, 100, 1)};
  auto single = crop_report(one, CropMode::kBounds);
  ASSERT_OK(single);
  // With one channel no offsets are computed, and the region is that channel's own bounds.
  EXPECT_EQ(single->channels[0].offset_x, 0.0);
  EXPECT_EQ(single->region, (Rect{0, 0, 50, 50}));
}

}  // namespace
}  // namespace quorb_color::crop
