/*
 * Checks the TAN and SIP code against hand-worked numbers: term ordering and polynomial sums,
 * projection at and away from the reference pixel, pixel-sky round trips, and positions that
 * cannot be projected. Header tests feed keyword maps through recording lookups, so they check the
 * resulting Wcs as well as exactly which keywords were asked for and in what order. Card tests fix
 * card order, count and value types, and the text tests fix the 80-column layout and number
 * formats. The constructor tests check that scale, rotation and parity read back from the matrix.
 */
#include "quorb/wcs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorb::wcs {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// π/180, radians per degree.
constexpr double kDeg = 0.017453292519943295;

// A north-up, east-left system with no SIP: both diagonal entries are negative, so x grows towards
// smaller ra and y towards smaller dec.
Wcs linear(double ra, double dec, double scale_deg = 1.0 / 3600.0) {
  Wcs w;
  w.crval = {ra, dec};
  w.crpix = {100.0, 50.0};
  w.cd = {{{-scale_deg, 0.0}, {0.0, -scale_deg}}};
  return w;
}

// Lookups over plain maps that also record every keyword asked for.
struct Header {
  std::map<std::string, double> numbers;
  std::map<std::string, std::string> texts;
  std::vector<std::string> asked;

  // The lambdas capture this and are used only during the call.
  std::optional<Wcs> read() {
    return Wcs::from_fits_values(
        [this](std::string_view k) -> std::optional<double> {
          asked.emplace_back(k);
          auto it = numbers.find(std::string(k));
          if (it == numbers.end()) return std::nullopt;
          return it->second;
        },
        [this](std::string_view k) -> std::optional<std::string> {
          asked.emplace_back(k);
          auto it = texts.find(std::string(k));
          if (it == texts.end()) return std::nullopt;
          return it->second;
        });
  }
};

// CRPIX 1 reads as 0-based 0; the absent CD1_2 and CD2_1 count as zero.
Header tan_header() {
  Header h;
  h.texts = {{"CTYPE1", "RA---TAN"}, {"CTYPE2", "DEC--TAN"}};
  h.numbers = {{"CRVAL1", 10.0}, {"CRVAL2", 20.0}, {"CRPIX1", 1.0},
               {"CRPIX2", 1.0},  {"CD1_1", 0.001}, {"CD2_2", 0.001}};
  return h;
}

TEST(Sip, TermListsFollowTheirOrder) {
  // Term lists run p ascending, then q ascending within each p.
  EXPECT_THAT(Sip::forward_terms(2), ElementsAre(Pair(0, 2), Pair(1, 1), Pair(2, 0)));
  EXPECT_THAT(Sip::forward_terms(3), ElementsAre(Pair(0, 2), Pair(0, 3), Pair(1, 1), Pair(1, 2),
                                                 Pair(2, 0), Pair(2, 1), Pair(3, 0)));
  EXPECT_THAT(Sip::inverse_terms(1), ElementsAre(Pair(0, 0), Pair(0, 1), Pair(1, 0)));
  EXPECT_THAT(Sip::inverse_terms(0), ElementsAre(Pair(0, 0)));
  EXPECT_TRUE(Sip::forward_terms(0).empty());
  EXPECT_TRUE(Sip::forward_terms(1).empty());
  for (unsigned n = 2; n <= 9; ++n) {
    // A full triangle of order n has (n+1)(n+2)/2 terms; the forward list drops (0,0), (0,1) and
    // (1,0). For n = 3 that is 10 and 7.
    EXPECT_EQ(Sip::forward_terms(n).size(), (n + 1) * (n + 2) / 2 - 3);
    EXPECT_EQ(Sip::inverse_terms(n).size(), (n + 1) * (n + 2) / 2);
  }
}

