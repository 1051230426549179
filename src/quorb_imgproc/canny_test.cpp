/*
 * Checks canny_u8 on step images whose edge pixels are known, on flat, empty and one-pixel-wide
 * images, and checks that the kernels of every supported SIMD level give the same edge map as the
 * portable ones on random images.
 */
#include "quorb_imgproc/canny.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "quorb_imgproc/internal/canny.hpp"

namespace quorb_imgproc::canny {
namespace {

// Columns at and right of `at` hold `bright` and the rest are 0, so the only step lies between
// columns at - 1 and at.
std::vector<std::uint8_t> step_columns(std::size_t w, std::size_t h, std::size_t at,
                                       std::uint8_t bright) {
  std::vector<std::uint8_t> img(w * h, 0);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = at; x < w; ++x) img[y * w + x] = bright;
  }
  return img;
}

std::vector<std::uint8_t> column_mask(std::size_t w, std::size_t h, std::size_t col) {
  std::vector<std::uint8_t> m(w * h, 0);
  for (std::size_t y = 0; y < h; ++y) m[y * w + col] = 255;
  return m;
}

TEST(Canny, StepEdgesAndThresholdOrder) {
  const auto img = step_columns(8, 5, 4, 255);
  // The edge falls on the dark side of the step, so a step at column 4 marks column 3.
  EXPECT_EQ(canny_u8(img, 8, 5, 100, 200), column_mask(8, 5, 3));
  // Turned by 90 degrees: rows 0-2 dark, 3-5 bright -> the edge is row 2.
  std::vector<std::uint8_t> rows(5 * 6, 0);
  for (std::size_t i = 3 * 5; i < rows.size(); ++i) rows[i] = 255;
  auto out = canny_u8(rows, 5, 6, 100, 200);
  for (std::size_t y = 0; y < 6; ++y) {
    for (std::size_t x = 0; x < 5; ++x) EXPECT_EQ(out[y * 5 + x], y == 2 ? 255 : 0);
  }
  const auto weak = step_columns(8, 4, 4, 100);  // magnitude 400 at the step
  // A low of 300 above a high of 100 still finds the edge, because the thresholds are not swapped
  // and 400 clears both.
  EXPECT_EQ(canny_u8(weak, 8, 4, 300, 100), column_mask(8, 4, 3));
  EXPECT_EQ(canny_u8(weak, 8, 4, 100, 300), column_mask(8, 4, 3));
  // A low of 500 suppresses the magnitude of 400, even though 400 is above the high of 100.
  EXPECT_EQ(canny_u8(weak, 8, 4, 500, 100), std::vector<std::uint8_t>(32, 0));
  // A magnitude equal to the high threshold starts no edge.
  EXPECT_EQ(canny_u8(weak, 8, 4, 100, 400), std::vector<std::uint8_t>(32, 0));
}

TEST(Canny, UniformAndDegenerateImages) {
  const std::vector<std::uint8_t> flat(30, 77);
  // With no gradient there is no edge, even with a negative low threshold.
  EXPECT_EQ(canny_u8(flat, 6, 5, -5, 10), std::vector<std::uint8_t>(30, 0));
  EXPECT_TRUE(canny_u8({}, 0, 3, 1, 2).empty());
  const std::vector<std::uint8_t> column{0, 0, 255, 255};
  EXPECT_EQ(canny_u8(column, 1, 4, 10, 20), (std::vector<std::uint8_t>{0, 255, 0, 0}));
  const std::vector<std::uint8_t> row{0, 0, 255, 255};
  EXPECT_EQ(canny_u8(row, 4, 1, 10, 20), (std::vector<std::uint8_t>{0, 255, 0, 0}));
}

TEST(Canny, EveryLevelGivesTheSameEdges) {
  std::mt19937 rng(9);
  for (std::size_t w : {1, 2, 5, 17, 64}) {
    const std::size_t h = 23;
    std::vector<std::uint8_t> img(w * h);
    for (auto& v : img) v = static_cast<std::uint8_t>(rng() % 256);
    // The portable kernels give the reference, and the fixed seed keeps the random images the same
    // on every run.
    const auto want = internal::canny_with(internal::kernels_portable(), img, w, h, 60, 180);
    for (auto level : quorb_base::supported_simd_levels()) {
      EXPECT_EQ(internal::canny_with(internal::kernels_at(level), img, w, h, 60, 180), want);
    }
  }
}

}  // namespace
}  // namespace quorb_imgproc::canny
