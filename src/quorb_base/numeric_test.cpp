/*
 * Tests the float total order and the saturating cast. Special values must sort in IEEE total
 * order, float and double must agree, and saturating_cast must map NaN to zero, truncate towards
 * zero and clamp at both ends of several integer widths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_base/total_order.hpp"

namespace quorb_base {
namespace {

TEST(TotalOrder, RanksSpecialValuesAsIeeeTotalOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // -nan is the quiet NaN with its sign bit set, so it must sort before -inf.
  std::vector<double> v{1.0, nan, -0.0, -inf, 0.0, -nan, -1.0, inf};
  std::sort(v.begin(), v.end(), TotalLess{});
  EXPECT_TRUE(std::isnan(v[0]) && std::signbit(v[0]));
  EXPECT_EQ(v[1], -inf);
  EXPECT_EQ(v[2], -1.0);
  EXPECT_TRUE(v[3] == 0.0 && std::signbit(v[3]));
  EXPECT_TRUE(v[4] == 0.0 && !std::signbit(v[4]));
  EXPECT_EQ(v[5], 1.0);
  EXPECT_EQ(v[6], inf);
  EXPECT_TRUE(std::isnan(v[7]) && !std::signbit(v[7]));
}

TEST(TotalOrder, FloatAndDoubleAgree) {
  const float values[] = {
      -std::numeric_limits<float>::infinity(), -3.5f, -1e-40f, -0.0f, 0.0f, 1e-40f, 2.0f,
      std::numeric_limits<float>::max()};
  // Each neighbouring pair must be strictly ordered one way and not the other; ±1e-40f are
  // subnormal floats.
  for (std::size_t i = 0; i + 1 < std::size(values); ++i) {
    EXPECT_TRUE(total_less(values[i], values[i + 1])) << i;
    EXPECT_TRUE(total_less(double(values[i]), double(values[i + 1]))) << i;
    EXPECT_FALSE(total_less(values[i + 1], values[i])) << i;
  }
  EXPECT_EQ(total_cmp(1.0f, 1.0f), std::strong_ordering::equal);
}

TEST(SaturatingCast, ClampsTruncatesAndMapsNanToZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(saturating_cast<std::int32_t>(nan), 0);
  EXPECT_EQ(saturating_cast<std::int32_t>(2.9), 2);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2.9), -2);
  EXPECT_EQ(saturating_cast<std::int32_t>(1e300), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_cast<std::int32_t>(-1e300), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_cast<std::uint8_t>(-0.5), 0);
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.9), 255);
  EXPECT_EQ(saturating_cast<std::uint8_t>(256.0), 255);
  // This double is 2^64, one past the uint64 maximum, so it clamps rather than wraps.
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.8446744073709552e19),
            std::numeric_limits<std::uint64_t>::max());
  // 2^63 equals hi + 1 for int64 and clamps to max; -2^63 equals lo exactly.
  EXPECT_EQ(saturating_cast<std::int64_t>(9.2233720368547758e18),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-9.2233720368547758e18),
            std::numeric_limits<std::int64_t>::min());
  // In float this literal rounds to 2^31, which equals hi + 1 and so clamps.
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483647.5f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_cast<std::uint16_t>(std::numeric_limits<float>::infinity()), 65535);
}

}  // namespace
}  // namespace quorb_base