TEST(Sip, PolynomialsUseOnlyTheCoefficientsGiven) {
  Sip sip;
  sip.order = 2;
  sip.a = {1.0, 2.0, 3.0};  // v², uv, u²
  sip.b = {4.0};            // v² only; the rest count as zero
  sip.ap = {0.5, 0.0, 0.0, 2.0};
  sip.bp = {};
  // At (2, 3): du = 1·9 + 2·6 + 3·4 = 33 and dv = 4·9. The inverse terms (0,0), (0,1), (0,2) and
  // (1,0) give 0.5 + 2·2, and the empty bp gives 0.
  const auto [du, dv] = sip.forward(2.0, 3.0);
  EXPECT_EQ(du, 9.0 + 12.0 + 12.0);
  EXPECT_EQ(dv, 36.0);
  const auto [iu, iv] = sip.inverse(2.0, 3.0);
  EXPECT_EQ(iu, 0.5 + 4.0);
  EXPECT_EQ(iv, 0.0);
}

TEST(Wcs, ReferencePixelGivesTheStoredReferenceValue) {
  // Exact equality holds because the reference pixel returns crval untouched: the forward SIP has
  // no constants and ra such as -10 or 400 is not wrapped.
  for (double ra : {-10.0, 0.0, 359.5, 400.0}) {
    Wcs w = linear(ra, 30.0);
    w.sip = Sip{{1e-5, 2e-5, 3e-5}, {1e-5, 0.0, 0.0}, {}, {}, 2};
    const auto [r, d] = w.pixel_to_world(w.crpix[0], w.crpix[1]);
    EXPECT_EQ(r, ra);
    EXPECT_EQ(d, 30.0);
  }
  // One pixel to the right moves ra down by 1 arcsec / cos dec from 400, wrapped to just under 40.
  const auto [r, d] = linear(400.0, 30.0).pixel_to_world(101.0, 50.0);
  EXPECT_GE(r, 0.0);
  EXPECT_LT(r, 360.0);
  EXPECT_NEAR(r, 40.0 - 1.0 / 3600.0 / std::cos(30.0 * kDeg), 1e-9);
  EXPECT_NEAR(d, 30.0, 1e-7);
}

TEST(Wcs, GnomonicProjectionOfAnOffset) {
  // About (0, 0) with one degree per pixel, pixel offset 1 along x is tan ξ = 1° in radians.
  Wcs w;
  w.crval = {0.0, 0.0};
  w.cd = {{{1.0, 0.0}, {0.0, 1.0}}};
  const auto [ra, dec] = w.pixel_to_world(1.0, 0.0);
  EXPECT_NEAR(ra, std::atan(kDeg) / kDeg, 1e-12);
  EXPECT_NEAR(dec, 0.0, 1e-12);
  const auto [ra2, dec2] = w.pixel_to_world(-1.0, 0.0);
  // A negative offset gives a negative ra, which wraps to just under 360.
  EXPECT_NEAR(ra2, 360.0 - std::atan(kDeg) / kDeg, 1e-12);
  EXPECT_NEAR(dec2, 0.0, 1e-12);
  const auto p = w.world_to_pixel(0.0, 1.0);
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->first, 0.0, 1e-12);
  EXPECT_NEAR(p->second, std::tan(kDeg) / kDeg, 1e-12);
}

TEST(Wcs, WorldToPixelInvertsALinearSystem) {
  // Adds a small off-diagonal term so the inverse has to undo a skew; 3000 px at 2 arcsec/px is
  // under 2°, well inside the projectable hemisphere.
  Wcs w = linear(250.0, -60.0, 2.0 / 3600.0);
  w.cd[0][1] = 1e-5;
  for (double x : {-500.0, 0.0, 100.0, 3000.0})
    for (double y : {-200.0, 50.0, 2000.0}) {
      const auto [ra, dec] = w.pixel_to_world(x, y);
      const auto p = w.world_to_pixel(ra, dec);
      ASSERT_TRUE(p);
      EXPECT_NEAR(p->first, x, 1e-7);
      EXPECT_NEAR(p->second, y, 1e-7);
    }
}

