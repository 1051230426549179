/*
 * Exercises the line reader, the header checks and the three parsers with hand-written answers. It
 * covers where the CsvTable-based parsers and parse_gaia_photometry differ, and the data-row
 * counter that the downloader compares with its row limit.
 */
#include "quorb_sources/csv.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorb_sources {
namespace {

const std::string kDist =
    "ra,dec,pmra,pmdec,phot_g_mean_mag,phot_bp_mean_mag,phot_rp_mean_mag,parallax,"
    "parallax_error,r_med_geo,r_lo_geo,r_hi_geo\n";
const std::string kPhot =
    "ra,dec,pmra,pmdec,phot_g_mean_mag,phot_bp_mean_mag,phot_rp_mean_mag,ruwe\n";

TEST(LineReader, EndingsAndLastLine) {
  // The last case shows that only one '\r' belongs to the line ending, and that "\n\n" leaves
  // exactly one empty line after "a\r".
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\r\r\n\n", {"a\r", ""}},
  };
  for (const auto& [text, want] : cases) {
    LineReader lines(text);
    std::vector<std::string> got;
    while (auto l = lines.next()) got.emplace_back(*l);
    EXPECT_EQ(got, want) << text;
  }
}

TEST(CsvParsers, HeaderFailures) {
  // An empty text has no header, "\n" has an empty header, and "ra,dec" lacks the other required
  // columns. All three fail in every parser.
  const std::string_view texts[] = {"", "\n", "ra,dec\n1,2\n"};
  for (auto t : texts) {
    EXPECT_EQ(parse_gaia_distances(t).error(), Error::malformed_gaia_answer());
    EXPECT_EQ(parse_gaia_photometry(t).error(), Error::malformed_gaia_answer());
    EXPECT_EQ(parse_hipparcos(t).error(), Error::malformed_hipparcos_answer());
  }
  // A header without rows gives an empty list, not an error.
  EXPECT_TRUE(parse_gaia_distances(kDist)->empty());
  // A missing Plx fails the answer even though the optional pmRA and pmDE are present.
  EXPECT_EQ(parse_hipparcos("HIP,RArad,DErad,e_Plx,Hpmag,pmRA,pmDE\n1,2,3,4,5,6,7\n").error(),
            Error::malformed_hipparcos_answer());
}

TEST(CsvParsers, QuotedHeadersOnlyThroughTheTable) {
  const std::string quoted =
      "\"ra\",\"dec\",\"pmra\",\"pmdec\",\"phot_g_mean_mag\",\"phot_bp_mean_mag\","
      "\"phot_rp_mean_mag\",\"ruwe\",\"parallax\",\"parallax_error\",\"r_med_geo\","
      "\"r_lo_geo\",\"r_hi_geo\"\n1,2,,,12,,,,,,,,\n";
  // The quoted header works for the distances parser, whose CsvTable strips quotes, but not for
  // the photometry parser.
  EXPECT_EQ(parse_gaia_distances(quoted)->size(), 1u);
  EXPECT_EQ(parse_gaia_photometry(quoted).error(), Error::malformed_gaia_answer());
  EXPECT_EQ(parse_hipparcos("\"HIP\",\"RArad\",\"DErad\",\"Plx\",\"e_Plx\",\"Hpmag\"\n1,2,3,,,\n")
                ->size(),
            1u);
}

