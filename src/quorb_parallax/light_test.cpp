// Light images: the conversions' fixed points, halving of odd and empty sides, sampling at the
// edges, and the pyramid level counts.
#include "quorb_parallax/light.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_parallax {
namespace {

// Returns an empty image after a failed conversion so the calling test records the failure and
// keeps going.
LightImage from(std::uint32_t w, std::uint32_t h, const std::vector<float>& samples) {
  auto image = LightImage::from_display({w, h, samples});
  EXPECT_TRUE(image.has_value());
  return image ? *image : LightImage{};
}

// Pixel i holds (i, 2i, 0.5), so channel 0 reads back the pixel index and the expected values
// below are sums of indices.
LightImage ramp(std::uint64_t w, std::uint64_t h) {
  LightImage image{{}, w, h};
  for (std::uint64_t i = 0; i < w * h; ++i) {
    const auto v = static_cast<float>(i);
    image.pixels.push_back({v, 2 * v, 0.5F});
  }
  return image;
}

TEST(LightImage, DisplayToLightAndBack) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN, negative and zero pixels all become black; 0.99999 lies above the ceiling, so pixel 4
  // converts exactly like the all-ones pixel 5.
  const LightImage light = from(
      6, 1,
      {0, 0, 0, nan, nan, nan, -1, -0.5F, -2, 1, 0.5F, 0, 0.99999F, 0.99999F, 0.99999F, 1, 1, 1});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(light.pixels[i], (Rgb{0, 0, 0})) << i;
  // Pixel 3 is (1, 0.5, 0): its brightest channel is clamped to 1 - 2^-16, giving 16 ln 2, and
  // green keeps half of that.
  EXPECT_FLOAT_EQ(light.pixels[3][0], 11.0903549F);
  EXPECT_FLOAT_EQ(light.pixels[3][1], 5.5451775F);
  EXPECT_EQ(light.pixels[3][2], 0.0F);
  EXPECT_EQ(light.pixels[4], light.pixels[5]);
  const Rgb8Image bytes = light.to_display_rgb8();
  // Back on display, 16 ln 2 gives 1 - 2^-16, which rounds to 255, and green's half of it, just
  // under 127.5, rounds to 127.
  EXPECT_EQ(bytes.bytes, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 127, 0, 255,
                                                    255, 255, 255, 255, 255}));
  LightImage direct{{{0.2F, 0.1F, 0}, {-1, nan, 3}, {9, 9, 9}}, 2, 1};  // one pixel too many
  const Rgb8Image small = direct.to_display_rgb8();
  // 0.2 gives 1 - e^-0.2 ≈ 0.181, so 46, and green half of that, 23; the second pixel's brightest
  // channel 3 gives 1 - e^-3 ≈ 0.950, so 242, with its negative and NaN channels at 0.
  EXPECT_EQ(small.bytes, (std::vector<std::uint8_t>{46, 23, 0, 0, 0, 242}));
}

TEST(LightImage, FromDisplayRefusesAWrongSampleCount) {
  const std::vector<float> samples(11, 0.5F);
  EXPECT_ERROR(LightImage::from_display({2, 2, samples}),
               "the display image has 11 samples for 2\u00d72 pixels");
  const std::vector<float> more(13, 0.5F);
  EXPECT_ERROR(LightImage::from_display({2, 2, more}),
               "the display image has 13 samples for 2\u00d72 pixels");
}

TEST(LightImage, Halving) {
  // A 1×1 image halves to itself.
  const LightImage one = ramp(1, 1).halved();
  EXPECT_EQ(one.width, 1U);
  EXPECT_EQ(one.pixels, ramp(1, 1).pixels);
  const LightImage three = ramp(3, 3);
  const LightImage two = three.halved();
  ASSERT_EQ(two.width, 2U);
  ASSERT_EQ(two.height, 2U);
  EXPECT_EQ(two.pixels[0][0], (0 + 1 + 3 + 4) / 4.0F);
  // Output (1, 0) covers input columns 2 and 3 of rows 0 and 1, but column 3 does not exist,
  // leaving indices 2 and 5.
  EXPECT_EQ(two.pixels[1][0], (2 + 5) / 2.0F);  // the right column averages two pixels
  EXPECT_EQ(two.pixels[2][0], (6 + 7) / 2.0F);
  EXPECT_EQ(two.pixels[3], three.pixels[8]);  // the corner is the input's corner
  // Zero width stays zero while height 5 rounds up to 3, and no pixels are made.
  const LightImage empty = ramp(0, 5).halved();
  EXPECT_EQ(empty.width, 0U);
  EXPECT_EQ(empty.height, 3U);
  EXPECT_TRUE(empty.pixels.empty());
}

TEST(LightImage, SamplingAndItsFade) {
  const LightImage image = ramp(4, 3);
  EXPECT_EQ(image.sample(2, 1), image.pixels[6]);
  const Rgb mid = image.sample(1.5F, 0.5F);
  // (1.5, 0.5) lies midway between indices 1, 2, 5 and 6, each weighted a quarter.
  EXPECT_EQ(mid[0], (1 + 2 + 5 + 6) / 4.0F);
  // The last column blends only vertically.
  const Rgb last = image.sample(3, 0.5F);
  // x = 3 has fx = 0, so the missing column 4 carries weight 0 and only indices 3 and 7 blend.
  EXPECT_EQ(last[0], 0.5F * 3 + 0.5F * 7);
  EXPECT_EQ(image.sample(-0.5F, 1)[0], 0.5F * 4);
  // Channel 2 is 0.5 everywhere, halved by the half weight lost off the left edge.
  EXPECT_EQ(image.sample(-0.5F, 1)[2], 0.25F);
  // At x = -1 the whole weight falls on column -1, outside the image.
  EXPECT_EQ(image.sample(-1, 1), (Rgb{0, 0, 0}));
  EXPECT_EQ(image.sample(1, -7.5F), (Rgb{0, 0, 0}));
  // A NaN coordinate reads the pixels at index 0 and carries the NaN fraction, never past them.
  EXPECT_TRUE(std::isnan(image.sample(std::numeric_limits<float>::quiet_NaN(), 0)[1]));
}

TEST(Pyramid, LevelCounts) {
  const auto sides = [](const Pyramid& p) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& level : p.levels) out.emplace_back(level.width, level.height);
    return out;
  };
  using Sides = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // A side of exactly 64 does not exceed 64, so no halving happens.
  EXPECT_EQ(sides(Pyramid::create(ramp(64, 1000))), (Sides{{64, 1000}}));
  EXPECT_EQ(sides(Pyramid::create(ramp(65, 65))), (Sides{{65, 65}, {33, 33}}));
  EXPECT_EQ(sides(Pyramid::create(ramp(600, 400))),
            (Sides{{600, 400}, {300, 200}, {150, 100}, {75, 50}}));
  EXPECT_EQ(sides(Pyramid::down_to_a_pixel(ramp(1, 1))), (Sides{{1, 1}}));
  // Each step rounds up: 5×3 goes to 3×2, 2×1 and 1×1.
  EXPECT_EQ(sides(Pyramid::down_to_a_pixel(ramp(5, 3))), (Sides{{5, 3}, {3, 2}, {2, 1}, {1, 1}}));
}

}  // namespace
}  // namespace quorb_parallax
