/*
 * Unit tests for the shared composer steps: option validation, channel checks, percentile
 * indexing, strided sampling, channel preparation, and building and composing the grid. Small
 * helpers build one-image inputs, percentile options that keep every other default, and whole-grid
 * regions. Failures are compared by their full message, and every composition message starts with
 * kPrefix.
 */
#include "quorb_color/composition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_color {
namespace {

using quorb_base::test_support::outcome;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::string kPrefix = "color composition error: ";

// Calls value() on the result, so a test image that LinearImage::create rejects fails at this
// point, not inside the step under test.
LinearImage image(std::size_t w, std::size_t h, std::size_t c, std::vector<float> s) {
  return LinearImage::create(w, h, c, std::move(s)).value();
}

// Starts from the defaults, so normalization stays kPercentile and display_referred stays false
// unless a case sets it.
CompositionOptions percentile(float black, float white, std::size_t budget) {
  CompositionOptions o;
  o.black_percentile = black;
  o.white_percentile = white;
  o.normalization_samples = budget;
  return o;
}

CompositionRegion whole(std::size_t w, std::size_t h) {
  return {w, 0, 0, w, h, true};
}

TEST(ValidateOptions, PercentileRules) {
  const std::string bad =
      kPrefix +
      "normalization percentiles must satisfy 0 <= black < white <= 1 and max_samples > 0";
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float black, white;
    std::size_t budget;
    bool display;
    std::string expected;
  };
  // The second case shows that both bounds and a budget of 1 are accepted. The last case breaks
  // both the range rule and the display-referred rule, and it reports the range error because
  // validate_options checks that first.
  const Case cases[] = {
      {0.001f, 0.995f, 1000000, false, "ok"},
      {0.0f, 1.0f, 1, false, "ok"},
      {0.5f, 0.5f, 10, false, bad},
      {0.6f, 0.5f, 10, false, bad},
      {-0.1f, 0.5f, 10, false, bad},
      {0.1f, 1.01f, 10, false, bad},
      {kNaN, 0.5f, 10, false, bad},
      {0.1f, kNaN, 10, false, bad},
      {-inf, 0.5f, 10, false, bad},
      {0.1f, 0.9f, 0, false, bad},
      {0.1f, 0.9f, 10, true, kPrefix + "display-referred inputs must disable color normalization"},
      {2.0f, 0.9f, 0, true, bad},
  };
  for (const Case& c : cases) {
    CompositionOptions o = percentile(c.black, c.white, c.budget);
    o.display_referred = c.display;
    EXPECT_EQ(outcome(validate_options(o)), c.expected) << c.black << " " << c.white;
    // Without normalisation nothing is looked at.
    o.normalization = ChannelNormalization::kNone;
    EXPECT_EQ(outcome(validate_options(o)), "ok");
  }
}

// red is 120x80 and green is 100x80, so only green's size differs. In first_three and later_three
// the three-sample image is reported as not one-channel, even where its size also differs, because
// that test runs first for each channel.
TEST(CheckChannels, OneChannelBeforeSizeInListOrder) {
  const LinearImage red = image(120, 80, 1, std::vector<float>(120 * 80));
  const LinearImage green = image(100, 80, 1, std::vector<float>(100 * 80));
  const LinearImage rgb = image(120, 80, 3, std::vector<float>(120 * 80 * 3));
  const LinearImage rgb_small = image(10, 10, 3, std::vector<float>(300));
  const NamedChannel mismatch[] = {{"red", &red}, {"green", &green}};
  EXPECT_ERROR(check_channels(mismatch), kPrefix + "green dimensions 100x80 do not match 120x80");
  const NamedChannel first_three[] = {{"red", &rgb}, {"green", &green}};
  EXPECT_ERROR(check_channels(first_three), kPrefix + "red input must be one-channel");
  const NamedChannel later_three[] = {{"red", &red}, {"blue", &rgb_small}};
  EXPECT_ERROR(check_channels(later_three), kPrefix + "blue input must be one-channel");
  // The same image listed twice is accepted, because only channel count and size are compared.
  const NamedChannel same[] = {{"red", &red}, {"green", &red}};
  EXPECT_OK(check_channels(same));
}

TEST(PercentileIndex, RoundsHalfAwayAndClips) {
  EXPECT_EQ(percentile_index(0.001f, 10), 0u);  // 0.009
  EXPECT_EQ(percentile_index(0.995f, 10), 9u);  // 8.955
  EXPECT_EQ(percentile_index(0.5f, 4), 2u);     // 1.5 rounds away from zero
  EXPECT_EQ(percentile_index(0.25f, 3), 1u);    // 0.5 likewise
  // With n = 1 the product is 0 whatever p is.
  EXPECT_EQ(percentile_index(1.0f, 1), 0u);
  EXPECT_EQ(percentile_index(-1.0f, 5), 0u);
  EXPECT_EQ(percentile_index(kNaN, 5), 0u);
  // 7 * 4 = 28, which is clipped to n - 1 = 4.
  EXPECT_EQ(percentile_index(7.0f, 5), 4u);
}

