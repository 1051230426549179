// Tests of header card parsing and the value classifier.
#include "quorb_fits/header.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "quorb_base/test_support/expected.hpp"
#include "quorb_fits/internal/test_files.hpp"

namespace quorb_fits {
namespace {

using testing::header_blocks;
using HV = HeaderValue;

// Views the string's bytes without a copy, so the string must outlive the span; every caller
// passes a named local or a temporary that lives for the whole call.
std::span<const std::byte> bytes_of(const std::string& s) {
  return std::as_bytes(std::span(s));
}

TEST(ParseHeaderValue, ClassifiesValueTexts) {
  struct Case {
    std::string text;
    HV expected;
  };
  // The cases cover quoted forms (folding, trailing blanks, unterminated), D exponents, 64-bit
  // overflow into Float, comment stripping, lowercase t as Raw, and text that no numeric parse
  // accepts.
  const Case cases[] = {
      {"-32", HV::integer(-32)},
      {"1.5D2", HV::floating(150.0)},
      {"1.5d2", HV::floating(150.0)},
      {"'M 31    '", HV::string("M 31")},
      {"'  M31'", HV::string("  M31")},
      {"'it''s'", HV::string("it's")},
      {"'open", HV::string("open")},
      {"'a' / say 'b'", HV::string("a")},
      {"T", HV::logical(true)},
      {"F", HV::logical(false)},
      {"t", HV::raw("t")},
      {"/ only a comment", HV::raw("")},
      {"      ", HV::raw("")},
      {"99999999999999999999", HV::floating(1e20)},
      {"+", HV::raw("+")},
      {"1 2", HV::raw("1 2")},
      {"  +42 / answer", HV::integer(42)},
      {"-9223372036854775808", HV::integer(INT64_MIN)},
      {"1.", HV::floating(1.0)},
      {".5e-1", HV::floating(0.05)},
      {"1e", HV::raw("1e")},
      {"-Infinity", HV::floating(-INFINITY)},
      {"0x10", HV::raw("0x10")},
  };
  for (const auto& c : cases) {
    // Equality is the defaulted one, comparing kind and payload; streaming the text names the
    // failing case.
    EXPECT_EQ(parse_header_value(c.text), c.expected) << c.text;
  }
  // NaN is checked apart from the table because defaulted equality never holds for a NaN Float.
  const HV nan = parse_header_value("NaN");
  ASSERT_TRUE(nan.is_float());
  EXPECT_TRUE(std::isnan(nan.float_value()));
}

TEST(HeaderValue, NumericViews) {
  // String values are trimmed before parsing, but as_f64 accepts no D exponent.
  EXPECT_EQ(HV::string(" 3.5 ").as_f64(), 3.5);
  EXPECT_EQ(HV::string("1.5D2").as_f64(), std::nullopt);
  EXPECT_EQ(HV::logical(true).as_f64(), std::nullopt);
  EXPECT_EQ(HV::integer(7).as_f64(), 7.0);
  EXPECT_EQ(HV::raw("7").as_f64(), std::nullopt);
  // Float to integer truncates toward zero and saturates, and NaN gives 0.
  EXPECT_EQ(HV::floating(-2.9).as_i64(), -2);
  EXPECT_EQ(HV::floating(NAN).as_i64(), 0);
  EXPECT_EQ(HV::floating(1e30).as_i64(), INT64_MAX);
  EXPECT_EQ(HV::floating(-1e30).as_i64(), INT64_MIN);
  // as_i64 never parses strings.
  EXPECT_EQ(HV::string("5").as_i64(), std::nullopt);
}

TEST(ParseHeaderCards, KeyedCardsCommentaryAndLength) {
  const std::string bytes = header_blocks({
      "SIMPLE  =                    T / conforms",
      "BITPIX  =                  -32",
      "DATE-OBS='2024-01-01'",
      "KEY     =1",
      "KEY2      = 5",
      "HISTORY first step",
      "COMMENT = not a value card",
      "        stray text under a blank keyword",
      "LONGSTR = 'abc&'",
      "HISTORY between",
      "CONTINUE  'def&'",
      "CONTINUE  'ghi'",
      "NOCONT  = 'plain'",
      "CONTINUE  'ignored'",
      "AMP     = 'x&'",
      "CONTINUE  42",
      "HIERARCH ESO DET DIT = 1.5 / seconds",
      "HIERARCH A/B = 1",
      "HIERARCH O'B = 1",
      "HIERARCH NO EQUALS",
      "OBJECT  = 'M 31'",
      "OBJECT  = 'second'",
  });
  auto parsed = parse_header_cards(bytes_of(bytes));
  ASSERT_TRUE(parsed) << parsed.error().message();
  const auto& [h, length] = *parsed;
  // Every card fits in one block, so the header is 2880 bytes long.
  EXPECT_EQ(length, 2880u);
  // Missing from the expected list: KEY2 (its '=' is not in column 9), the HIERARCH cards with
  // '/', a quote or no '=', and the CONTINUE cards after NOCONT and AMP. Both OBJECT cards are
  // kept.
  const std::vector<HeaderCard> expected = {
      {"SIMPLE", HV::logical(true)},
      {"BITPIX", HV::integer(-32)},
      {"DATE-OBS", HV::string("2024-01-01")},
      {"KEY", HV::integer(1)},
      {"LONGSTR", HV::string("abcdefghi")},
      {"NOCONT", HV::string("plain")},
      {"AMP", HV::string("x&")},
      {"ESO DET DIT", HV::floating(1.5)},
      {"OBJECT", HV::string("M 31")},
      {"OBJECT", HV::string("second")},
  };
  EXPECT_EQ(h.cards, expected);
  EXPECT_EQ(h.history, (std::vector<std::string>{"first step", "between"}));
  EXPECT_EQ(h.comments, (std::vector<std::string>{"= not a value card"}));
  // Lookup returns the first duplicate and compares keywords case-sensitively.
  EXPECT_EQ(h.find("OBJECT")->text(), "M 31");
  EXPECT_EQ(h.find("object"), nullptr);
}

TEST(ParseHeaderCards, EndInThirdBlockAndTrailingBytes) {
  // Three whole blocks with END in the last give 8640 bytes. The blank middle block adds no cards,
  // and the 5000 trailing bytes are never read.
  std::string bytes = header_blocks({"A       = 1"}, false);
  bytes += std::string(2880, ' ');
  bytes += header_blocks({"B       = 2"});
  bytes += std::string(5000, 'x');
  auto parsed = parse_header_cards(bytes_of(bytes));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->second, 8640u);
  EXPECT_EQ(parsed->first.cards.size(), 2u);
}

TEST(ParseHeaderCards, Failures) {
  const auto message = [](const std::string& bytes) {
    auto r = parse_header_cards(bytes_of(bytes));
    return quorb_base::test_support::outcome(r);
  };
  // Fewer than 2880 bytes means no block is scanned at all.
  EXPECT_EQ(message(std::string(2879, ' ')), "malformed FITS: header runs past EOF");
  EXPECT_EQ(message(header_blocks({"A       = 1"}, false)), "malformed FITS: header runs past EOF");
  // An END card in a partial trailing block is not seen.
  EXPECT_EQ(message(std::string(2880, ' ') + "END"), "malformed FITS: header runs past EOF");
  // Invalid bytes in the keyword columns fail the whole parse.
  EXPECT_EQ(message(header_blocks({"\xff\xff      = 1"})), "malformed FITS: non-ASCII keyword");
  // Invalid bytes in a value or a HISTORY text are replaced by the lossy decoding, not rejected.
  auto lossy = parse_header_cards(bytes_of(header_blocks({"V       = 'a\xff'", "HISTORY x\xffy"})));
  ASSERT_TRUE(lossy);
  EXPECT_EQ(lossy->first.cards[0].value, HV::string("a\xEF\xBF\xBD"));
  EXPECT_EQ(lossy->first.history[0], "x\xEF\xBF\xBDy");
}

}  // namespace
}  // namespace quorb_fits
