/*
 * Tests the JSON layer against fixed expected text. They cover the exact number forms of both
 * float widths at their switch points between plain and exponent form, and the writer's comma
 * placement and escapes. On the reading side they cover kept key order, duplicates and positions,
 * syntax errors and the nesting limit, the wording of value-reader errors, and enumeration names
 * read from a string or a null-valued one-key object.
 */
#include "quorb_stacking/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace quorb_stacking::json {
namespace {

// The cases sit on both sides of each switch point: 0.00001 stays plain while 9.999e-6 takes an
// exponent, and 9999999999999998.0 stays plain while 1e16 becomes 1e+16.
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
  // Streaming c.v puts the input value into the failure output, since several cases share one
  // expected form.
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.v;
}

// The 32-bit limits differ: 1e-6F is plain but 9e-7F is not, and 1e12F is plain but 1e13F is not.
// 0.1F prints as 0.1 because the shortest float text is used, not its wider double expansion.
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

TEST(JsonReader, KeepsOrderDuplicatesAndPositions) {
  auto v = parse("{\"b\":1,\n \"a\":[true,-3,2.5,\"x\"],\"b\":null}");
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->members.size(), 3U);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[1].key, "a");
  EXPECT_EQ(v->members[1].at.line, 2U);
  EXPECT_EQ(v->members[1].at.column, 4U);
  const auto& a = v->members[1].value.items;
  ASSERT_EQ(a.size(), 4U);
  EXPECT_EQ(a[1].kind, Value::Kind::kSigned);
  EXPECT_EQ(a[1].signed_value, -3);
  EXPECT_EQ(a[2].float_value, 2.5);
  EXPECT_EQ(v->members[2].value.kind, Value::Kind::kNull);
}

// Each expected message is a substring of the full message, so most cases check only the position.
// The empty text reports column 0, and the stray 'x' after "[1] " is column 5. With kMaxDepth + 1
// brackets the refusal comes at the 129th '['; exactly kMaxDepth levels still parse.
TEST(JsonReader, SyntaxErrorsAndLimits) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
      {"{\"a\":1,}", "line 1 column 8"},
      {"[1] x", "line 1 column 5"},
      {"1e999", "number overflow parsing '1e999' at line 1 column 5"},
      {std::string(kMaxDepth + 1, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_NE(v.error().message().find(c.message), std::string::npos) << v.error().message();
  }
  EXPECT_TRUE(parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
}

// The items by index are a string, a negative integer, the u64 maximum, a float, a boolean, null,
// an empty map and an empty array. A kind that is wrong gives "invalid type", while an integer out
// of range gives "invalid value". read_f64 also takes integers.
TEST(JsonReader, ValueReadersNameWhatTheyFound) {
  auto v = parse("[\"x\\\"y\",-1,18446744073709551615,1.5,true,null,{},[]]");
  ASSERT_TRUE(v);
  const auto& i = v->items;
  EXPECT_EQ(read_u64(i[0]).error().text, R"(invalid type: string "x\"y", expected u64)");
  EXPECT_EQ(read_u64(i[1]).error().text, "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_i64(i[2]).error().text,
            "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(read_u64(i[3]).error().text, "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(read_f64(i[4]).error().text, "invalid type: boolean `true`, expected f64");
  EXPECT_EQ(read_f32(i[5]).error().text, "invalid type: null, expected f32");
  EXPECT_EQ(read_f64(i[6]).error().text, "invalid type: map, expected f64");
  EXPECT_EQ(read_bool(i[7]).error().text, "invalid type: sequence, expected a boolean");
  EXPECT_EQ(*read_f64(i[1]), -1.0);
  EXPECT_EQ(*read_u64(i[2]), 18446744073709551615ULL);
  EXPECT_EQ(*read_f32(i[3]), 1.5F);
}

// Names are matched case-sensitively. The object form only works when its single value is null; a
// map with any other value is refused as a map.
TEST(JsonReader, VariantsFromStringOrNullObject) {
  constexpr std::string_view names[] = {"one", "two", "three"};
  const struct {
    const char* text;
    std::string outcome;
  } cases[] = {
      {"\"two\"", "1"},
      {"{\"three\":null}", "2"},
      {"\"Two\"", "unknown variant `Two`, expected one of `one`, `two`, `three`"},
      {"{\"two\":1}", "invalid type: map, expected enum E"},
      {"3", "invalid type: integer `3`, expected enum E"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v);
    auto r = read_variant(*v, "E", names);
    // A success is turned into its index text so that successes and error messages share one
    // comparison.
    EXPECT_EQ(r ? std::to_string(*r) : r.error().text, c.outcome) << c.text;
  }
  constexpr std::string_view two[] = {"a", "b"};
  EXPECT_EQ(one_of(two), "`a` or `b`");
}

}  // namespace
}  // namespace quorb_stacking::json
