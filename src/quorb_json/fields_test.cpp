// Value readers and variants: what a wrong value is called in the error.
#include "quorb_json/fields.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorb_json {
namespace {

TEST(JsonFields, ValueReadersNameWhatTheyFound) {
  // One value of each kind. The string holds an escaped quote, so describe must re-escape it in
  // the message.
  auto v = parse("[\"x\\\"y\",-1,18446744073709551615,1.5,true,null,{},[]]");
  ASSERT_TRUE(v);
  const auto& i = v->items;
  EXPECT_EQ(read_u64(i[0]).error().text, R"(invalid type: string "x\"y", expected u64)");
  // -1 is a number of the wrong sign, so it is an invalid value rather than an invalid type.
  EXPECT_EQ(read_u64(i[1]).error().text, "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_i64(i[2]).error().text,
            "invalid value: integer `18446744073709551615`, expected i64");
  EXPECT_EQ(read_u64(i[3]).error().text, "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(read_f64(i[4]).error().text, "invalid type: boolean `true`, expected f64");
  EXPECT_EQ(read_f32(i[5]).error().text, "invalid type: null, expected f32");
  EXPECT_EQ(read_f64(i[6]).error().text, "invalid type: map, expected f64");
  EXPECT_EQ(read_bool(i[7]).error().text, "invalid type: sequence, expected a boolean");
  // Integers also read as floating point, and the largest u64 reads as u64 even though i64 refuses
  // it.
  EXPECT_EQ(*read_f64(i[1]), -1.0);
  EXPECT_EQ(*read_u64(i[2]), 18446744073709551615ULL);
  EXPECT_EQ(*read_f32(i[3]), 1.5F);
}

TEST(JsonFields, VariantsFromStringOrNullObject) {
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
  // The cases cover the string form, the null-object form, a case mismatch, an object with a
  // non-null value and a bare number.
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v);
    auto r = read_variant(*v, "E", names);
    // A success prints the index and a failure prints the text, so one expectation column checks
    // both outcomes.
    EXPECT_EQ(r ? std::to_string(*r) : r.error().text, c.outcome) << c.text;
  }
  constexpr std::string_view two[] = {"a", "b"};
  EXPECT_EQ(one_of(two), "`a` or `b`");
}

}  // namespace
}  // namespace quorb_json