TEST(PreparedChannel, StridedSampleVisitsTheRegion) {
  std::vector<float> s(100);
  // Each sample equals its own grid index, so a sampled value shows which pixel was visited.
  std::iota(s.begin(), s.end(), 0.0f);
  const PreparedChannel p(whole(10, 10), s, std::nullopt);
  // ceil(100 / 30) = 4, which visits 0, 4, ..., 96.
  const std::vector<float> got = p.samples(30);  // stride 4, 25 pixels
  ASSERT_EQ(got.size(), 25u);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], 4.0f * i);
  EXPECT_EQ(p.samples(0).size(), 1u);  // a budget of 0 counts as 1
  // Any budget is safe: nothing beyond the visited pixels is reserved.
  EXPECT_EQ(p.samples(std::numeric_limits<std::size_t>::max()).size(), 100u);
  EXPECT_EQ(p.samples(std::numeric_limits<std::size_t>::max()).capacity(), 100u);

  // A cropped region: output pixel 0 is grid (x, y); samples come from the region only.
  const CompositionRegion crop{10, 3, 2, 4, 5, false};
  // grid_index(5) is output row 1, column 1, which maps to (2 + 1) * 10 + (3 + 1) = 34.
  EXPECT_EQ(crop.grid_index(0), 23u);
  EXPECT_EQ(crop.grid_index(5), 34u);
  const PreparedChannel c(crop, s, std::nullopt);
  const std::vector<float> in_crop = c.samples(1000);
  ASSERT_EQ(in_crop.size(), 20u);
  EXPECT_EQ(in_crop.front(), 23.0f);
  // The last output pixel, 19, is row 4, column 3, which maps to (2 + 4) * 10 + (3 + 3) = 66.
  EXPECT_EQ(in_crop.back(), 66.0f);
  // PreparedChannel only borrows s through a span, so writing NaN into s after construction
  // removes grid index 23 from the next sample.
  s[23] = kNaN;
  EXPECT_EQ(c.samples(1000).size(), 19u);
}

TEST(PrepareChannel, PercentilePointsAndFailures) {
  std::vector<float> ten(10);
  std::iota(ten.begin(), ten.end(), 0.0f);
  // The values run 9 down to 0, so the selections have to reorder them. Black index 0 picks 0,
  // white index round(0.995 * 9) = 9 picks 9, and the scale is 1/9.
  std::reverse(ten.begin(), ten.end());
  auto p = prepare_channel(ten, percentile(0.001f, 0.995f, 1000000), whole(10, 1));
  ASSERT_OK(p);
  EXPECT_EQ(p->normalization()->black, 0.0f);
  EXPECT_EQ(p->normalization()->scale, 1.0f / 9.0f);
  EXPECT_EQ(p->normalized(-3.0f), 0.0f);
  EXPECT_EQ(p->normalized(12.0f), 1.0f);
  // Grid index 0 holds 9, which normalises to (9 - 0) / 9 = 1.
  EXPECT_EQ(*p->value(0), 1.0f);
  EXPECT_FALSE(PreparedChannel(whole(1, 1), std::vector<float>{kNaN}, std::nullopt).value(0));

  const std::vector<float> nan(6, kNaN), flat(6, 2.0f), single = {kNaN, 3.0f, kNaN};
  EXPECT_ERROR(prepare_channel(nan, percentile(0.0f, 1.0f, 10), whole(3, 2)),
               kPrefix + "channel contains no finite samples");
  const std::string no_range =
      kPrefix + "channel has no usable range between normalization percentiles";
  EXPECT_ERROR(prepare_channel(flat, percentile(0.0f, 1.0f, 10), whole(3, 2)), no_range);
  // single has one finite value, so n = 1 and both indices are 0. Black then equals white, just as
  // it does for flat.
  EXPECT_ERROR(prepare_channel(single, percentile(0.0f, 1.0f, 10), whole(3, 1)), no_range);
  // Without normalisation nothing is read and values pass unclamped.
  CompositionOptions none;
  none.normalization = ChannelNormalization::kNone;
  // The all-NaN input is accepted, because without normalisation prepare_channel never samples.
  auto raw = prepare_channel(nan, none, whole(3, 2));
  ASSERT_OK(raw);
  EXPECT_FALSE(raw->normalization());
  EXPECT_EQ(raw->normalized(-2.5f), -2.5f);
}

TEST(CompositionGrid, WholeOrCropped) {
  // a is NaN at the top-left corner and b at the bottom-right corner, so the common pixels still
  // touch all four edges of the grid.
  std::vector<float> a(6 * 4, 1.0f), b(6 * 4, 1.0f);
  a[0] = kNaN;
  b[6 * 4 - 1] = kNaN;
  const LinearImage ia = image(6, 4, 1, a), ib = image(6, 4, 1, b);
  const NamedChannel list[] = {{"a", &ia}, {"b", &ib}};
  auto none = CompositionGrid::of(list, CropMode::kNone);
  ASSERT_OK(none);
  EXPECT_FALSE(none->report());
  EXPECT_TRUE(none->region().whole);
  auto bounds = CompositionGrid::of(list, CropMode::kBounds);
  ASSERT_OK(bounds);
  EXPECT_TRUE(bounds->report());
  EXPECT_TRUE(bounds->region().whole);  // the box around the common pixels is the whole grid
  auto inscribed = CompositionGrid::of(list, CropMode::kInscribed);
  ASSERT_OK(inscribed);
  const CompositionRegion r = inscribed->region();
  EXPECT_FALSE(r.whole);
  EXPECT_EQ(r.grid_width, 6u);
  // The only rectangle of 16 pixels that avoids both corners is columns 1 to 4 over all four rows.
  EXPECT_EQ(r.width * r.height, 16u);
  // compose is rvalue-qualified, so the grid must be moved. The buffer holds exactly width x
  // height x 3 floats.
  auto composed = std::move(*inscribed).compose(std::vector<float>(r.pixels() * 3), false);
  ASSERT_OK(composed);
  EXPECT_EQ(composed->image.channels(), 3u);
  EXPECT_EQ(composed->width, r.width);
  EXPECT_TRUE(composed->crop);
}

}  // namespace
}  // namespace quorb_color