TEST(Wcs, WorldToPixelOfTheReferenceAddsTheInverseConstants) {
  // At crval u = v = 0, so only the constants act: 100 + 0.25 and 50 - 0.5; the 1e-3 coefficient
  // multiplies v = 0.
  Wcs w = linear(10.0, 20.0);
  w.sip = Sip{{}, {}, {0.25, 1e-3}, {-0.5}, 2};
  const auto p = w.world_to_pixel(10.0, 20.0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, 100.25);
  EXPECT_EQ(p->second, 49.5);
}

TEST(Wcs, UnprojectablePositionsHaveNoPixel) {
  const Wcs w = linear(0.0, 0.0);
  // 90° and 180° from crval give cos_c of 0 and -1, and the south pole is 90° from (0, 0) too; 89°
  // is still projectable.
  EXPECT_FALSE(w.world_to_pixel(90.0, 0.0));
  EXPECT_FALSE(w.world_to_pixel(180.0, 0.0));
  EXPECT_FALSE(w.world_to_pixel(0.0, -90.0));
  EXPECT_TRUE(w.world_to_pixel(89.0, 0.0));
  Wcs singular = w;
  // Its rows are proportional, so the determinant is zero; pixel_to_world inverts nothing and
  // still gives finite output.
  singular.cd = {{{1e-3, 2e-3}, {0.5e-3, 1e-3}}};
  EXPECT_FALSE(singular.world_to_pixel(0.0, 0.0));
  const auto [ra, dec] = singular.pixel_to_world(10.0, 3.0);
  EXPECT_TRUE(std::isfinite(ra) && std::isfinite(dec));
}

TEST(Wcs, CardsOfALinearSystem) {
  Wcs w = linear(10.5, -3.25);
  const auto cards = w.fits_header_cards();
  // crpix (100, 50) is written as 101 and 51.
  const std::vector<FitsCard> expected = {{"CTYPE1", std::string("RA---TAN")},
                                          {"CTYPE2", std::string("DEC--TAN")},
                                          {"CUNIT1", std::string("deg")},
                                          {"CUNIT2", std::string("deg")},
                                          {"EQUINOX", 2000.0},
                                          {"CRVAL1", 10.5},
                                          {"CRVAL2", -3.25},
                                          {"CRPIX1", 101.0},
                                          {"CRPIX2", 51.0},
                                          {"CD1_1", -1.0 / 3600.0},
                                          {"CD1_2", 0.0},
                                          {"CD2_1", 0.0},
                                          {"CD2_2", -1.0 / 3600.0}};
  EXPECT_EQ(cards, expected);
}

TEST(Wcs, CardsOfASipSystem) {
  Wcs w = linear(1.0, 2.0);
  w.sip = Sip{{1, 2, 3}, {4, 5, 6}, {7, 8, 9, 10, 11, 12}, {13, 14, 15, 16, 17, 18}, 2};
  auto cards = w.fits_header_cards();
  // 13 base cards, 2 forward orders, 3 + 3 forward coefficients, 2 inverse orders and 6 + 6
  // inverse coefficients.
  ASSERT_EQ(cards.size(), 35u);
  EXPECT_EQ(cards[0].value, FitsCardValue(std::string("RA---TAN-SIP")));
  EXPECT_EQ(cards[1].value, FitsCardValue(std::string("DEC--TAN-SIP")));
  std::vector<std::string> keys;
  for (std::size_t i = 13; i < cards.size(); ++i) keys.push_back(cards[i].keyword);
  EXPECT_THAT(
      keys, ElementsAre("A_ORDER", "B_ORDER", "A_0_2", "A_1_1", "A_2_0", "B_0_2", "B_1_1", "B_2_0",
                        "AP_ORDER", "BP_ORDER", "AP_0_0", "AP_0_1", "AP_0_2", "AP_1_0", "AP_1_1",
                        "AP_2_0", "BP_0_0", "BP_0_1", "BP_0_2", "BP_1_0", "BP_1_1", "BP_2_0"));
  EXPECT_EQ(cards[13].value, FitsCardValue(std::uint8_t{2}));
  // Index 13 is A_ORDER, 14 B_ORDER, then A_0_2, A_1_1, A_2_0 at 15 to 17.
  EXPECT_EQ(cards[17].value, FitsCardValue(3.0));  // A_2_0

  // Short lists give only as many cards as coefficients; entries past the terms are dropped.
  w.sip->a = {1.0};
  w.sip->ap = {1, 2, 3, 4, 5, 6, 7, 8};
  cards = w.fits_header_cards();
  // One A card instead of three (-2), and the 8 AP values are cut to the 6 terms (+0).
  EXPECT_EQ(cards.size(), 33u);
  EXPECT_EQ(cards[15].keyword, "A_0_2");
  EXPECT_EQ(cards[16].keyword, "B_0_2");
}

