/*
 * Tests reading TLE text and OMM JSON into catalogs, decoding single TLE pairs, and the metadata
 * check that propagation runs on OMM records. TLE tests capture standard error, where skipped sets
 * are reported, and compare the exact notice. OMM tests compare whole error messages, including
 * the source label and, for JSON faults, the line and column.
 */
#include "quorb_satellites/catalog.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorb_base/digest.hpp"
#include "quorb_base/test_support/expected.hpp"

namespace quorb_satellites {
namespace {

using quorb_base::test_support::is_error;

// Two valid pairs, with catalog numbers 25544 and 00005.
const std::string kIss1 = "1 25544U 98067A   24061.50000000  .00016717  00000-0  30571-3 0  9993";
const std::string kIss2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.49815308441234";
const std::string kOld1 = "1 00005U 58002B   00179.78495062  .00000023  00000-0  28098-4 0  4753";
const std::string kOld2 = "2 00005  34.2682 348.7242 1859667 331.7664  19.3264 10.82419157413667";

// Discards the skip notice on standard error and fails the test when nothing decodes.
SatelliteCatalog tle(const std::string& text) {
  testing::internal::CaptureStderr();
  auto c = SatelliteCatalog::from_tle_text(text, "test");
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return std::move(*c);
}

TEST(TleText, NamesPairsAndLineEnds) {
  // Three sets: a name line with a leading "0 ", a plain name line, and a pair with no name, which
  // identity reports as "none".
  const SatelliteCatalog a = tle("0 ISS (ZARYA)\n" + kIss1 + "\n" + kIss2 + "\nVANGUARD 1\n" +
                                 kOld1 + "\n" + kOld2 + "\n" + kIss1 + "\n" + kIss2);
  ASSERT_EQ(a.records.size(), 3u);
  EXPECT_EQ(a.records[0].tle()->name, "ISS (ZARYA)");
  EXPECT_EQ(a.records[0].identity().name, "ISS (ZARYA)");
  EXPECT_EQ(a.records[1].identity().name, "VANGUARD 1");
  EXPECT_EQ(a.records[2].identity().name, "none");
  // The two-digit launch year gains its century: 98 gives 1998 and 58 gives 1958.
  EXPECT_EQ(a.records[0].identity().cospar_id, "1998-067A");
  EXPECT_EQ(a.records[1].identity().cospar_id, "1958-002B");
  EXPECT_EQ(a.records[1].identity().norad_id, 5u);
  EXPECT_EQ(a.source, "test");
  EXPECT_TRUE(!a.retrieved_at_unix);

  // Trailing spaces and CRLF ends decode to the same elements, but the digest is of the raw text,
  // so the two digests differ.
  const std::string unix_text = kIss1 + "   \n" + kIss2 + "\n";
  const std::string dos_text = kIss1 + "\r\n" + kIss2 + "\r\n";
  const SatelliteCatalog u = tle(unix_text), d = tle(dos_text);
  ASSERT_EQ(u.records.size(), 1u);
  ASSERT_EQ(d.records.size(), 1u);
  EXPECT_EQ(u.records[0].tle()->mean_motion, d.records[0].tle()->mean_motion);
  EXPECT_NE(u.payload_sha256, d.payload_sha256);
  EXPECT_EQ(u.payload_sha256, quorb_base::sha256_hex(unix_text));
}

TEST(TleText, PendingLinesFollowTheRules) {
  // The second name wins; a 70-byte comment is a name line; a line 1 replaced by another.
  const std::string comment(70, 'x');
  const SatelliteCatalog a = tle("FIRST\n" + kIss1 + "\nSECOND\n" + kIss2 + "\n" + comment + "\n" +
                                 kOld1 + "\n" + kIss1 + "\n" + kIss2);
  ASSERT_EQ(a.records.size(), 2u);
  EXPECT_EQ(a.records[0].identity().name, "SECOND");
  EXPECT_EQ(a.records[1].identity().name, comment);
  EXPECT_EQ(a.records[1].identity().norad_id, 25544u);
  // A line of 68 bytes is a name even when it begins with "1 "; one of 70 bytes beginning with
  // "1" but not "1 " is a name too.
  const std::string short_one = "1 " + std::string(66, 'n');
  const std::string long_one = "1" + std::string(69, 'm');
  EXPECT_EQ(tle(short_one + "\n" + kIss1 + "\n" + kIss2).records[0].identity().name, short_one);
  EXPECT_EQ(tle(long_one + "\n" + kIss1 + "\n" + kIss2).records[0].identity().name, long_one);
}

TEST(TleText, MalformedSetsAreCountedOnce) {
  // kIss2 with an x inside the mean-motion field.
  const std::string bad2 = "2 25544  51.6416 247.4627 0006703 130.5360 325.0288 15.4981x308441234";
  testing::internal::CaptureStderr();
  auto c = SatelliteCatalog::from_tle_text(
      kIss2 + "\n" + kIss1 + "\n" + kIss2 + "\n" + kIss1 + "\n" + bad2 + "\n", "src.tle");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quorb-satellites: skipped 2 malformed TLE record(s) from src.tle\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->records.size(), 1u);

