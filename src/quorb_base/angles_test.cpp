/*
 * Checks the angle constants at compile time against literal doubles and both wrap helpers against
 * one table, including the tiny negative input where they differ and the non-finite inputs that
 * give NaN.
 */
#include "quorb_base/angles.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorb_base {
namespace {

// The constants are the very doubles every former spelling gave.
static_assert(kDegToRad == M_PI / 180.0);
static_assert(kDegToRad == 0.017453292519943295);
static_assert(kRadToDeg == 180.0 / M_PI);
static_assert(kRadToDeg == 57.29577951308232);
static_assert(kDegToRad == 3.14159265358979323846 / 180.0);
static_assert(kArcsecToRad == 4.84813681109536e-6);
static_assert(kArcsecToRad == kDegToRad / 3600.0);

TEST(Angles, WrapTable) {
  struct Case {
    double in;
    double wrapped;
    double upto_360;
  } cases[] = {
      {0.0, 0.0, 0.0},       {359.5, 359.5, 359.5}, {360.0, 0.0, 0.0},    {725.0, 5.0, 5.0},
      {-90.0, 270.0, 270.0}, {-360.0, -0.0, -0.0},  {-1e-20, 0.0, 360.0}, {-720.25, 359.75, 359.75},
  };
  // EXPECT_EQ compares exactly. For -360, fmod gives -0.0, which is not below 0.0 and so is
  // returned, and it equals 0.0. For -1e-20, adding 360 rounds to 360, which only wrap_degrees
  // folds to 0.
  for (const auto& c : cases) {
    EXPECT_EQ(wrap_degrees(c.in), c.wrapped) << c.in;
    EXPECT_EQ(wrap_degrees_upto_360(c.in), c.upto_360) << c.in;
  }
  const double inf = std::numeric_limits<double>::infinity();
  for (const double v : {std::nan(""), inf, -inf}) {
    EXPECT_TRUE(std::isnan(wrap_degrees(v)));
    EXPECT_TRUE(std::isnan(wrap_degrees_upto_360(v)));
  }
}

TEST(Angles, ConversionsRoundTripKnownAngles) {
  // Exact equality is required here, not just closeness: each product must round back to the very
  // double.
  EXPECT_EQ(180.0 * kDegToRad, M_PI);
  EXPECT_EQ(M_PI * kRadToDeg, 180.0);
  EXPECT_DOUBLE_EQ(std::sin(30.0 * kDegToRad), 0.5);
}

}  // namespace
}  // namespace quorb_base