TEST(FromFitsValues, PlainTanHeader) {
  Header h = tan_header();
  const auto w = h.read();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->crval[0], 10.0);
  EXPECT_EQ(w->crval[1], 20.0);
  EXPECT_EQ(w->crpix[0], 0.0);
  EXPECT_EQ(w->crpix[1], 0.0);
  EXPECT_EQ(w->cd[0][0], 0.001);
  EXPECT_EQ(w->cd[0][1], 0.0);
  EXPECT_FALSE(w->sip);
  // CRPIX 1 becomes 0 when read and 1 again when written.
  EXPECT_EQ(w->fits_header_cards()[7].value, FitsCardValue(1.0));
  // The CD form is found, so no CDELT, PC or CROTA2 keyword is asked for, and without -SIP no
  // order keyword either.
  EXPECT_THAT(h.asked, ElementsAre("CTYPE1", "CTYPE2", "CRVAL1", "CRVAL2", "CRPIX1", "CRPIX2",
                                   "CD1_1", "CD1_2", "CD2_1", "CD2_2"));
}

TEST(FromFitsValues, RejectedHeaders) {
  struct Case {
    const char* what;
    void (*edit)(Header&);
  } cases[] = {
      {"no CTYPE2", [](Header& h) { h.texts.erase("CTYPE2"); }},
      {"TPV projection", [](Header& h) { h.texts["CTYPE1"] = "RA---TPV"; }},
      {"short CTYPE", [](Header& h) { h.texts["CTYPE2"] = "DEC--TA"; }},
      {"no CRPIX2", [](Header& h) { h.numbers.erase("CRPIX2"); }},
      {"infinite CRVAL1", [](Header& h) { h.numbers["CRVAL1"] = INFINITY; }},
      {"NaN CRVAL2", [](Header& h) { h.numbers["CRVAL2"] = NAN; }},
      {"only CD1_2",
       [](Header& h) {
         h.numbers.erase("CD1_1");
         h.numbers.erase("CD2_2");
         h.numbers["CD1_2"] = 0.001;
       }},
      {"only CD1_2 beside CDELT1 and CDELT2",
       [](Header& h) {
         h.numbers.erase("CD1_1");
         h.numbers.erase("CD2_2");
         h.numbers["CD1_2"] = 0.001;
         h.numbers["CDELT1"] = 0.001;
         h.numbers["CDELT2"] = 0.001;
       }},
      {"no matrix at all",
       [](Header& h) {
         h.numbers.erase("CD1_1");
         h.numbers.erase("CD2_2");
       }},
      {"CDELT2 missing",
       [](Header& h) {
         h.numbers.erase("CD1_1");
         h.numbers.erase("CD2_2");
         h.numbers["CDELT1"] = 0.001;
       }},
      {"zero CDELT",
       [](Header& h) {
         h.numbers.erase("CD1_1");
         h.numbers.erase("CD2_2");
         h.numbers["CDELT1"] = 0.0;
         h.numbers["CDELT2"] = 0.001;
       }},
      {"NaN in the matrix", [](Header& h) { h.numbers["CD2_1"] = NAN; }},
  };
  for (const auto& c : cases) {
    Header h = tan_header();
    c.edit(h);
    EXPECT_FALSE(h.read()) << c.what;
  }
}