  // A set empties the pending line 1: a second "2 " line after it has none.
  testing::internal::CaptureStderr();
  auto again = SatelliteCatalog::from_tle_text(kIss1 + "\n" + kIss2 + "\n" + kIss2 + "\n", "twice");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quorb-satellites: skipped 1 malformed TLE record(s) from twice\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->records.size(), 1u);

  testing::internal::CaptureStderr();
  EXPECT_PRED_FORMAT2(is_error, SatelliteCatalog::from_tle_text(kIss2 + "\n", "s"),
                      "satellite element source contains no records: s");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quorb-satellites: skipped 1 malformed TLE record(s) from s\n");
  testing::internal::CaptureStderr();
  // Empty text skips nothing, so no notice is written.
  EXPECT_PRED_FORMAT2(is_error, SatelliteCatalog::from_tle_text("", "empty"),
                      "satellite element source contains no records: empty");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TleDecode, FieldsAndRefusals) {
  auto e = decode_two_line(kOld1, kOld2);
  ASSERT_TRUE(e);
  // Year 00 maps to 2000; bstar 28098-4 reads as 0.28098e-4 and eccentricity 1859667 as 0.1859667.
  EXPECT_EQ(e->epoch_year, 2000);
  EXPECT_EQ(e->epoch_days, 179.78495062);
  EXPECT_EQ(e->bstar, 0.28098 * 1e-4);
  EXPECT_EQ(e->eccentricity, 0.1859667);
  // Alpha-5 numbers on both lines; a wrong check digit is accepted.
  std::string a1 = kIss1, a2 = kIss2;
  // The catalog number sits at bytes 2 to 6. A stands for 10, so A0001 is 10*10000+1 = 100001.
  // Byte 68 holds the check digit.
  a1.replace(2, 5, "A0001");
  a2.replace(2, 5, "A0001");
  a1[68] = '0';
  auto alpha = decode_two_line(a1, a2);
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->satnum, 100001);
  // Refusals: numbers that differ, a day out of range, a short line 1, non-ASCII text.
  std::string other = kIss2;
  other.replace(2, 5, "25545");
  std::string day = kIss1;
  // Bytes 20 to 22 hold the whole day of the year, and 367 exceeds any year.
  day.replace(20, 3, "367");
  std::string accent = kIss1;
  accent.replace(60, 1, "\xc3");
  EXPECT_FALSE(decode_two_line(kIss1, other));
  EXPECT_FALSE(decode_two_line(day, kIss2));
  EXPECT_FALSE(decode_two_line(kIss1.substr(0, 68), kIss2));
  EXPECT_FALSE(decode_two_line(accent, kIss2));
  EXPECT_FALSE(decode_two_line("", kIss2));
  std::string blank = kIss1;
  // Blanking bytes 9 to 16, the international designator, leaves the record without a COSPAR id.
  blank.replace(9, 8, "        ");
  ElementRecord r(std::make_unique<TleElements>(*decode_two_line(blank, kIss2)));
  EXPECT_FALSE(r.identity().cospar_id);
}

