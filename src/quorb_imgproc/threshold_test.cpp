/*
 * Checks Otsu thresholds on images built from runs of a few grey values, then the binary image
 * they give, including uniform, empty and vector-length inputs.
 */
#include "quorb_imgproc/threshold.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorb_imgproc::threshold {
namespace {

// Concatenates `count` copies of each value, in order.
std::vector<std::uint8_t> mix(std::initializer_list<std::pair<std::uint8_t, std::size_t>> parts) {
  std::vector<std::uint8_t> v;
  for (const auto& [value, count] : parts) v.insert(v.end(), count, value);
  return v;
}

TEST(Otsu, Thresholds) {
  EXPECT_EQ(otsu_threshold_u8(mix({{90, 50}})), 0);
  // Both splits between 0 and 254 score the same, so the first, 0, wins.
  EXPECT_EQ(otsu_threshold_u8(mix({{0, 50}, {255, 50}})), 0);
  EXPECT_EQ(otsu_threshold_u8(mix({{100, 50}, {200, 50}})), 100);
  // Splitting after 20 separates the two dark values from 200.
  EXPECT_EQ(otsu_threshold_u8(mix({{10, 30}, {20, 30}, {200, 40}})), 20);
  EXPECT_EQ(otsu_threshold_u8({}), 0);
}

TEST(Otsu, Binary) {
  EXPECT_EQ(otsu_binary_u8(mix({{90, 6}}), 3, 2), std::vector<std::uint8_t>(6, 255));
  EXPECT_EQ(otsu_binary_u8(mix({{0, 6}}), 3, 2), std::vector<std::uint8_t>(6, 0));
  const auto halves = mix({{100, 3}, {200, 3}});
  EXPECT_EQ(otsu_binary_u8(halves, 3, 2), (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255}));
  // Long enough for every vector step and a tail.
  std::vector<std::uint8_t> img(75);
  // Every third sample is 100, the rest 200, so the threshold is 100 and only the 100s map to 0.
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = i % 3 == 0 ? 100 : 200;
  const auto out = otsu_binary_u8(img, 75, 1);
  for (std::size_t i = 0; i < img.size(); ++i) EXPECT_EQ(out[i], i % 3 == 0 ? 0 : 255);
  EXPECT_TRUE(otsu_binary_u8({}, 0, 0).empty());
}

}  // namespace
}  // namespace quorb_imgproc::threshold
