/*
 * Tests for parse_tour_stop. One test builds the expected TourStop values field by field and
 * compares whole parsed stops against them. The other checks that each malformed text is refused
 * with its exact message and with the Options error kind.
 */
#include "quorb_parallax/tour/stop_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorb_base/test_support/expected.hpp"

namespace quorb_parallax::tour {
namespace {

using pipeline::TourStop;
using quorb_base::test_support::is_error;

// The expected "whole" stop carries a travel of 5 to match the parser's default. "untitled" copies
// it, so it keeps that travel and has no title.
TEST(ParseTourStop, PlacesKeysQuotesAndDefaults) {
  TourStop whole;
  whole.travel = 5.0;
  TourStop full;
  full.focus = std::pair{120.5, -3.0};
  full.depth = 410.0;
  full.title = "M 42 \"Orion\" \\ nebula";
  full.dolly = 0.8;
  full.zoom = 2.0;
  full.turn = -10.0;
  full.pan = 0.25;
  full.travel = 6.0;
  full.hold = 1.0;
  full.spin = 15.0;
  full.push = 0.5;
  TourStop untitled = whole;
  untitled.focus = std::pair{10.0, 20.0};
  struct Case {
    std::string text;
    TourStop stop;
  };
  const Case cases[] = {
      {"whole", whole},
      {"  whole\u3000", whole},  // Unicode white space around the words
      {"120.5,-3 dolly=0.8 zoom=2 rotate=-10 pan=0.25 travel=6 hold=1 spin=15 push=0.5 "
       "depth=410 title=\"M 42 \\\"Orion\\\" \\\\ nebula\"",
       full},
      {"\" 10 , 20\" title=A title=", untitled},  // quoted X,Y; the last title wins
  };
  for (const Case& c : cases) {
    auto stop = parse_tour_stop(c.text);
    ASSERT_TRUE(stop) << c.text << ": " << stop.error().message();
    EXPECT_EQ(*stop, c.stop) << c.text;
  }
}

TEST(ParseTourStop, RefusalsNameTheWordAtFault) {
  const std::pair<std::string, std::string> cases[] = {
      {"w", "a stop's place is X,Y or whole; got w"},
      {"10, 20", ": cannot parse float from empty string"},
      {"a,1", "a: invalid float literal"},
      {"whole title=\"open", "a stop has an unclosed quote: whole title=\"open"},
      {"whole title=\"open\\", "a stop has an unclosed quote: whole title=\"open\\"},
      {"", "a stop needs a place, X,Y or whole"},
      {"   ", "a stop needs a place, X,Y or whole"},
      {"100;200", "a stop's place is X,Y or whole; got 100;200"},
      {"100,200 size=2",
       "a stop takes dolly, zoom, rotate, pan, travel, hold, spin, push, depth and title; got "
       "size"},
      {"100,200 size=big", "size=big: invalid float literal"},
      {"100,200 zoom=", "zoom=: cannot parse float from empty string"},
      {"100,200 zoom", "expected key=value in a stop; got zoom"},
  };
  for (const auto& [text, message] : cases) {
    auto stop = parse_tour_stop(text);
    EXPECT_PRED_FORMAT2(is_error, stop, message) << text;
    // The kind is read only when parsing failed, since a stop that parsed has no error to ask
    // about.
    if (!stop) {
      EXPECT_EQ(stop.error().kind(), Error::Kind::kOptions) << text;
    }
  }
}

}  // namespace
}  // namespace quorb_parallax::tour