TEST(OmmJson, ObjectsArraysAndValues) {
  // Covers a padded name, a numeric string for MEAN_MOTION, null for an optional field, and an
  // unknown key holding nested containers that are skipped.
  const std::string object =
      R"({"OBJECT_NAME":" ISS (ZARYA) ","OBJECT_ID":"1998-067A","EPOCH":"2024-03-01T12:00:00.000000",)"
      R"("MEAN_MOTION":" 15.498 ","ECCENTRICITY":0.0006703,"INCLINATION":51.64,"RA_OF_ASC_NODE":247.46,)"
      R"("ARG_OF_PERICENTER":130.53,"MEAN_ANOMALY":325.02,"NORAD_CAT_ID":25544,"BSTAR":0.0003,)"
      R"("MEAN_MOTION_DOT":null,"X_EXTRA":{"nested":[1,2]}})";
  // The same object, bare with surrounding white space and inside an array, decodes alike.
  auto one = SatelliteCatalog::from_omm_json("  " + object + "\n", "omm");
  ASSERT_TRUE(one) << one.error().message();
  auto arr = SatelliteCatalog::from_omm_json("[" + object + "]", "omm");
  ASSERT_TRUE(arr);
  const OmmElements& o = *one->records[0].omm();
  EXPECT_EQ(o.mean_motion, 15.498);
  EXPECT_EQ(arr->records[0].omm()->mean_motion, 15.498);
  EXPECT_FALSE(o.mean_motion_dot);
  EXPECT_EQ(one->records[0].identity().name, "ISS (ZARYA)");
  EXPECT_EQ(one->records[0].identity().norad_id, 25544u);
  // OMM records report kind 0.
  EXPECT_EQ(one->records[0].kind(), 0);
  EXPECT_EQ(one->payload_sha256, quorb_base::sha256_hex("  " + object + "\n"));
}

TEST(OmmJson, Failures) {
  const std::string rest =
      R"("MEAN_MOTION":15,"ECCENTRICITY":0,"INCLINATION":0,"RA_OF_ASC_NODE":0,)"
      R"("ARG_OF_PERICENTER":0,"MEAN_ANOMALY":0)";
  const std::string good = R"({"EPOCH":"2024-03-01T00:00:00Z",)" + rest + "}";
  struct Case {
    std::string text;
    std::string reason;
  };
  // An empty reason means the NoRecords message. rest.substr(17) drops the 17-character
  // "MEAN_MOTION":15, so the empty MEAN_MOTION is not a duplicate.
  const Case cases[] = {
      {"[]", ""},
      {"true", "Expected a JSON OMM object or an array of OMM objects, found a boolean"},
      {"12", "Expected a JSON OMM object or an array of OMM objects, found a number"},
      {"\"x\"", "Expected a JSON OMM object or an array of OMM objects, found a string"},
      {"null", "Expected a JSON OMM object or an array of OMM objects, found null"},
      {"[{" + rest + "}]", "missing field `EPOCH`"},
      {R"([{"EPOCH":"2024-03-01T00:00:00Z","EPOCH":"x",)" + rest + "}]", "duplicate field `EPOCH`"},
      {R"([{"EPOCH":true,)" + rest + "}]", "expected a number or string, found a boolean"},
      {R"([{"EPOCH":[1],)" + rest + "}]", "expected a number or string, found an array"},
      {R"([{"EPOCH":{},)" + rest + "}]", "expected a number or string, found an object"},
      {R"([{"EPOCH":"2024-03-01T00:00:00Z","MEAN_MOTION":"",)" + rest.substr(17) + "}]",
       "value is null or empty"},
      {R"([{"EPOCH":"yesterday",)" + rest + "}]",
       "EPOCH \"yesterday\": invalid character at byte 0"},
  };
  for (const Case& c : cases) {
    auto r = SatelliteCatalog::from_omm_json(c.text, "src");
    ASSERT_FALSE(r) << c.text;
    if (c.reason.empty())
      EXPECT_EQ(r.error().message(), "satellite element source contains no records: src");
    else
      EXPECT_EQ(r.error().message(), "failed to parse satellite elements from src: " + c.reason)
          << c.text;
  }
  auto syntax = SatelliteCatalog::from_omm_json("[\n{\"EPOCH\": ]", "src");
  ASSERT_FALSE(syntax);
  // Column 11 is the ] on the second line, {"EPOCH": ].
  EXPECT_TRUE(syntax.error().message().ends_with(" at line 2 column 11"))
      << syntax.error().message();
  auto empty = SatelliteCatalog::from_omm_json("  ", "src");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().number(), 5);
  // The same fields with a Z-suffixed epoch decode.
  EXPECT_TRUE(SatelliteCatalog::from_omm_json(good, "src"));
}