TEST(CsvParsers, RowsByColumnNameWithTheirQuirks) {
  // Reordered and extra columns, the first of a doubled name, CRLF, blank lines, short rows.
  const std::string text =
      "extra, dec ,ra,ra,ruwe,phot_rp_mean_mag,phot_bp_mean_mag,phot_g_mean_mag,pmdec,pmra\r\n"
      "x,2,1,9,1.1,11,13,12.5,-1,0.5\r\n"
      "\r\n"
      "   \r\n"
      "x,4,3,9,nan,,inf,\"12.5\"\r\n"
      "x,6,5,9,null,11.5,12.5,12\r\n"
      "x,8,7\r\n";
  const auto rows = parse_gaia_photometry(text);
  ASSERT_TRUE(rows);
  // Two rows survive. The fourth line's G cell keeps its quotes and does not parse, and the last
  // line is too short to reach the G column.
  ASSERT_EQ(rows->size(), 2u);
  const GaiaPhotometry& a = (*rows)[0];
  // ra comes from the first of the two ra columns (1, not 9), and the header " dec " matched once
  // trimmed.
  EXPECT_EQ(a.ra, 1.0);
  EXPECT_EQ(a.dec, 2.0);
  EXPECT_EQ(a.pmra, 0.5);
  EXPECT_EQ(a.pmdec, -1.0);
  EXPECT_EQ(a.phot_g_mean_mag, 12.5f);
  EXPECT_EQ(a.phot_bp_mean_mag, 13.0f);
  EXPECT_EQ(a.phot_rp_mean_mag, 11.0f);
  EXPECT_EQ(a.ruwe, 1.1f);
  const GaiaPhotometry& b = (*rows)[1];
  EXPECT_EQ(b.ra, 5.0);
  // "null" is not a number, and the row ends before the pmra column, so both values are empty
  // while the row itself is kept.
  EXPECT_FALSE(b.ruwe);
  EXPECT_FALSE(b.pmra);
  EXPECT_EQ(b.phot_rp_mean_mag, 11.5f);
}

TEST(CsvParsers, DistancesColourNeedsBothMagnitudes) {
  const std::string text = kDist +
                           "1,2,,,12,12.75,12.25,3,0.1,300,290,310\n"
                           "1,2,,,12,12.75,,3,0.1,300,290,310\n"
                           "1,2,,,inf,12.75,12.25\n"
                           "1,nan,,,12\n"
                           "1,2,,,12,12.1,11.3\n";
  const auto rows = parse_gaia_distances(text);
  ASSERT_TRUE(rows);
  // The third row has an infinite G and the fourth a NaN dec, so both are dropped.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].bp_rp, 0.5f);
  EXPECT_EQ((*rows)[0].r_hi_geo, 310.0);
  EXPECT_FALSE((*rows)[1].bp_rp);
  EXPECT_EQ((*rows)[1].r_med_geo, 300.0);
  // The difference is taken in 64 bits and then rounded: 0.8, not 12.1f - 11.3f = 0.8000002.
  EXPECT_EQ((*rows)[2].bp_rp, static_cast<float>(12.1 - 11.3));
}

TEST(CsvParsers, HipparcosNumbers) {
  const std::string text =
      "HIP,RArad,DErad,Plx,e_Plx,Hpmag\n"
      "12.9,1,2,3,0.5,16.1\n"
      "-0.5,1,2,,,\n"
      "-3,1,2,,,\n"
      "5e9,1,2,,,\n"
      "4294967295,1,2,,,\n"
      "7,,2,,,\n";
  const auto rows = parse_hipparcos(text);
  ASSERT_TRUE(rows);
  // The kept rows are 12.9 as 12, -0.5 as 0, and 4294967295. -3 and 5e9 are out of range, and the
  // last row has no RA.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].hip, 12u);
  EXPECT_EQ((*rows)[0].hp_mag, 16.1f);
  EXPECT_FALSE((*rows)[0].pm_ra);
  EXPECT_EQ((*rows)[1].hip, 0u);
  EXPECT_FALSE((*rows)[1].parallax);
  EXPECT_EQ((*rows)[2].hip, 4294967295u);
}

TEST(CsvParsers, DataRowCount) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0}, {"a,b", 0}, {"a,b\n", 0}, {"a\n1\n\n  \n2", 2}, {"a\r\n1\r\n \t\r\n", 1}};
  for (const auto& [text, n] : cases) EXPECT_EQ(count_data_rows(text), n) << text;
}

}  // namespace
}  // namespace quorb_sources
