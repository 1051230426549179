/*
 * Checks the coverage mask against hand-computed values: a dot stroke against a disc formula,
 * repeated and crossing strokes against max-combination and clipping, dilation against two small
 * kernels, and compositing against exact bytes of a tiny RGB frame. Each test builds its masks
 * with Mask::zeros, so every sample starts at 0 and only the calls under test can raise it.
 * Expected numbers are derived from pixel centres at (x + 0.5, y + 0.5).
 */
#include "quorb_draw/mask.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorb_draw {
namespace {

// Samples are stored row-major, so sample (c, r) sits at index r × width + c.
float at(const Mask& m, std::size_t c, std::size_t r) {
  return m.data[r * m.width + c];
}

// A zero-length stroke of width 4 is a disc of radius 2 whose edge fades over one more half pixel,
// giving coverage clamp(2.5 − d) with d the distance of the pixel centre. For example, pixel (10,
// 10) has centre (10.5, 10.5) with d ≈ 0.71, so its coverage is 1, while pixel (12, 10) has d ≈
// 2.55, so its coverage is 0.
TEST(MaskStroke, DotIsARoundDiscWithASoftEdge) {
  Mask m = Mask::zeros(0, 0, 20, 20);
  m.stroke(10.0, 10.0, 10.0, 10.0, 4.0);
  for (std::size_t r = 0; r < 20; ++r) {
    for (std::size_t c = 0; c < 20; ++c) {
      const double d = std::hypot(c + 0.5 - 10.0, r + 0.5 - 10.0);
      const double want = std::clamp(2.5 - d, 0.0, 1.0);
      EXPECT_NEAR(at(m, c, r), want, 1e-6) << c << "," << r;
    }
  }
}

// Drawing the same stroke twice must leave the data bit for bit unchanged, so coverage is raised
// to the larger value rather than added. The crossing stroke may only raise samples and never
// above 1.
TEST(MaskStroke, OverlapKeepsTheLargerCoverageAndClips) {
  Mask m = Mask::zeros(5, 5, 10, 10);
  m.stroke(5.0, 10.0, 15.0, 10.0, 1.5);
  const Mask once = m;
  m.stroke(5.0, 10.0, 15.0, 10.0, 1.5);
  EXPECT_EQ(m.data, once.data);
  m.stroke(10.0, 5.0, 10.0, 15.0, 1.0);
  for (std::size_t i = 0; i < m.data.size(); ++i) {
    EXPECT_GE(m.data[i], once.data[i]);
    EXPECT_LE(m.data[i], 1.0f);
  }
  // Rows 9 and 10 straddle the line at y = 10: centres 0.5 away, coverage 0.75 + 0.5 - 0.5.
  EXPECT_FLOAT_EQ(at(m, 7, 4), 0.75f);
  // Sample (7, 5) is frame pixel (12, 10), whose centre is 0.5 below the line, mirroring row 4.
  EXPECT_FLOAT_EQ(at(m, 7, 5), 0.75f);
  // Sample (5, 4) is frame pixel (10, 9), where both strokes meet. The vertical stroke of width 1
  // gives 0.5 + 0.5 − 0.5 = 0.5 there, and the larger 0.75 of the horizontal stroke is kept.
  EXPECT_FLOAT_EQ(at(m, 5, 4), 0.75f);
  // A stroke lying wholly outside the mask's rectangle must leave every sample at 0.
  Mask outside = Mask::zeros(5, 5, 10, 10);
  outside.stroke(40.0, 40.0, 60.0, 45.0, 3.0);
  for (float v : outside.data) EXPECT_EQ(v, 0.0f);
}

// The expected values follow weight = clamp(radius + 0.5 − distance) times the sample. With radius
// 0, the centre gets 0.5 × 0.8 = 0.4. With radius 1.5, the centre and orthogonal offsets (distance
// ≤ 1) get the full 0.8, diagonals get (2 − √2) × 0.8, and offsets at distance 2 get nothing.
TEST(MaskDilated, KernelsOfTheDocumentedRadii) {
  Mask m = Mask::zeros(0, 0, 5, 5);
  m.data[12] = 0.8f;
  const Mask half = m.dilated(0.0);
  for (std::size_t i = 0; i < 25; ++i) EXPECT_FLOAT_EQ(half.data[i], i == 12 ? 0.4f : 0.0f);
  const Mask soft = m.dilated(1.5);
  const float diag = static_cast<float>(2.0 - std::sqrt(2.0)) * 0.8f;
  for (std::size_t r = 0; r < 5; ++r) {
    for (std::size_t c = 0; c < 5; ++c) {
      const int dx = std::abs(static_cast<int>(c) - 2), dy = std::abs(static_cast<int>(r) - 2);
      float want = 0.0f;
      if (dx + dy <= 1) want = 0.8f;
      if (dx == 1 && dy == 1) want = diag;
      EXPECT_NEAR(at(soft, c, r), want, 1e-6) << c << "," << r;
    }
  }
}

// The frame is 4 × 3 pixels of interleaved RGB, so byte (y × 4 + x) × 3 + channel is pixel (x, y).
// The mask starts at frame (2, 1) and its samples past x = 3 or y = 2 must be dropped. White at
// coverage 0.5 over black gives 127.5, which must round to 128.
TEST(MaskComposite, BlendsInPlaceAndClipsToTheFrame) {
  std::vector<std::uint8_t> bytes(4 * 3 * 3, 0);
  const auto frame = *quorb_base::ImageView<std::uint8_t>::create(bytes, 4, 3, 3);
  Mask m = Mask::zeros(2, 1, 4, 4);  // reaches past the right and bottom edges
  for (float& v : m.data) v = 0.5f;
  m.data[0] = 1.0f;
  m.composite(frame, {255, 255, 255}, 1.0f);
  EXPECT_EQ(bytes[(1 * 4 + 2) * 3], 255);  // coverage 1: exactly the colour
  EXPECT_EQ(bytes[(1 * 4 + 3) * 3], 128);  // 127.5 rounds away from zero
  // Frame pixel (3, 2), blue channel, is mask sample (1, 1) at coverage 0.5.
  EXPECT_EQ(bytes[(2 * 4 + 3) * 3 + 2], 128);
  EXPECT_EQ(bytes[(0 * 4 + 2) * 3], 0);  // above the mask
  EXPECT_EQ(bytes[(1 * 4 + 1) * 3], 0);  // left of the mask
  const std::vector<std::uint8_t> before = bytes;
  // Opacity 0 must leave every byte exactly as it was, whatever the colour.
  m.composite(frame, {10, 20, 30}, 0.0f);
  EXPECT_EQ(bytes, before);
}

}  // namespace
}  // namespace quorb_draw