TEST(FromFitsValues, CtypeIsTrimmedAndOnlyItsPrefixChecked) {
  Header h = tan_header();
  // Leading and trailing white space, including U+3000, is trimmed, and text after the 8-character
  // prefix is ignored.
  h.texts["CTYPE1"] = "  RA---TAN \t";
  h.texts["CTYPE2"] = "\u3000DEC--TANxyz";
  EXPECT_TRUE(h.read());
}

TEST(FromFitsValues, MatrixFromCdeltPcAndCrota) {
  Header h = tan_header();
  h.numbers.erase("CD1_1");
  h.numbers.erase("CD2_2");
  h.numbers["CDELT1"] = -0.002;
  h.numbers["CDELT2"] = 0.003;
  auto w = h.read();
  ASSERT_TRUE(w);
  // CDELT alone: no PC entries and CROTA2 absent, so ρ is 0 and the matrix is diagonal.
  EXPECT_EQ(w->cd, (std::array<std::array<double, 2>, 2>{{{-0.002, 0.0}, {0.0, 0.003}}}));

  h.numbers["PC1_2"] = 0.5;  // PC1_1 and PC2_2 default to 1, PC2_1 to 0
  w = h.read();
  ASSERT_TRUE(w);
  // Row 0 is CDELT1 times (1, 0.5), giving -0.002 and -0.001.
  EXPECT_EQ(w->cd, (std::array<std::array<double, 2>, 2>{{{-0.002, -0.001}, {0.0, 0.003}}}));

  h.numbers.erase("PC1_2");
  h.numbers["CROTA2"] = 30.0;
  w = h.read();
  ASSERT_TRUE(w);
  const double rho = 30.0 * kDeg;
  EXPECT_DOUBLE_EQ(w->cd[0][0], -0.002 * std::cos(rho));
  EXPECT_DOUBLE_EQ(w->cd[0][1], -0.002 * (-std::sin(rho) * 0.003 / -0.002));
  EXPECT_DOUBLE_EQ(w->cd[1][0], 0.003 * (std::sin(rho) * -0.002 / 0.003));
  EXPECT_DOUBLE_EQ(w->cd[1][1], 0.003 * std::cos(rho));
}

TEST(FromFitsValues, SipOrders) {
  struct Case {
    const char* ctype1;
    std::map<std::string, double> extra;
    int order;  // -1: no Sip
  } cases[] = {
      {"RA---TAN", {{"A_ORDER", 3}}, -1},
      {"RA---TAN-SIP", {{"A_ORDER", 1}}, -1},
      {"RA---TAN-SIP", {}, -1},
      {"RA---TAN-SIP", {{"A_ORDER", 3.7}}, 3},
      {"RA---TAN-SIP", {{"A_ORDER", 10}}, -1},
      {"RA---TAN-SIP", {{"A_ORDER", 10}, {"B_ORDER", 2}}, 2},
      {"RA---TAN-SIP", {{"A_ORDER", NAN}, {"B_ORDER", -0.0}}, -1},
      {"RA---TAN-SIP", {{"A_ORDER", -1}, {"B_ORDER", 4}, {"AP_ORDER", 2}}, 4},
      {"RA---TAN-SIP", {{"A_ORDER", 2}, {"AP_ORDER", 4}}, 4},
      {"RA---TAN-SIP", {{"A_ORDER", 2}, {"AP_ORDER", 1}, {"BP_ORDER", 3}}, 3},
      {"RA---TAN--SIPX", {{"A_ORDER", 2}}, 2},
  };
  for (const auto& c : cases) {
    Header h = tan_header();
    h.texts["CTYPE1"] = c.ctype1;
    h.numbers.insert(c.extra.begin(), c.extra.end());
    const auto w = h.read();
    ASSERT_TRUE(w) << c.ctype1;
    if (c.order < 0) {
      EXPECT_FALSE(w->sip) << c.ctype1;
    } else {
      ASSERT_TRUE(w->sip) << c.ctype1;
      EXPECT_EQ(w->sip->order, c.order);
    }
  }
}

