/*
 * Table tests for the text helpers: trimming from either or both ends, ASCII-only case folding and
 * comparison, and the accepted and rejected spellings of parse_f64, including overflow, underflow,
 * signed zero and NaN.
 */
#include "quorb_base/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace quorb_base {
namespace {

using namespace std::string_view_literals;

// U+200B lies just past the 0x2000 to 0x200A range of is_unicode_white_space, so the zero-width
// space row must come back unchanged from all three trims.
TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view start;
    std::string_view end;
    std::string_view both;
  } cases[] = {
      {""sv, ""sv, ""sv, ""sv},
      {"  a b  "sv, "a b  "sv, "  a b"sv, "a b"sv},
      {"\t\n\v\f\r x"sv, "x"sv, "\t\n\v\f\r x"sv, "x"sv},
      {"\xC2\xA0x\xE3\x80\x80"sv, "x\xE3\x80\x80"sv, "\xC2\xA0x"sv, "x"sv},  // U+00A0, U+3000
      {"\xE2\x80\xAFx\xE2\x80\xA8"sv, "x\xE2\x80\xA8"sv, "\xE2\x80\xAFx"sv, "x"sv},
      {"\xE2\x80\x8Bx"sv, "\xE2\x80\x8Bx"sv, "\xE2\x80\x8Bx"sv, "\xE2\x80\x8Bx"sv},  // ZWSP stays
      {"   "sv, ""sv, ""sv, ""sv},
      {" x\xE2\x80"sv, "x\xE2\x80"sv, " x\xE2\x80"sv, "x\xE2\x80"sv},  // cut-short tail stays
  };
  for (const auto& c : cases) {
    // Several inputs are not valid UTF-8 on their own, so the input is printed through gtest's
    // escaping to name the failing case.
    const std::string shown = testing::PrintToString(std::string(c.in));
    EXPECT_EQ(trim_unicode_white_space_start(c.in), c.start) << shown;
    // In the cut-short row the last character is taken to start at E2; its lenient decode is one
    // byte long while two bytes remain, so the end trim stops and returns the text whole.
    EXPECT_EQ(trim_unicode_white_space_end(c.in), c.end) << shown;
    EXPECT_EQ(trim_unicode_white_space(c.in), c.both) << shown;
  }
}

TEST(Ascii, FoldingTouchesLettersOnly) {
  EXPECT_EQ(to_ascii_lower("RGGB Top-Down 09 [_]"), "rggb top-down 09 [_]");
  EXPECT_EQ(to_ascii_upper("rggb top-down 09 {|}"), "RGGB TOP-DOWN 09 {|}");
  // Both bytes of the é sequence are above 0x7F and outside a-z, so upper-casing leaves them as
  // they are.
  EXPECT_EQ(to_ascii_upper("\xC3\xA9"), "\xC3\xA9");
  // '@' and '`' sit one below 'A' and 'a', so these catch an off-by-one lower bound in either
  // folding.
  EXPECT_EQ(ascii_lower('@'), '@');
  EXPECT_EQ(ascii_upper('`'), '`');
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"ZBLANK"sv, "zblank"sv, true}, {"Rice_1"sv, "RICE_1"sv, true}, {""sv, ""sv, true},
      {"abc"sv, "abcd"sv, false},     {"["sv, "{"sv, false},          {"@"sv, "`"sv, false},
  };
  for (const auto& c : cases) EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " " << c.b;
  for (const auto& c : cases) {
    EXPECT_EQ(starts_with_ascii_nocase(c.a, c.b), c.equal) << c.a << " " << c.b;
    // Only the first prefix.size() bytes are compared, so an extra byte after the text changes
    // nothing; abc against abcd stays false because abcx differs at the fourth byte.
    EXPECT_EQ(starts_with_ascii_nocase(std::string(c.a) + "x", c.b), c.equal) << c.a << " " << c.b;
  }
  EXPECT_TRUE(starts_with_ascii_nocase("abcd", "ABC"));
  EXPECT_FALSE(starts_with_ascii_nocase("ab", "abc"));
}

// 0.1 must equal the double literal exactly, which needs correct rounding; 1e400 and 1e-400 are
// outside the range, so from_chars reports an error and the value comes from strtod_l as infinity
// or zero.
TEST(ParseF64, AcceptedForms) {
  struct Case {
    std::string_view text;
    double value;
  } cases[] = {
      {"0"sv, 0.0},
      {"42"sv, 42.0},
      {"-2.5"sv, -2.5},
      {"+.5"sv, 0.5},
      {"5."sv, 5.0},
      {"1e3"sv, 1000.0},
      {"1E-3"sv, 0.001},
      {"1.5e+2"sv, 150.0},
      {"0.1"sv, 0.1},
      {"1e400"sv, std::numeric_limits<double>::infinity()},
      {"-1e400"sv, -std::numeric_limits<double>::infinity()},
      {"1e-400"sv, 0.0},
      {"4.9406564584124654e-324"sv, std::numeric_limits<double>::denorm_min()},
      {"inf"sv, std::numeric_limits<double>::infinity()},
      {"-Infinity"sv, -std::numeric_limits<double>::infinity()},
      {"+INF"sv, std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    const auto v = parse_f64(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // The sign is split off before parsing and applied afterwards, so -0 parses as 0 and is then
  // negated into a zero with its sign bit set.
  EXPECT_TRUE(std::signbit(*parse_f64("-0")));
  // This text takes the strtod_l path, which parses the whole original text including the minus
  // sign, so the underflowed zero is negative too.
  EXPECT_TRUE(std::signbit(*parse_f64("-1e-400")));
  for (const auto text : {"nan"sv, "NaN"sv, "-nan"sv, "+NAN"sv})
    EXPECT_TRUE(std::isnan(parse_f64(text).value_or(0.0))) << text;
  // The quiet NaN is negated when the text has a minus sign, which sets its sign bit.
  EXPECT_TRUE(std::signbit(*parse_f64("-nan")));
}

// Each text breaks one rule: no mantissa digit, no exponent digit, a second point or sign,
// surrounding blanks, another exponent letter, hexadecimal, a partial or extended word, or a comma
// or underscore separator.
TEST(ParseF64, RejectedForms) {
  for (const auto text :
       {""sv,     "+"sv,       "-"sv,    "."sv,  "+."sv,  "e5"sv,   ".e5"sv, "1e"sv,
        "1e+"sv,  "1.5.2"sv,   " 1"sv,   "1 "sv, "+-1"sv, "--1"sv,  "1d3"sv, "1D3"sv,
        "0x10"sv, "infinit"sv, "nanx"sv, "in"sv, "1,5"sv, "1_000"sv})
    EXPECT_FALSE(parse_f64(text).has_value()) << text;
}

}  // namespace
}  // namespace quorb_base
