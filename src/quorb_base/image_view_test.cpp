/*
 * Checks view creation, indexing in both channel orders, writes through a view and the
 * overflow-checked sample count. The creation table runs every row under both orders and compares
 * the outcome with "ok" or the error message. For each accepted view it then checks the fields and
 * that the samples start at the store.
 */
#include "quorb_base/image_view.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_base {
namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

struct CreateCase {
  std::size_t samples, width, height, channels;
  const char* want;  // "ok" or the error message
};

TEST(ImageView, CreateTable) {
  // Overflow rows: (2^33)² exceeds a 64-bit std::size_t at width × height, kMax/2 × 3 overflows at
  // the first product, and kMax/2 × 1 × 3 at the channel product; kMax × 1 × 1 fits exactly, so
  // the length check reports kMax.
  const CreateCase cases[] = {
      {12, 2, 2, 3, "ok"},
      {1, 1, 1, 1, "ok"},
      {11, 2, 2, 3, "pixel buffer has 11 samples; expected 12"},
      {13, 2, 2, 3, "pixel buffer has 13 samples; expected 12"},
      {0, 2, 2, 3, "pixel buffer has 0 samples; expected 12"},
      {0, 0, 4, 1, "dimensions and channel count must be non-zero"},
      {0, 4, 0, 1, "dimensions and channel count must be non-zero"},
      {0, 4, 4, 0, "dimensions and channel count must be non-zero"},
      // A zero size is reported before an overflow of the other two.
      {0, kMax, kMax, 0, "dimensions and channel count must be non-zero"},
      {0, std::size_t{1} << 33, std::size_t{1} << 33, 1, "image dimensions overflow"},
      {0, kMax / 2, 3, 1, "image dimensions overflow"},
      {0, kMax / 2, 1, 3, "image dimensions overflow"},
      {0, kMax, 1, 1, "pixel buffer has 0 samples; expected 18446744073709551615"},
  };
  // Sixteen floats cover every prefix the rows take, which is at most 13.
  std::vector<float> store(16);
  for (const CreateCase& c : cases) {
    for (ChannelOrder order : {ChannelOrder::kInterleaved, ChannelOrder::kPlanar}) {
      SCOPED_TRACE(testing::Message() << c.samples << " " << c.width << "x" << c.height << "x"
                                      << c.channels << " order " << static_cast<int>(order));
      auto v = ImageView<const float>::create(std::span<const float>(store).first(c.samples),
                                              c.width, c.height, c.channels, order);
      EXPECT_EQ(test_support::outcome(v), c.want);
      if (v) {
        EXPECT_EQ(v->width(), c.width);
        EXPECT_EQ(v->height(), c.height);
        EXPECT_EQ(v->channels(), c.channels);
        EXPECT_EQ(v->order(), order);
        EXPECT_EQ(v->samples().data(), store.data());
      }
    }
  }
}

// The defaulted == compares the kind and both counts: 3 × 2 × 1 = 6 expected against 5 held.
TEST(ImageView, LengthErrorCarriesBothCounts) {
  std::vector<std::uint16_t> s(5);
  auto v = ImageView<std::uint16_t>::create(s, 3, 2, 1);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), (ImageViewError{ImageViewError::Kind::kLength, 5, 6}));
}

TEST(ImageView, InterleavedAndPlanarIndexing) {
  // 3 × 2 pixels, 2 channels: sample value = 100 c + 10 y + x in both layouts.
  std::vector<int> inter, planar;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 2; ++c) inter.push_back(100 * c + 10 * y + x);
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) planar.push_back(100 * c + 10 * y + x);
  auto i = *ImageView<int>::create(inter, 3, 2, 2, ChannelOrder::kInterleaved);
  auto p = *ImageView<int>::create(planar, 3, 2, 2, ChannelOrder::kPlanar);
  EXPECT_EQ(i.pixel_count(), 6u);
  for (std::size_t y = 0; y < 2; ++y)
    for (std::size_t x = 0; x < 3; ++x)
      for (std::size_t c = 0; c < 2; ++c) {
        const int want = static_cast<int>(100 * c + 10 * y + x);
        EXPECT_EQ(i.at(x, y, c), want);
        EXPECT_EQ(p.at(x, y, c), want);
      }
  // Traced: interleaved (2,1,1) is pixel 1·3+2 = 5, then 5·2+1 = 11; planar is 1·6+5 = 11. For
  // (1,0,1), interleaved gives 1·2+1 = 3 and planar 6+1 = 7.
  EXPECT_EQ(i.index(2, 1, 1), 11u);
  EXPECT_EQ(p.index(2, 1, 1), 11u);
  EXPECT_EQ(i.index(1, 0, 1), 3u);
  EXPECT_EQ(p.index(1, 0, 1), 7u);
}

TEST(ImageView, WritesReachTheOwnerAndConstViewsShareSamples) {
  std::vector<float> s(6);
  auto v = *ImageView<float>::create(s, 3, 2, 1);
  // at(2, 1) with one channel is index 1·3+2 = 5, a reference into the owner's vector.
  v.at(2, 1) = 5.0f;
  EXPECT_EQ(s[5], 5.0f);
  // The implicit conversion re-runs create on the same span, which cannot fail for sizes already
  // accepted.
  ImageView<const float> c = v;
  EXPECT_EQ(c.samples().data(), s.data());
  EXPECT_EQ(c.at(2, 1), 5.0f);
  EXPECT_EQ(c.order(), ChannelOrder::kInterleaved);
}

TEST(ImageView, SampleCount) {
  EXPECT_EQ(sample_count(3, 2, 3), 18u);
  // A zero factor gives 0 without overflow; kMax/2 × 2 = kMax − 1 fits, but the further × 2 does
  // not.
  EXPECT_EQ(sample_count(0, kMax, 2), 0u);
  EXPECT_EQ(sample_count(kMax, 2, 1), std::nullopt);
  EXPECT_EQ(sample_count(kMax / 2, 2, 2), std::nullopt);
}

}  // namespace
}  // namespace quorb_base
