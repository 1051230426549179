// Raster images: construction checks and the borrowed view of their samples.
#include "quorb_raster/raster.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <variant>
#include <vector>

namespace quorb_raster {
namespace {

TEST(RasterImageTest, CreateChecksElementTypeAndLength) {
  EXPECT_TRUE(RasterImage::create(3, 2, PixelType::kRgb8, std::vector<std::uint8_t>(18)));
  EXPECT_FALSE(RasterImage::create(3, 2, PixelType::kRgb8, std::vector<std::uint8_t>(17)));
  EXPECT_FALSE(RasterImage::create(3, 2, PixelType::kRgb8, std::vector<std::uint16_t>(18)));
  EXPECT_TRUE(RasterImage::create(2, 2, PixelType::kRgba32F, std::vector<float>(16)));
  // An image with no pixels holds no samples.
  EXPECT_TRUE(RasterImage::create(0, 5, PixelType::kLuma16, std::vector<std::uint16_t>{}));
  // The largest sizes overflow the sample count and are refused, never wrapped.
  EXPECT_FALSE(RasterImage::create(0xFFFFFFFFu, 0xFFFFFFFFu, PixelType::kRgba8,
                                   std::vector<std::uint8_t>(4)));
}

TEST(RasterImageTest, ViewSeesTheHeldSamplesInterleaved) {
  // 2 × 2 gray + alpha picture whose channel c of pixel (x, y) holds 10 y + 2 x + c.
  std::vector<std::uint16_t> s = {0, 1, 2, 3, 10, 11, 12, 13};
  const auto image = RasterImage::create(2, 2, PixelType::kLumaA16, s);
  ASSERT_TRUE(image);
  const auto view = image->view<std::uint16_t>();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->width(), 2u);
  EXPECT_EQ(view->height(), 2u);
  EXPECT_EQ(view->channels(), 2u);
  EXPECT_EQ(view->order(), quorb_base::ChannelOrder::kInterleaved);
  EXPECT_EQ(view->samples().data(), std::get<std::vector<std::uint16_t>>(image->samples()).data());
  EXPECT_EQ(view->at(1, 1, 1), 13);
  EXPECT_EQ(view->at(0, 1, 0), 10);
  EXPECT_FALSE(image->view<std::uint8_t>());
  EXPECT_FALSE(image->view<float>());

  const auto empty = RasterImage::create(0, 3, PixelType::kRgb8, std::vector<std::uint8_t>{});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->view<std::uint8_t>());
}

}  // namespace
}  // namespace quorb_raster
