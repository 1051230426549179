// Linear images: construction checks, ownership of the samples and the view they hand out.
#include "quorb_raster/linear_image.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_raster {
namespace {

std::string failure(std::size_t w, std::size_t h, std::size_t c, std::size_t n) {
  // Tries create() with n zero samples. The outcome is returned as a string, "ok" or the error
  // message, so the checks can compare text.
  auto img = LinearImage::create(w, h, c, std::vector<float>(n));
  return quorb_base::test_support::outcome(img);
}

// The same checks over a large buffer of n samples.
std::string large_failure(std::size_t w, std::size_t h, std::size_t c, std::size_t n) {
  auto img =
      LinearImage::create(w, h, c, quorb_base::LargeBuffer<float>(n, quorb_base::Fill::kZero));
  return quorb_base::test_support::outcome(img);
}

TEST(LinearImage, ConstructionChecksInOrder) {
  const std::string dims = "invalid image: dimensions must be non-zero and channels must be 1 or 3";
  // Every case runs against both create() overloads, so the vector and large-buffer paths must
  // give the same results.
  for (auto* make : {&failure, &large_failure}) {
    EXPECT_EQ(make(0, 4, 1, 0), dims);
    EXPECT_EQ(make(4, 0, 1, 0), dims);
    // Channel counts 0, 2 and 4 fail on the channel rule even when the sample count would match.
    for (std::size_t c : {0u, 2u, 4u}) EXPECT_EQ(make(2, 2, c, 4 * c), dims);
    EXPECT_EQ(make(1, 1, 1, 1), "ok");
    EXPECT_EQ(make(1, 1, 3, 3), "ok");
    // 2x2x3 needs 12 samples; one too few and one too many both fail the count check.
    EXPECT_EQ(make(2, 2, 3, 11), "invalid image: pixel buffer has 11 samples; expected 12");
    EXPECT_EQ(make(2, 2, 3, 13), "invalid image: pixel buffer has 13 samples; expected 12");
    // big is half of the largest size_t, so big*3 overflows. The overflow is reported before the
    // sample count is compared.
    const auto big = std::numeric_limits<std::size_t>::max() / 2;
    EXPECT_EQ(make(big, 3, 1, 0), "invalid image: image dimensions overflow");
    EXPECT_EQ(make(big, 1, 3, 0), "invalid image: image dimensions overflow");
  }
}

TEST(LinearImage, KeepsALargeBufferWithoutCopying) {
  quorb_base::LargeBuffer<float> s(6, quorb_base::Fill::kUninitialised);
  // Samples 1 to 6 in a 3x2 single-channel image. at(2, 1, 0) reads index 1*3+2 = 5, which holds
  // 6.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i + 1);
  const float* data = s.data();
  auto img = LinearImage::create(3, 2, 1, std::move(s));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->samples().data(), data);
  EXPECT_EQ(img->view().at(2, 1, 0), 6.0f);
  // Copying moves the samples into a vector, so the data pointer changes but the values stay the
  // same.
  const LinearImage copy = *img;
  EXPECT_NE(copy.samples().data(), data);
  EXPECT_EQ(std::vector<float>(copy.samples().begin(), copy.samples().end()),
            (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(std::move(*img).into_samples(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // Taken out as it is stored, the large buffer moves on without a copy.
  auto again =
      LinearImage::create(3, 2, 1, quorb_base::LargeBuffer<float>(6, quorb_base::Fill::kZero));
  ASSERT_TRUE(again);
  const float* large = again->samples().data();
  auto storage = std::move(*again).into_storage();
  // Index 1 is the LargeBuffer alternative of the variant.
  ASSERT_EQ(storage.index(), 1u);
  EXPECT_EQ(std::get<1>(storage).data(), large);
}

TEST(LinearImage, KeepsSamplesWithoutCopying) {
  std::vector<float> s{1, 2, 3, 4, 5, 6};
  const float* data = s.data();
  auto img = LinearImage::create(3, 2, 1, std::move(s));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->samples().data(), data);
  // A write through the mutable span shows up in the extracted vector, which keeps the original
  // data pointer.
  img->samples()[4] = 50;
  auto out = std::move(*img).into_samples();
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out[4], 50);
  auto kept = LinearImage::create(3, 2, 1, std::move(out));
  ASSERT_TRUE(kept);
  auto storage = std::move(*kept).into_storage();
  // Index 0 is the vector alternative, and it is handed back without a copy.
  ASSERT_EQ(storage.index(), 0u);
  EXPECT_EQ(std::get<0>(storage).data(), data);
}

TEST(LinearImage, ViewSharesTheInterleavedSamples) {
  // Two RGB pixels interleaved: pixel 1, channel 0 is sample 3, which holds 4.
  auto img = LinearImage::create(2, 1, 3, {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(img);
  const quorb_base::ImageView<const float> v = img->view();
  EXPECT_EQ(v.samples().data(), img->samples().data());
  EXPECT_EQ(v.width(), 2u);
  EXPECT_EQ(v.height(), 1u);
  EXPECT_EQ(v.channels(), 3u);
  EXPECT_EQ(v.order(), quorb_base::ChannelOrder::kInterleaved);
  EXPECT_EQ(v.at(1, 0, 0), 4.0f);
}

}  // namespace
}  // namespace quorb_raster
