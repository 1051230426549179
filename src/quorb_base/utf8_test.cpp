/*
 * Table tests for the UTF-8 helpers: validation against overlong, surrogate, out-of-range and
 * cut-short forms, lossy conversion with one U+FFFD per maximal subpart, the strict and lenient
 * decoders side by side, and round trips through append_utf8 across every length boundary.
 */
#include "quorb_base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorb_base {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, ValidationTable) {
  // The \0inside row is seven bytes through the sv literal, so a NUL byte inside the text must
  // pass as plain ASCII.
  struct Case {
    std::string_view bytes;
    bool valid;
  } cases[] = {
      {""sv, true},
      {"plain ascii"sv, true},
      {"\xC3\xA9"sv, true},          // é
      {"\xE2\x82\xAC"sv, true},      // €
      {"\xF0\x9F\x98\x80"sv, true},  // U+1F600
      {"\xF4\x8F\xBF\xBF"sv, true},  // U+10FFFF
      {"\0inside"sv, true},
      {"\xC0\x80"sv, false},          // overlong NUL
      {"\xC1\xBF"sv, false},          // overlong
      {"\xE0\x9F\xBF"sv, false},      // overlong three-byte form
      {"\xED\xA0\x80"sv, false},      // surrogate U+D800
      {"\xF0\x8F\xBF\xBF"sv, false},  // overlong four-byte form
      {"\xF4\x90\x80\x80"sv, false},  // past U+10FFFF
      {"\xF5\x80\x80\x80"sv, false},
      {"\x80"sv, false},      // stray continuation byte
      {"\xE2\x82"sv, false},  // cut short at the end
      {"a\xC3"sv, false},
      {"\xC3\x28"sv, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
}

TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  // After ED only 80 to 9F may follow, so ED A0 80 is three one-byte subparts and three
  // replacements, while E2 82 is one two-byte subpart and one replacement; F4 90 80 80 likewise
  // fails at its second byte, giving four.
  struct Case {
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"ok \xC3\xA9"sv, "ok \xC3\xA9"sv},
      {"\x80"sv, "\xEF\xBF\xBD"sv},
      {"\xE2\x82"sv, "\xEF\xBF\xBD"sv},  // one subpart, one replacement
      {"\xE2\x82x"sv,
       "\xEF\xBF\xBD"
       "x"sv},
      {"\xC0\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},  // C0 never starts a sequence
      {"\xED\xA0\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"\xF0\x9F\x98"sv, "\xEF\xBF\xBD"sv},
      {"\xF4\x90\x80\x80"sv, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << testing::PrintToString(std::string(c.bytes));
}

// For the surrogate and overlong rows the strict decoder rejects the second byte and reports
// length 1, while the lenient decoder takes the length from the lead byte and keeps the raw bits,
// so C0 A0 gives (0 << 6) | 0x20 = U+0020.
TEST(Utf8, DecodeStrictAndLenient) {
  struct Case {
    std::string_view bytes;
    char32_t strict_code;
    std::size_t strict_length;
    char32_t lenient_code;
    std::size_t lenient_length;
  } cases[] = {
      {"A"sv, U'A', 1, U'A', 1},
      {"\xC3\xA9"sv, 0xE9, 2, 0xE9, 2},
      {"\xF0\x9F\x98\x80"sv, 0x1F600, 4, 0x1F600, 4},
      {"\xED\xA0\x80"sv, 0xFFFD, 1, 0xD800, 3},  // a surrogate keeps its value when lenient
      {"\xC0\xA0"sv, 0xFFFD, 1, 0x20, 2},        // so does an overlong form
      {"\xE2\x82"sv, 0xFFFD, 2, 0xFFFD, 1},      // cut short
      {"\xE2\x28\xAC"sv, 0xFFFD, 1, 0xFFFD, 3},  // bad continuation byte
      {"\x80"sv, 0xFFFD, 1, 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    const auto s = decode_utf8(c.bytes, 0);
    const auto l = decode_utf8_lenient(c.bytes, 0);
    const std::string shown = testing::PrintToString(std::string(c.bytes));
    EXPECT_EQ(s.code, c.strict_code) << shown;
    EXPECT_EQ(s.length, c.strict_length) << shown;
    EXPECT_EQ(l.code, c.lenient_code) << shown;
    EXPECT_EQ(l.length, c.lenient_length) << shown;
  }
}

TEST(Utf8, AppendEncodesEveryLengthAndRoundTrips) {
  // The values sit on each side of the 1-, 2-, 3- and 4-byte boundaries and at the top of the
  // range, so the decoded code must return c and its length must equal every byte written.
  for (const char32_t c :
       {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
        char32_t{0xFFFD}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    append_utf8(s, c);
    EXPECT_TRUE(is_valid_utf8(s)) << static_cast<unsigned>(c);
    const auto d = decode_utf8(s, 0);
    EXPECT_EQ(d.code, c);
    EXPECT_EQ(d.length, s.size());
  }
  std::string s;
  append_utf8(s, 0x20AC);
  EXPECT_EQ(s, "\xE2\x82\xAC");
}

// These compile-time checks keep utf8_sequence_length and is_valid_utf8 usable in constant
// expressions.
static_assert(is_valid_utf8("\xC3\xA9"));
static_assert(!is_valid_utf8("\xC0\x80"));

}  // namespace
}  // namespace quorb_base
