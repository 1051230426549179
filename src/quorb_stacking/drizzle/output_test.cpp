/*
 * Checks scale_reference_cards one keyword rule at a time, each row with its own scale, then
 * checks that a mixed header keeps its length, order and untouched cards. Values are compared
 * exactly, so each expected number either comes out exact or is computed here with the same
 * expression the code uses.
 */
#include "quorb_stacking/drizzle/output.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorb_stacking::drizzle {
namespace {

using fits::HeaderCard;
using quorb_fits::HeaderValue;

// One row holds a card's keyword and value, the scale to apply, and the exact value expected back,
// type included.
struct Case {
  const char* keyword;
  HeaderValue value;
  std::uint32_t scale;
  HeaderValue want;
};

// Some rows need a note. Integer 100 at scale 1 still comes back as Float 100.0. CRPIX 100 at
// scale 3 gives (100 − 0.5)·3 + 0.5 = 299. AP_+1_-1 has power 1 − 1 + 1 = 1, so 0.5 doubles.
// "+-1", an empty index, a third index and an index past 32 bits all leave the card alone, and the
// lowercase keyword matches no rule.
TEST(ScaleReferenceCards, EachRuleAndWhatStaysUnchanged) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"CRPIX1", HeaderValue::floating(512.5), 2, HeaderValue::floating(1024.5)},
      {"CRPIX2", HeaderValue::floating(0.5), 4, HeaderValue::floating(0.5)},
      {"CRPIX1", HeaderValue::string(" 512.5 "), 2, HeaderValue::floating(1024.5)},
      {"CRPIX1", HeaderValue::integer(100), 1, HeaderValue::floating(100.0)},
      {"CRPIX1", HeaderValue::integer(100), 3, HeaderValue::floating(299.0)},
      {"CDELT1", HeaderValue::floating(-2.0e-4), 2, HeaderValue::floating(-1.0e-4)},
      {"CDELT2", HeaderValue::floating(3.0e-4), 3, HeaderValue::floating(3.0e-4 * (1.0 / 3.0))},
      // 7e-5 × (1 / 3) and 7e-5 / 3 differ in their last bit: the pixel sizes take the former.
      {"CDELT1", HeaderValue::floating(7.0e-5), 3, HeaderValue::floating(7.0e-5 * (1.0 / 3.0))},
      {"CD1_2", HeaderValue::floating(7.0e-5), 3, HeaderValue::floating(7.0e-5 * (1.0 / 3.0))},
      {"CDELT1", HeaderValue::string("n/a"), 2, HeaderValue::string("n/a")},
      {"CD1_1", HeaderValue::floating(1.0e-4), 2, HeaderValue::floating(5.0e-5)},
      {"CD2_2", HeaderValue::floating(1.0e-4), 4, HeaderValue::floating(2.5e-5)},
      {"A_DMAX", HeaderValue::floating(1.5), 2, HeaderValue::floating(3.0)},
      {"B_DMAX", HeaderValue::floating(1.5), 3, HeaderValue::floating(4.5)},
      {"A_2_0", HeaderValue::floating(1.0e-6), 2, HeaderValue::floating(5.0e-7)},
      {"B_0_3", HeaderValue::floating(8.0e-9), 2, HeaderValue::floating(2.0e-9)},
      {"AP_1_0", HeaderValue::floating(3.0e-3), 2, HeaderValue::floating(3.0e-3)},
      {"BP_0_0", HeaderValue::floating(0.25), 4, HeaderValue::floating(1.0)},
      {"AP_+1_-1", HeaderValue::floating(0.5), 2, HeaderValue::floating(1.0)},
      {"AP_+-1_0", HeaderValue::floating(0.5), 2, HeaderValue::floating(0.5)},
      {"A_ORDER", HeaderValue::integer(3), 2, HeaderValue::integer(3)},
      {"A_1_", HeaderValue::floating(1.0), 2, HeaderValue::floating(1.0)},
      {"A__1", HeaderValue::floating(1.0), 2, HeaderValue::floating(1.0)},
      {"A_1_x", HeaderValue::floating(1.0), 2, HeaderValue::floating(1.0)},
      {"A_1_2_3", HeaderValue::floating(1.0), 2, HeaderValue::floating(1.0)},
      {"A_9999999999_0", HeaderValue::floating(1.0), 2, HeaderValue::floating(1.0)},
      {"CRVAL1", HeaderValue::floating(83.8), 2, HeaderValue::floating(83.8)},
      {"CTYPE1", HeaderValue::string("RA---TAN-SIP"), 2, HeaderValue::string("RA---TAN-SIP")},
      {"PC1_1", HeaderValue::floating(0.5), 2, HeaderValue::floating(0.5)},
      {"CRPIX1", HeaderValue::logical(true), 2, HeaderValue::logical(true)},
      {"CRPIX1", HeaderValue::raw("12.5x"), 2, HeaderValue::raw("12.5x")},
      {"CRPIX1", HeaderValue::string("inf"), 2, HeaderValue::string("inf")},
      {"crpix1", HeaderValue::floating(10.5), 2, HeaderValue::floating(10.5)},
  };
  std::vector<HeaderCard> in;
  for (const Case& c : cases) in.push_back({c.keyword, c.value});
  // A NaN value fails the finiteness check and is copied unchanged. It sits after the table and is
  // checked on its own, because NaN never compares equal.
  in.push_back({"CD1_2", HeaderValue::floating(nan)});
  std::vector<HeaderCard> out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Rows past the table run at scale 2; the only such row is the NaN card.
    const std::uint32_t s = i < std::size(cases) ? cases[i].scale : 2;
    // Each card goes through alone as a one-card span, so that every row can use its own scale.
    out.push_back(scale_reference_cards(std::span(in).subspan(i, 1), s).at(0));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(out[i].keyword, cases[i].keyword) << i;
    EXPECT_EQ(out[i].value, cases[i].want) << cases[i].keyword << " case " << i;
  }
  EXPECT_TRUE(out.back().value.is_float() && std::isnan(out.back().value.float_value()));
}

// Duplicated keywords are each rescaled on their own: 10 becomes (10 − 0.5)·2 + 0.5 = 19.5 and 20
// becomes 39.5. Cards with no rule compare equal as whole cards.
TEST(ScaleReferenceCards, KeepsOrderAndCount) {
  const std::vector<HeaderCard> in = {{"OBJECT", HeaderValue::string("M42")},
                                      {"CRPIX2", HeaderValue::floating(10.0)},
                                      {"EXPTIME", HeaderValue::floating(60.0)},
                                      {"CRPIX2", HeaderValue::floating(20.0)}};
  const std::vector<HeaderCard> out = scale_reference_cards(in, 2);
  ASSERT_EQ(out.size(), 4U);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[1].value, HeaderValue::floating(19.5));
  EXPECT_EQ(out[2], in[2]);
  EXPECT_EQ(out[3].value, HeaderValue::floating(39.5));
}

}  // namespace
}  // namespace quorb_stacking::drizzle