TEST(FromFitsValues, SipCoefficientsAndLookupOrder) {
  Header h = tan_header();
  h.texts["CTYPE1"] = "RA---TAN-SIP";
  h.numbers.insert({{"A_ORDER", 2},
                    {"AP_ORDER", 3},
                    {"A_1_1", 0.5},
                    {"A_2_1", 9.0},  // above the forward order: never read
                    {"B_0_2", -0.25},
                    {"AP_0_0", 1.5},
                    {"AP_2_1", 2.5},
                    {"BP_3_0", 3.5}});
  const auto w = h.read();
  ASSERT_TRUE(w && w->sip);
  const Sip& s = *w->sip;
  // A_ORDER 2 and AP_ORDER 3 give order 3, so the forward lists have 7 slots but only terms with p
  // + q <= 2 are looked up.
  EXPECT_EQ(s.order, 3);
  // (1, 1) is slot 2 of the order-3 forward terms; A_2_1 in slot 5 stays zero.
  EXPECT_EQ(s.a, (std::vector<double>{0, 0, 0.5, 0, 0, 0, 0}));
  EXPECT_EQ(s.b, (std::vector<double>{-0.25, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s.ap.size(), 10u);
  EXPECT_EQ(s.ap[0], 1.5);
  // Order-3 inverse terms run (0,0), (0,1), (0,2), (0,3), (1,0), (1,1), (1,2), (2,0), (2,1),
  // (3,0).
  EXPECT_EQ(s.ap[8], 2.5);  // (2, 1)
  EXPECT_EQ(s.bp[9], 3.5);  // (3, 0)
  // The first 10 lookups are CTYPE1/2, CRVAL1/2, CRPIX1/2 and the four CD keywords.
  const std::vector<std::string> sip_asked(h.asked.begin() + 10, h.asked.end());
  std::vector<std::string> expected = {"A_ORDER", "B_ORDER", "AP_ORDER", "BP_ORDER"};
  for (const char* prefix : {"A", "B"})
    for (auto [p, q] : Sip::forward_terms(3))
      if (p + q <= 2)
        expected.push_back(std::string(prefix) + "_" + std::to_string(p) + "_" + std::to_string(q));
  for (const char* prefix : {"AP", "BP"})
    for (auto [p, q] : Sip::inverse_terms(3))
      expected.push_back(std::string(prefix) + "_" + std::to_string(p) + "_" + std::to_string(q));
  EXPECT_EQ(sip_asked, expected);
}

TEST(FromFitsValues, InverseOrderZeroReadsOnlyTheConstants) {
  Header h = tan_header();
  h.texts["CTYPE1"] = "RA---TAN-SIP";
  h.numbers.insert({{"B_ORDER", 2}, {"AP_0_0", 0.125}, {"AP_0_1", 7.0}});
  const auto w = h.read();
  ASSERT_TRUE(w && w->sip);
  // With no AP/BP order the inverse order is 0, so only AP_0_0 is looked up, though ap still has
  // the 6 slots of order 2.
  EXPECT_EQ(w->sip->ap, (std::vector<double>{0.125, 0, 0, 0, 0, 0}));
  EXPECT_EQ(std::count(h.asked.begin(), h.asked.end(), "AP_0_1"), 0);
  EXPECT_EQ(std::count(h.asked.begin(), h.asked.end(), "BP_0_0"), 1);
}

TEST(FromFitsValues, CardsCarryTheCrpixThatWasRead) {
  Header h = tan_header();
  h.numbers["CRPIX1"] = 512.25;
  h.numbers["CRPIX2"] = -3.5;
  const auto cards = h.read()->fits_header_cards();
  EXPECT_EQ(cards[7].value, FitsCardValue(512.25));
  EXPECT_EQ(cards[8].value, FitsCardValue(-3.5));
}

TEST(FitsHeaderText, EightyColumnCardsEndingWithEnd) {
  const std::string text = fits_header_text(linear(10.0, 20.0).fits_header_cards());
  // 13 cards plus END, 80 columns each.
  ASSERT_EQ(text.size(), 14u * 80u);
  EXPECT_EQ(text.substr(13 * 80), "END" + std::string(77, ' '));
  // "CTYPE1" pads to 8 columns, "= " follows, and the 10-character quoted value is right-aligned
  // in 20 columns, leaving 50 columns of padding.
  EXPECT_EQ(text.substr(0, 80),
            "CTYPE1  = " + std::string(10, ' ') + "'RA---TAN'" + std::string(50, ' '));
  EXPECT_EQ(text.substr(4 * 80, 30), "EQUINOX =    2.0000000000000E3");
}

TEST(FitsHeaderText, ValueForms) {
  struct Case {
    FitsCardValue value;
    const char* text;
  } cases[] = {
      {2000.0, "2.0000000000000E3"},
      {-0.000123, "-1.2300000000000E-4"},
      {0.0, "0.0000000000000E0"},
      {-0.0, "-0.0000000000000E0"},
      {1.5e-300, "1.5000000000000E-300"},
      {123456789.0, "1.2345678900000E8"},
      {NAN, "NaN"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
      {std::uint8_t{3}, "3"},
      {std::string("deg"), "'deg'"},
  };
  for (const Case& c : cases) {
    // With keyword "K" padded to 8 columns, the value ends at column 30.
    const std::string text = fits_header_text({{"K", c.value}});
    const std::string v = c.text;
    EXPECT_EQ(text.substr(0, 30), "K       = " + std::string(20 - v.size(), ' ') + v) << v;
  }
}

TEST(Wcs, CenterScaleRotationBuildsTheMatrix) {
  // 3.6 arcsec per pixel is 0.001 degrees.
  const Wcs w = Wcs::from_center_scale_rotation({10.0, 20.0}, {99.5, 49.5}, 3.6, 0.0, false);
  EXPECT_EQ(w.crval, (std::array<double, 2>{10.0, 20.0}));
  EXPECT_EQ(w.crpix, (std::array<double, 2>{99.5, 49.5}));
  // North up, east left: x grows towards smaller right ascension.
  EXPECT_EQ(w.cd[0][0], -0.001);
  EXPECT_EQ(w.cd[0][1], 0.0);
  // t·sin 0 with negative t gives -0.0, which compares equal to 0.
  EXPECT_EQ(w.cd[1][0], -0.0);
  EXPECT_EQ(w.cd[1][1], -0.001);
  EXPECT_FALSE(w.sip.has_value());
  const Wcs f = Wcs::from_center_scale_rotation({10.0, 20.0}, {0.0, 0.0}, 3.6, 0.0, true);
  EXPECT_EQ(f.cd[0][0], 0.001);
}

TEST(Wcs, ScaleRotationAndParityReadBackFromTheMatrix) {
  struct Case {
    double scale, rotation;
    bool flipped;
  } cases[] = {{1.5, 0.0, false},
               {2.0, 30.0, false},
               {0.7, -120.0, true},
               {10.0, 179.0, true},
               {3.0, 90.0, false}};
  for (const Case& c : cases) {
    const Wcs w =
        Wcs::from_center_scale_rotation({0.0, 0.0}, {0.0, 0.0}, c.scale, c.rotation, c.flipped);
    EXPECT_NEAR(w.scale_arcsec_px(), c.scale, 1e-12 * c.scale) << c.rotation;
    // Rotations such as -120 and 179 read back because atan2 returns (-180, 180].
    EXPECT_NEAR(w.rotation_deg(), c.rotation, 1e-9) << c.rotation;
    EXPECT_EQ(w.flipped(), c.flipped) << c.rotation;
  }
  // A singular matrix has no scale and no parity.
  Wcs zero;
  // The default matrix is all zero, so det is 0 and 0 > 0 is false.
  EXPECT_EQ(zero.scale_arcsec_px(), 0.0);
  EXPECT_FALSE(zero.flipped());
  // The scale ignores the sign of the determinant.
  EXPECT_NEAR(linear(0.0, 0.0, 2.0 / 3600.0).scale_arcsec_px(), 2.0, 1e-12);
}

}  // namespace
}  // namespace quorb::wcs
