/*
 * Tests the warp solver, fitting with rejection, validity and the byte form of frame warps. The
 * solve tests pin its pivot choice, its singularity threshold and its use of the leading block
 * only. The fit tests use grid_pairs, which maps seeded random reference points through an exact
 * function, to check the pair minimums, singular input and outlier removal. The byte tests check
 * the encoded layout and sizes, a round trip, and which malformed inputs decoding fails on or
 * tolerates.
 */
#include "quorb_stacking/registration/warp.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace quorb_stacking::registration {
namespace {

using Matrix = std::array<std::array<double, 6>, 6>;

// Turns small integers into bytes for the expected encodings.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (const int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Pairs on a grid whose frame positions follow `f` exactly.
template <typename F>
std::vector<WarpStarPair> grid_pairs(std::size_t n, F f) {
  std::vector<WarpStarPair> out;
  // A fixed seed gives every call the same reference points, spread over the 1024 × 768 frame the
  // tests fit.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> ux(0, 1024), uy(0, 768);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = ux(rng), y = uy(rng);
    const auto [fx, fy] = f(x, y);
    out.push_back({x, y, fx, fy});
  }
  return out;
}

TEST(Solve, PivotsOnTheLastOfEqualRowsAndRefusesSingularSystems) {
  // Rows [1, a] and [-1, b] tie in column 0. Pivoting on the second row gives
  // c1 = (p + q) / (a + b), c0 = (q - b·c1) / -1; the first row would give c0 = p - a·c1.
  // Values are drawn until the two differ in their bits, so the result shows the rule.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(0.1, 1.0);
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 1000);
    const double a = u(rng), b = u(rng), p = u(rng), q = u(rng);
    // Mirrors solve's arithmetic: the second row becomes the pivot, and elimination with factor −1
    // turns the first row into [0, a + b] with right side p + q.
    const double c1 = (p + q) / (a + b);
    const double last = (q - b * c1) / -1.0;
    const double first = (p - a * c1) / 1.0;
    // Where both formulas round alike, the draw says nothing about the pivot choice.
    if (last == first) continue;
    Matrix m{};
    m[0] = {1.0, a};
    m[1] = {-1.0, b};
    const auto c = solve(m, {p, q}, 2);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)[1], c1);
    EXPECT_EQ((*c)[0], last);
    break;
  }

  Matrix singular{};
  singular[0] = {1.0, 2.0};
  singular[1] = {2.0, 4.0};
  EXPECT_FALSE(solve(singular, {1.0, 2.0}, 2));
  Matrix tiny{};
  tiny[0][0] = 9e-13;  // below the 1e-12 threshold
  EXPECT_FALSE(solve(tiny, {1.0}, 1));
  // The test is strict, so exactly 1e-12 is accepted.
  tiny[0][0] = 1e-12;
  EXPECT_TRUE(solve(tiny, {1.0}, 1));
  // Only the leading block is used: garbage outside it does not matter.
  Matrix block{};
  block[0] = {2.0, 0.0, NAN};
  block[1] = {0.0, 4.0, NAN};
  block[2] = {NAN, NAN, NAN};
  // Diagonal system: 2/2 = 1 and 2/4 = 0.5.
  EXPECT_EQ(*solve(block, {2.0, 2.0, NAN}, 2), (std::vector<double>{1.0, 0.5}));
  Matrix huge{};
  huge[0][0] = 1e-300;
  // 1e-300 is far below the threshold.
  EXPECT_FALSE(solve(huge, {1.0}, 1));  // singular
  huge[0][0] = 1e-10;
  EXPECT_FALSE(solve(huge, {1e300}, 1));  // 1e310 is not finite
}

TEST(Fit, ExactAffineRelationKeepsEveryPairWithZeroResidual) {
  const auto pairs = grid_pairs(40, [](double x, double y) {
    return std::pair{1.001 * x - 0.002 * y + 5.5, 0.003 * x + 0.999 * y - 2.25};
  });
  // The 1024 × 768 frame gives centre (512, 384) and scale max(1024, 768)/2 = 512.
  const auto fit = fit_warp_with_rejection(1, 1024, 768, pairs);
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->pairs, 40U);
  EXPECT_LT(fit->rms_pixels, 1e-9);
  EXPECT_EQ(fit->warp.centre_x, 512.0);
  EXPECT_EQ(fit->warp.centre_y, 384.0);
  EXPECT_EQ(fit->warp.scale, 512.0);
  EXPECT_TRUE(fit->warp.is_valid());
  // The fitted warp reproduces the exact affine map at an arbitrary point.
  const auto [x, y] = fit->warp.apply(100.0, 200.0);
  EXPECT_NEAR(x, 1.001 * 100 - 0.002 * 200 + 5.5, 1e-9);
  EXPECT_NEAR(y, 0.003 * 100 + 0.999 * 200 - 2.25, 1e-9);
}

TEST(Fit, TooFewPairsGiveNoWarp) {
  const auto f = [](double x, double y) { return std::pair{x + 1, y - 1}; };
  // One pair short of the order-1 minimum of 15 fails and the minimum itself succeeds; the same
  // holds at 30 for order 2.
  EXPECT_FALSE(fit_warp_with_rejection(1, 1024, 768, grid_pairs(14, f)));
  EXPECT_TRUE(fit_warp_with_rejection(1, 1024, 768, grid_pairs(15, f)));
  EXPECT_FALSE(fit_warp_with_rejection(2, 1024, 768, grid_pairs(29, f)));
  EXPECT_TRUE(fit_warp_with_rejection(2, 1024, 768, grid_pairs(30, f)));
  // All pairs at one point: singular normal equations.
  std::vector<WarpStarPair> same(20, WarpStarPair{10, 10, 11, 11});
  // Twenty equal pairs make the matrix rank one.
  EXPECT_FALSE(fit_warp_with_rejection(1, 1024, 768, same));
}

