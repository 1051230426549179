/*
 * Checks the ADQL and form-encoding builders against exact expected strings, and checks sub_cones
 * against two worked cones to ten significant digits: one that crosses right ascension 0 and one
 * next to the north pole.
 */
#include "quorb_sources/adql.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorb_sources {
namespace {

TEST(FormEncode, FieldsInOrder) {
  EXPECT_EQ(form_encode({{"REQUEST", "doQuery"}, {"QUERY", "a b*~'é"}}),
            "REQUEST=doQuery&QUERY=a+b*%7E%27%C3%A9");
  // Each reserved character & = + % / is percent-encoded, so a value can neither end its field
  // early nor have its '+' read back as a space.
  EXPECT_EQ(form_encode_value("-._09AZaz&=+%/"), "-._09AZaz%26%3D%2B%25%2F");
}

TEST(Queries, NumbersInPlainShortestForm) {
  // The numbers are printed in plain notation: -0.0 comes out as -0 and 5e-7 as 0.0000005, never
  // in exponent form.
  EXPECT_EQ(hipparcos_query(83.8221, -0.0, 5e-7),
            "SELECT HIP, RArad, DErad, Plx, e_Plx, Hpmag, pmRA, pmDE FROM \"I/311/hip2\" WHERE "
            "1 = CONTAINS(POINT('ICRS', RArad, DErad), CIRCLE('ICRS', 83.8221, -0, 0.0000005)) "
            "ORDER BY Hpmag");
  EXPECT_EQ(gaia_photometry_query("t", 400, 100, 1, 16.1f),
            "SELECT ra, dec, pmra, pmdec, phot_g_mean_mag, phot_bp_mean_mag, phot_rp_mean_mag, "
            "ruwe FROM t WHERE 1 = CONTAINS(POINT('ICRS', ra, dec), CIRCLE('ICRS', 400, 100, 1)) "
            "AND phot_g_mean_mag <= 16.1 ORDER BY phot_g_mean_mag");
}

// Half a unit in the tenth significant digit of `v`.
double ten_digits(double v) {
  // Example: for v = 359.6000127, floor(log10(v)) is 2, so the tolerance is 0.5 * 10^(2 - 9) =
  // 5e-8.
  return 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(v))) - 9);
}

TEST(SubCones, WorkedExamples) {
  struct Case {
    Cone cone;
    std::array<std::array<double, 2>, 4> want;
  };
  // Ten significant digits; the first example's declination reads -0.4999682721 exactly
  // (-0.4999682723 is a rounding slip of the worked example).
  const Case cases[] = {
      {{0.1, 0.0, 1.0},
       {{{359.6000127, -0.4999682721},
         {0.5999873082, -0.4999682721},
         {359.6000127, 0.4999682721},
         {0.5999873082, 0.4999682721}}}},
      {{10.0, 89.5, 1.0},
       {{{343.4343670, 88.88200290},
         {36.56563296, 88.88200290},
         {280.0014544, 89.50003173},
         {99.99854557, 89.50003173}}}},
  };
  for (const Case& c : cases) {
    // The western sub-cones of the first cone wrap past right ascension 0, from 0.1 - 0.5 to about
    // 359.6.
    const auto got = sub_cones(c.cone);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(got[i].ra, c.want[i][0], ten_digits(c.want[i][0]));
      EXPECT_NEAR(got[i].dec, c.want[i][1], ten_digits(c.want[i][1]));
      // Every sub-cone of a radius-1 cone has radius 1 / sqrt(2) * 1.02 = 0.7212489168.
      EXPECT_NEAR(got[i].radius, 0.7212489168, ten_digits(0.7212489168));
    }
  }
}

}  // namespace
}  // namespace quorb_sources
