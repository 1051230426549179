// The writer: number forms and compact, ordered, escaped output.
#include "quorb_json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorb_json {
namespace {

// The cases pin both ends of the plain range. 0.00001 is plain and 9.999e-6 is not;
// 9999999999999998.0, just below 1e16, stays plain while 1e16 takes "e+16". 5e-324 and the largest
// double check the extremes of the exponent form.
TEST(JsonFloat, SixtyFourBitForms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1e-7, "1e-7"},         {0.00001, "0.00001"},
      {3600.0, "3600.0"},     {100.0, "100.0"},
      {0.001234, "0.001234"}, {2.5, "2.5"},
      {1.5e-7, "1.5e-7"},     {1e16, "1e+16"},
      {2.25e20, "2.25e+20"},  {9999999999999998.0, "9999999999999998.0"},
      {0.0, "0.0"},           {-0.0, "-0.0"},
      {nan, "null"},          {inf, "null"},
      {-inf, "null"},         {-12.5, "-12.5"},
      {0.1, "0.1"},           {5e-324, "5e-324"},
      {9.999e-6, "9.999e-6"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.v;
}

// The bounds of the float range are 1e-6 plain against 9e-7 in exponent form, and 1e12 plain
// against 1e13. 0.1F must give float's shortest digits. 16777216.0F is 2^24, written with all its
// digits.
TEST(JsonFloat, ThirtyTwoBitForms) {
  const struct {
    float v;
    const char* text;
  } cases[] = {
      {3.0F, "3.0"},
      {4.0F, "4.0"},
      {0.1F, "0.1"},
      {1e-6F, "0.000001"},
      {9e-7F, "9e-7"},
      {1e12F, "1000000000000.0"},
      {1e13F, "1e+13"},
      {-0.0F, "-0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {16777216.0F, "16777216.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.v), c.text) << c.v;
}

// Unlike format_f64, exponents are padded to two digits (1e-05), and the plain range is 1e-4 <=
// |x| < 1e15. Here 1e15 already takes an exponent.
TEST(JsonFloat, LibraryForm) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1e-4, "0.0001"},
      {1e-5, "1e-05"},
      {9.99e-5, "9.99e-05"},
      {1.5e-7, "1.5e-07"},
      {1e14, "100000000000000.0"},
      {1e15, "1e+15"},
      {123456789012345.6, "123456789012345.6"},
      {3.5286273780234848e16, "3.5286273780234848e+16"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5, "-2.5"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64_library(c.v), c.text) << c.v;
}

TEST(JsonWriter, CompactOrderedAndEscaped) {
  Writer w;
  w.begin_object();
  w.key("a");
  w.u64(1);
  w.key("b");
  w.begin_array();
  w.i64(-2);
  w.null();
  w.boolean(true);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("c");
  w.string("q\"\\\b\t\n\f\r\x01\x1f\xc3\xa9/");
  w.key("d");
  w.f64(1e-7);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"a":1,"b":[-2,null,true,{}],"c":"q\"\\\b\t\n\f\r\u0001\u001f)"
                      "\xc3\xa9"
                      R"(/","d":1e-7})");
}

}  // namespace
}  // namespace quorb_json