TEST(Fit, OneGrossOutlierIsRemoved) {
  std::mt19937_64 rng(3);
  std::normal_distribution<double> noise(0, 0.05);
  auto pairs = grid_pairs(40, [&](double x, double y) {
    return std::pair{x + 3 + noise(rng), y - 4 + noise(rng)};
  });
  // A 25-pixel shift is far above 3 × median + 0.05 when the noise is 0.05 px per axis.
  pairs[17].frame_x += 25.0;
  const auto fit = fit_warp_with_rejection(1, 1024, 768, pairs);
  ASSERT_TRUE(fit);
  // At most 39: the outlier goes, and noisy pairs may go with it.
  EXPECT_LE(fit->pairs, 39U);
  EXPECT_LT(fit->rms_pixels, 0.2);
}

TEST(FrameWarps, BytesOfTheExampleAndSizes) {
  PolynomialWarp affine{1, 512.0, 384.0, 512.0, {1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}};
  PolynomialWarp quadratic{
      2, 512.0, 384.0, 512.0, std::vector<double>(6, 0.5), std::vector<double>(6, -0.5)};
  const std::vector<std::optional<PolynomialWarp>> warps{std::nullopt, affine};
  const auto out = encode_frame_warps(warps);
  // Count 2, an absent tag, a present tag, order 1, then 512.0, 384.0 and 512.0 as little-endian
  // doubles, then the x count 3.
  const auto prefix = bytes({0x02, 0x00, 0x01, 0x01, 0,    0, 0, 0, 0, 0, 0x80, 0x40, 0,    0,   0,
                             0,    0,    0,    0x78, 0x40, 0, 0, 0, 0, 0, 0,    0x80, 0x40, 0x03});
  // The affine entry is tag, order, three doubles, then a count and three coefficients per axis: 1
  // + 1 + 24 + 1 + 24 + 1 + 24 = 76.
  ASSERT_EQ(out.size(), 1U + 1U + 76U);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), out.begin()));
  // The 29-byte prefix plus three 8-byte x coefficients lands on the y count.
  EXPECT_EQ(out[29 + 24], std::byte{0x03});
  // A quadratic entry: 1 + 1 + 24 + 1 + 48 + 1 + 48 = 124, after the one-byte count.
  EXPECT_EQ(encode_frame_warps(std::vector<std::optional<PolynomialWarp>>{quadratic}).size(),
            1U + 124U);
  EXPECT_EQ(encode_frame_warps({}), bytes({0x00}));
  EXPECT_EQ(encode_frame_warps(std::vector<std::optional<PolynomialWarp>>(3)),
            bytes({0x03, 0x00, 0x00, 0x00}));

  const auto back = decode_frame_warps(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, warps);
}

TEST(FrameWarps, DecodingFailuresAndLeniency) {
  using Kind = quorb_base::compact::DecodeError::Kind;
  // Count 1 followed by tag 2.
  EXPECT_EQ(decode_frame_warps(bytes({0x01, 0x02})).error().kind(), Kind::kBadOptionTag);
  PolynomialWarp affine{1, 1.0, 2.0, 3.0, {1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}};
  auto full = encode_frame_warps(std::vector<std::optional<PolynomialWarp>>{affine});
  // Dropping three bytes ends the input inside the last coefficient.
  const std::vector<std::byte> cut(full.begin(), full.end() - 3);
  EXPECT_EQ(decode_frame_warps(cut).error().kind(), Kind::kUnexpectedEnd);
  // A count larger than the bytes can hold fails before allocating.
  EXPECT_EQ(decode_frame_warps(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})).error().kind(),
            Kind::kUnexpectedEnd);
  // A varint longer than 64 bits allow is rejected as malformed.
  EXPECT_EQ(decode_frame_warps(bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}))
                .error()
                .kind(),
            Kind::kBadVarint);
  // A byte after the last entry is ignored.
  full.push_back(std::byte{0x7F});
  EXPECT_TRUE(decode_frame_warps(full));
  // Values are taken as stored: an order-3 warp decodes but is not valid.
  PolynomialWarp odd = affine;
  odd.order = 3;
  const auto decoded =
      decode_frame_warps(encode_frame_warps(std::vector<std::optional<PolynomialWarp>>{odd}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ((*decoded)[0]->order, 3);
  EXPECT_FALSE((*decoded)[0]->is_valid());
}

// Each change breaks one rule: a fourth x coefficient, an infinite coefficient, a zero scale, a
// NaN centre.
TEST(Warp, ValidityRules) {
  const PolynomialWarp good{1, 1.0, 2.0, 3.0, {1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}};
  EXPECT_TRUE(good.is_valid());
  auto bad = good;
  bad.x_coefficients.push_back(1.0);
  EXPECT_FALSE(bad.is_valid());
  bad = good;
  bad.y_coefficients[1] = INFINITY;
  EXPECT_FALSE(bad.is_valid());
  bad = good;
  bad.scale = 0.0;
  EXPECT_FALSE(bad.is_valid());
  bad = good;
  bad.centre_y = NAN;
  EXPECT_FALSE(bad.is_valid());
}

}  // namespace
}  // namespace quorb_stacking::registration
