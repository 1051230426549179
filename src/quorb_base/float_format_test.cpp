/*
 * Pins the text of each formatting function against rows of value and expected text, printing the
 * expected text when a row fails. The rows cover the three positional layouts, the switch to an
 * exponent in the debug form, printf rounding in the fixed form and exponent trimming in the
 * scientific form. Each function is also checked on the special values.
 */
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

// The float overloads take float's own shortest digits, so 0.1f prints "0.1" and not the longer
// text of its value widened to double.
TEST(FormatFloat, SinglePrecisionUsesItsOwnShortestDigits) {
  EXPECT_EQ(format_float(0.1f), "0.1");
  EXPECT_EQ(format_float(1.4826f), "1.4826");
  EXPECT_EQ(format_float(16777216.0f), "16777216");
}

// 1e15 stays positional with ".0", 1e16 switches to the exponent, and 0.0001, exactly the lower
// bound, stays positional: these rows mark the debug form's two thresholds.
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

// -0.004 keeps its minus sign after rounding to "-0.00".
TEST(FormatFixed, DigitsSignsAndSpecialValues) {
  struct Case {
    double v;
    int decimals;
    bool plus;
    const char* text;
  } cases[] = {
      {1.23456, 2, false, "1.23"},
      {1.235, 2, false, "1.24"},  // 1.235 is stored just above the half
      {-0.004, 2, false, "-0.00"},
      {0.5, 0, false, "0"},  // round half to even
      {1.5, 0, false, "2"},
      {12.0, 3, true, "+12.000"},
      {-12.0, 3, true, "-12.000"},
      {1e20, 1, false, "100000000000000000000.0"},
      {std::numeric_limits<double>::quiet_NaN(), 2, false, "NaN"},
      {std::numeric_limits<double>::quiet_NaN(), 2, true, "NaN"},
      {std::numeric_limits<double>::infinity(), 2, false, "inf"},
      {std::numeric_limits<double>::infinity(), 2, true, "+inf"},
      {-std::numeric_limits<double>::infinity(), 2, true, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.v, c.decimals, c.plus), c.text) << c.text;
}

// denorm_min and 1.5e-300 need three exponent digits, and 0.0 keeps all its decimals with the
// exponent "E0".
TEST(FormatScientific, BareExponentForms) {
  struct Case {
    double v;
    int decimals;
    const char* text;
  } cases[] = {
      {1.5, 12, "1.500000000000E0"},
      {-1.23e-4, 12, "-1.230000000000E-4"},
      {2000.0, 13, "2.0000000000000E3"},
      {0.0, 13, "0.0000000000000E0"},
      {-0.0, 12, "-0.000000000000E0"},
      {1.5e-300, 13, "1.5000000000000E-300"},
      {1e100, 12, "1.000000000000E100"},
      {9.9999999999999e9, 2, "1.00E10"},  // rounding carries into the exponent
      {std::numeric_limits<double>::denorm_min(), 12, "4.940656458412E-324"},
      {std::numeric_limits<double>::quiet_NaN(), 12, "NaN"},
      {std::numeric_limits<double>::infinity(), 12, "inf"},
      {-std::numeric_limits<double>::infinity(), 12, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_scientific(c.v, c.decimals), c.text) << c.text;
}

}  // namespace
}  // namespace quorb_base
