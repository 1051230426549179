#include "quorb_base/float_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorb_base {
namespace {

TEST(FormatFloat, PositionalShortestForms) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {83.8221, "83.8221"},
      {1.0, "1"},
      {5e-7, "0.0000005"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.0125, "0.0125"},
      {65535.0, "65535"},
      {0.75, "0.75"},
      {1e21, "1000000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.v), c.text) << c.text;
  EXPECT_EQ(format_float(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(format_float(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(FormatFloat, SinglePrecisionUsesItsOwnShortestDigits) {
  EXPECT_EQ(format_float(0.1f), "0.1");
  EXPECT_EQ(format_float(1.4826f), "1.4826");
  EXPECT_EQ(format_float(16777216.0f), "16777216");
}

TEST(FormatFloatDebug, WholeNumbersKeepPointZero) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {12.0, "12.0"},
      {7.5, "7.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {-3.25e20, "-3.25e20"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float_debug(c.v), c.text) << c.text;
  EXPECT_EQ(format_float_debug(2.0f), "2.0");
}

}  // namespace
}  // namespace quorb_base