TEST(OmmJson, JsonFaultsAtTheLibrarysPlace) {
  // 1000 nested arrays under an unknown key only move skip_, so the object still decodes.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const std::string record =
      R"("EPOCH":"2024-03-01T00:00:00Z","MEAN_MOTION":15,"ECCENTRICITY":0,"INCLINATION":0,)"
      R"("RA_OF_ASC_NODE":0,"ARG_OF_PERICENTER":0,"MEAN_ANOMALY":0)";
  EXPECT_TRUE(SatelliteCatalog::from_omm_json("[{" + record + R"(,"X":)" + deep + "}]", "src"));
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      // The end of the input counts as a character; a newline read starts the next line.
      {"  ",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 1 column 3"},
      {"[\n",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at line 2 column 1"},
      {"[{\"OBJECT_NAME\":\"x\n\"}]",
       "syntax error while parsing value - invalid string: control character U+000A (LF) must be "
       "escaped to \\u000A or \\n; last read: '\"x<U+000A>' at line 2 column 0"},
      // A single object is read inside brackets, after trimming: the places are those of the
      // bracketed text.
      {"\n {\"EPOCH\" 1}",
       "syntax error while parsing object separator - unexpected number literal; expected ':' at "
       "line 1 column 11"},
      {"[] x",
       "syntax error while parsing value - invalid literal; last read: '[] x'; expected end of "
       "input at line 1 column 4"},
      // The first broken OMM rule ends the reading, before a later JSON fault.
      {"[{\"EPOCH\":true} x", "expected a number or string, found a boolean"},
      // A number beyond the 64-bit range: the library names no place, the reader's own is
      // where the number ends.
      {"[{\"EPOCH\":1e999}]", "number overflow parsing '1e999' at line 1 column 15"},
      // A number keeps its text as written.
      {"[{" + record + R"(,"NORAD_CAT_ID":25.50}])",
       "NORAD_CAT_ID \"25.50\": not a catalogue number"},
  };
  for (const auto& c : cases) {
    auto r = SatelliteCatalog::from_omm_json(c.text, "src");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), "failed to parse satellite elements from src: " + c.reason)
        << c.text;
  }
}

TEST(OmmJson, MetadataChecksBeforePropagation) {
  const std::string base =
      R"({"EPOCH":"2024-03-01T00:00:00Z","MEAN_MOTION":15.5,"ECCENTRICITY":0.001,"INCLINATION":51,)"
      R"("RA_OF_ASC_NODE":0,"ARG_OF_PERICENTER":0,"MEAN_ANOMALY":0,)";
  // A lower-case, padded TEME frame and an Earth centre pass the metadata check; propagating at
  // the epoch itself gives code 0.
  auto ok =
      SatelliteCatalog::from_omm_json(base + R"("REF_FRAME":" teme ","CENTER_NAME":"Earth"})", "s");
  ASSERT_TRUE(ok);
  // The cache is shared by both propagate calls.
  Sgp4Cache cache;
  const Instant epoch = ok->records[0].epoch_instant();
  auto states = ok->records[0].propagate(std::vector<Instant>{epoch}, cache);
  ASSERT_TRUE(states);
  EXPECT_EQ(states->codes[0], 0);
  // SGP4-XP decodes without error; only propagate refuses it.
  auto bad = SatelliteCatalog::from_omm_json(base + R"("MEAN_ELEMENT_THEORY":"SGP4-XP"})", "s");
  ASSERT_TRUE(bad);
  auto refused = bad->records[0].propagate(std::vector<Instant>{epoch}, cache);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "MEAN_ELEMENT_THEORY is SGP4-XP; only SGP4 elements can be propagated");
}

}  // namespace
}  // namespace quorb_satellites
