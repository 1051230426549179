// Tests of the photo-metadata rules on EXIF blocks built in memory.
#include "quorb_image_io/photo_metadata.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace quorb_image_io {
namespace {

namespace exif = quorb_picture::exif;

using exif::Exif;
using exif::Field;
using exif::FieldType;
using exif::Ifd;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fields in little-endian order, as a TIFF block with byte order II stores them.
Field ascii(std::uint16_t tag, Ifd ifd, std::string_view s) {
  // Builds an ASCII field whose count includes the terminating NUL, as EXIF counts ASCII values;
  // for "N" the count is 2 and the bytes are 'N', 0.
  Field f{tag,
          ifd,
          static_cast<std::uint16_t>(FieldType::kAscii),
          static_cast<std::uint32_t>(s.size() + 1),
          {},
          false};
  f.data.assign(s.begin(), s.end());
  f.data.push_back(0);
  return f;
}

// Appends the value lowest byte first, so 0x12345678 becomes 78 56 34 12, the order an II block
// uses.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Each pair is written as numerator then denominator, eight bytes per value, and the count is the
// number of pairs; with kSRational the same bytes are read as signed, so
// static_cast<std::uint32_t>(-5) stands for -5.
Field rationals(std::uint16_t tag, Ifd ifd,
                std::vector<std::pair<std::uint32_t, std::uint32_t>> values,
                FieldType type = FieldType::kRational) {
  Field f{tag, ifd,  static_cast<std::uint16_t>(type), static_cast<std::uint32_t>(values.size()),
          {},  false};
  for (auto [n, d] : values) {
    put32(f.data, n);
    put32(f.data, d);
  }
  return f;
}

// One SHORT value stored in two bytes, low byte first, with a count of 1.
Field short_field(std::uint16_t tag, Ifd ifd, std::uint16_t v) {
  return Field{tag,
               ifd,
               static_cast<std::uint16_t>(FieldType::kShort),
               1,
               {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)},
               false};
}

// Takes the vector by value, so moving fields out of it leaves the caller's vector untouched.
Exif exif_of(std::vector<Field> fields) {
  Exif e;
  for (auto& f : fields) e.add(std::move(f));
  return e;
}

Field date_time(std::string_view s) {
  return ascii(0x9003, Ifd::kExif, s);
}
Field offset(std::string_view s) {
  return ascii(0x9011, Ifd::kExif, s);
}
Field sub_sec(std::string_view s) {
  return ascii(0x9291, Ifd::kExif, s);
}
Field gps_date(std::string_view s) {
  return ascii(29, Ifd::kGps, s);
}
Field gps_time(std::vector<std::pair<std::uint32_t, std::uint32_t>> v) {
  return rationals(7, Ifd::kGps, std::move(v));
}

// Expected results of one capture-time case; nullopt in utc and source means no time is produced.
struct TimeCase {
  std::vector<Field> fields;
  std::optional<std::string> utc;
  std::optional<CaptureTimeSource> source;
  std::vector<std::string> warnings;
};

// Checks how DateTimeOriginal, its offset and sub-seconds, or the GPS date and time stamp, become
// one UTC time, and which warnings are left.
TEST(PhotoMetadataTest, CaptureTimeFromOriginalOrGps) {
  constexpr auto kOriginal = CaptureTimeSource::kDateTimeOriginal;
  constexpr auto kGps = CaptureTimeSource::kGps;
  const std::string no_offset =
      "EXIF DateTimeOriginal has no OffsetTimeOriginal and there is no GPS time; UTC time is "
      "unknown";
  // A GPS stamp of 21 h, 5 min and 3312/100 = 33.12 s.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> stamp = {{21, 1}, {5, 1}, {3312, 100}};
  std::vector<TimeCase> cases;
  // 23:05:33 at +02:00 is 21:05:33 UTC, and sub-seconds "12" mean 0.12 s, written as .120.
  cases.push_back({{date_time("2023:07:14 23:05:33"), offset("+02:00"), sub_sec("12")},
                   "2023-07-14T21:05:33.120Z",
                   kOriginal,
                   {}});
  // Ten sub-second digits keep only the first nine, so the trailing 1 is dropped.
  cases.push_back({{date_time("2023:07:14 23:05:33"), offset("+02:00"), sub_sec("1234567891")},
                   "2023-07-14T21:05:33.123456789Z",
                   kOriginal,
                   {}});
  // "Z" counts as a zero offset, and "00025" is 0.00025 s, written with six digits as .000250.
  cases.push_back({{date_time("2023:07:14 23:05:33"), offset("Z"), sub_sec("00025")},
                   "2023-07-14T23:05:33.000250Z",
                   kOriginal,
                   {}});
  // Whole milliseconds take three digits, 123 of them as much as 120.
  cases.push_back({{date_time("2023:07:14 23:05:33"), offset("+02:00"), sub_sec("123")},
                   "2023-07-14T21:05:33.123Z",
                   kOriginal,
                   {}});
  // 2000 is a leap year, so 29 February is a valid date.
  cases.push_back(
      {{date_time("2000:02:29 10:00:00"), offset("Z")}, "2000-02-29T10:00:00Z", kOriginal, {}});
  // A negative offset is added back: 23:30 at -01:00 is 00:30 UTC on the next day, crossing into
  // the next year.
  cases.push_back({{date_time("2023:12:31 23:30:00"), offset("-01:00")},
                   "2024-01-01T00:30:00Z",
                   kOriginal,
                   {}});
  // Second 60 is kept as written rather than carried into the next minute.
  cases.push_back({{date_time("2016:12:31 23:59:60"), offset("+00:00")},
                   "2016-12-31T23:59:60Z",
                   kOriginal,
                   {}});
  // One non-digit in the sub-seconds rejects the whole time, and with no GPS stamp no time is
  // produced.
  cases.push_back({{date_time("2023:07:14 23:05:33"), offset("+02:00"), sub_sec("12a")},
                   std::nullopt,
                   std::nullopt,
                   {"invalid EXIF SubSecTimeOriginal"}});
  // 2023 is not a leap year, so 29 February is rejected.
  cases.push_back({{date_time("2023:02:29 10:00:00"), offset("+02:00")},
                   std::nullopt,
                   std::nullopt,
                   {"invalid EXIF DateTimeOriginal"}});
  // Hour 24 is outside 0 to 23.
  cases.push_back({{date_time("2023:07:14 24:00:00"), offset("+02:00")},
                   std::nullopt,
                   std::nullopt,
                   {"invalid EXIF DateTimeOriginal"}});
  // A local time without an offset cannot be placed in UTC.
  cases.push_back({{date_time("2023:07:14 23:05:33")}, std::nullopt, std::nullopt, {no_offset}});
  // Rejected in turn: hour 24, no colon, trailing text and no sign.
  for (const char* bad : {"+24:00", "+0200", "+02:00 x", "02:00"})
    cases.push_back({{date_time("2023:07:14 23:05:33"), offset(bad)},
                     std::nullopt,
                     std::nullopt,
                     {"invalid EXIF OffsetTimeOriginal"}});
  // GPS fills in, and the pending warning goes.
  cases.push_back({{date_time("2023:07:14 23:05:33"), gps_date("2023:07:14"), gps_time(stamp)},
                   "2023-07-14T21:05:33.120Z",
                   kGps,
                   {}});
  // The GPS date and stamp suffice without any DateTimeOriginal, and give no warning.
  cases.push_back({{gps_date("2023:07:14"), gps_time({{21, 1}, {5, 1}, {605, 10}})},
                   "2023-07-14T21:05:59.500Z",
                   kGps,
                   {}});
  // A fraction that rounds up to a whole second stays within the second.
  cases.push_back(
      {{gps_date("2023:07:14"), gps_time({{21, 1}, {5, 1}, {3999999999u, 4000000000u}})},
       "2023-07-14T21:05:00.999999999Z",
       kGps,
       {}});
  // Bad GPS stamps yield no time but, unlike bad EXIF fields, add no warning.
  cases.push_back({{gps_date("2023:07:14"), gps_time({{24, 1}, {5, 1}, {0, 1}})},
                   std::nullopt,
                   std::nullopt,
                   {}});
  // A minute of 61/2 = 30.5 is not whole and gives no time.
  cases.push_back({{gps_date("2023:07:14"), gps_time({{21, 1}, {61, 2}, {0, 1}})},
                   std::nullopt,
                   std::nullopt,
                   {}});
  // A stamp with only hours and minutes gives no time.
  cases.push_back(
      {{gps_date("2023:07:14"), gps_time({{21, 1}, {5, 1}})}, std::nullopt, std::nullopt, {}});
  // Only the DateTimeOriginal warning appears; the invalid month 13 in the GPS date adds none.
  cases.push_back({{date_time("x"), gps_date("2023:13:14"), gps_time(stamp)},
                   std::nullopt,
                   std::nullopt,
                   {"invalid EXIF DateTimeOriginal"}});
  // The case index is streamed into each expectation so a failure names its case.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const PhotoMetadata m = from_exif(exif_of(cases[i].fields));
    EXPECT_EQ(m.capture_time_utc, cases[i].utc) << "case " << i;
    EXPECT_EQ(m.capture_time_source, cases[i].source) << "case " << i;
    EXPECT_EQ(m.warnings, cases[i].warnings) << "case " << i;
  }
}

// Checks that latitude and longitude are accepted together or dropped together, with a sign taken
// from the hemisphere letter.
TEST(PhotoMetadataTest, GpsPosition) {
  const std::string incomplete =
      "GPS position is incomplete or invalid; latitude/longitude and hemisphere references are "
      "required";
  // GPS tags 2 and 4 hold latitude and longitude; tags 1 and 3 hold their references.
  const auto lat = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> v) {
    return rationals(2, Ifd::kGps, std::move(v));
  };
  const auto lon = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> v) {
    return rationals(4, Ifd::kGps, std::move(v));
  };
  const auto ref = [](std::uint16_t tag, std::string_view s) { return ascii(tag, Ifd::kGps, s); };
  // 48°30′0″ is 48.5 degrees.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> paris = {{48, 1}, {30, 1}, {0, 1}};
  // 2°15′36″ is 2.26 degrees, negated when the reference is W.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> west = {{2, 1}, {15, 1}, {36, 1}};
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> zero = {{0, 1}, {0, 1}, {0, 1}};

  PhotoMetadata m = from_exif(exif_of({lat(paris), ref(1, "N"), lon(west), ref(3, "W")}));
  EXPECT_EQ(m.gps_latitude_deg, 48.5);
  EXPECT_EQ(m.gps_longitude_deg, -(2 + 15.0 / 60 + 36.0 / 3600));
  EXPECT_THAT(m.warnings, IsEmpty());
  // The limits themselves are positions; so is the equator.
  m = from_exif(exif_of(
      {lat({{90, 1}, {0, 1}, {0, 1}}), ref(1, "N"), lon({{180, 1}, {0, 1}, {0, 1}}), ref(3, "E")}));
  // The maximum is inclusive: exactly 90 and 180 are kept.
  EXPECT_EQ(m.gps_latitude_deg, 90.0);
  EXPECT_EQ(m.gps_longitude_deg, 180.0);
  // A zero latitude alone is a valid position; only 0, 0 together is treated as a missing fix.
  m = from_exif(exif_of({lat(zero), ref(1, "N"), lon(west), ref(3, "W")}));
  EXPECT_EQ(m.gps_latitude_deg, 0.0);
  EXPECT_THAT(m.warnings, IsEmpty());
  // Degrees plus minutes, then the seconds: 1°1′3″ is 1.0174999999999998, not 1.0175.
  m = from_exif(exif_of({lat({{1, 1}, {1, 1}, {3, 1}}), ref(1, "N"), lon(west), ref(3, "W")}));
  EXPECT_EQ(m.gps_latitude_deg, (1.0 + 1.0 / 60) + 3.0 / 3600);

  struct Bad {
    std::vector<Field> fields;
    std::vector<std::string> warnings;
  };
  std::vector<Bad> bad;
  // The reference letter must match exactly, so lower-case "n" is rejected.
  bad.push_back({{lat(paris), ref(1, "n"), lon(west), ref(3, "W")}, {incomplete}});
  // Minutes must be below 60.
  bad.push_back(
      {{lat({{48, 1}, {60, 1}, {0, 1}}), ref(1, "N"), lon(west), ref(3, "W")}, {incomplete}});
  // 91 degrees exceeds the latitude maximum of 90.
  bad.push_back(
      {{lat({{91, 1}, {0, 1}, {0, 1}}), ref(1, "N"), lon(west), ref(3, "W")}, {incomplete}});
  // A zero denominator makes the degrees unusable.
  bad.push_back(
      {{lat({{48, 0}, {0, 1}, {0, 1}}), ref(1, "N"), lon(west), ref(3, "W")}, {incomplete}});
  // A latitude without a longitude gives neither.
  bad.push_back({{lat(paris), ref(1, "N")}, {incomplete}});
  // A reference must be a single letter.
  bad.push_back({{lat(paris), ref(1, "NN"), lon(west), ref(3, "W")}, {incomplete}});
  // 0°, 0° is ignored with its own warning whichever hemisphere letters come with it.
  bad.push_back({{lat(zero), ref(1, "S"), lon(zero), ref(3, "E")},
                 {"GPS position 0°, 0° looks like a missing fix; ignored"}});
  // References without values give no position and no warning.
  bad.push_back({{ref(1, "N"), ref(3, "E")}, {}});
  for (std::size_t i = 0; i < bad.size(); ++i) {
    const PhotoMetadata b = from_exif(exif_of(bad[i].fields));
    EXPECT_EQ(b.gps_latitude_deg, std::nullopt) << "case " << i;
    EXPECT_EQ(b.gps_longitude_deg, std::nullopt) << "case " << i;
    EXPECT_EQ(b.warnings, bad[i].warnings) << "case " << i;
  }
}

// Checks trimming of texts and the ranges each number must fall in.
TEST(PhotoMetadataTest, NumbersAndTexts) {
  const PhotoMetadata m = from_exif(exif_of({
      ascii(0x010F, Ifd::kPrimary, "  Canon \t"),
      ascii(0x0110, Ifd::kPrimary, "   "),
      short_field(0x0112, Ifd::kPrimary, 9),
      rationals(0x829A, Ifd::kExif, {{1, 250}}),
      rationals(0x920A, Ifd::kExif, {{50, 0}}),
      short_field(0xA405, Ifd::kExif, 26),
      rationals(6, Ifd::kGps, {{static_cast<std::uint32_t>(-5), 1}}, FieldType::kSRational),
      short_field(5, Ifd::kGps, 1),
      rationals(17, Ifd::kGps, {{360, 1}}),
      ascii(16, Ifd::kGps, "m"),
      // The same tag in another IFD is not the field.
      ascii(0x9003, Ifd::kPrimary, "2023:07:14 23:05:33"),
  }));
  // Leading and trailing spaces and the tab are trimmed; a model of only spaces becomes none.
  EXPECT_EQ(m.make, "Canon");
  EXPECT_EQ(m.model, std::nullopt);
  // Orientation 9 is out of range, while 8 is kept.
  EXPECT_EQ(m.exif_orientation, std::nullopt);
  // 1/250 s is 0.004.
  EXPECT_EQ(m.exposure_seconds, 0.004);
  // A zero denominator gives a non-finite focal length, which is dropped.
  EXPECT_EQ(m.focal_length_mm, std::nullopt);
  EXPECT_EQ(m.focal_length_35mm, 26.0);
  // A negative altitude (-5) is dropped, while 0 is kept; the altitude reference 1 is kept.
  EXPECT_EQ(m.gps_altitude_m, std::nullopt);
  EXPECT_EQ(m.gps_altitude_ref, 1u);
  // A direction of 360 is rejected, and so is the direction reference "m".
  EXPECT_EQ(m.gps_image_direction_deg, std::nullopt);
  EXPECT_EQ(m.gps_image_direction_ref, std::nullopt);
  // Tag 0x9003 found in the primary IFD is not used as DateTimeOriginal.
  EXPECT_EQ(m.date_time_original, std::nullopt);
  // The bytes 0xff 0xfe are not valid UTF-8, so text() gives none.
  Field invalid_utf8 = ascii(0x010F, Ifd::kPrimary, "\xff\xfe");
  EXPECT_EQ(text(&invalid_utf8), std::nullopt);
  // The ends of the ranges: altitude 0 and orientation 8 are kept.
  const PhotoMetadata edges = from_exif(
      exif_of({short_field(0x0112, Ifd::kPrimary, 8), rationals(6, Ifd::kGps, {{0, 1}})}));
  EXPECT_EQ(edges.exif_orientation, 8u);
  EXPECT_EQ(edges.gps_altitude_m, 0.0);
}

// Checks the pixel scale from the 35 mm focal length and the ranges a blind solve tries.
TEST(PhotoMetadataTest, ScaleHintAndRanges) {
  PhotoMetadata m;
  m.focal_length_35mm = 26;
  // 68.10 matches the 35 mm frame diagonal (about 43.27 mm) over 26 mm spread across the
  // 5040-pixel diagonal: 206265·43.27/26/5040 ≈ 68.10, which is why swapping width and height
  // changes nothing.
  for (auto [w, h] : {std::pair{4032u, 3024u}, std::pair{3024u, 4032u}}) {
    const auto hint = m.scale_hint(w, h);
    ASSERT_TRUE(hint);
    EXPECT_NEAR(hint->nominal_arcsec_per_pixel, 68.10, 0.005);
    // The hint spans half to twice the nominal scale.
    EXPECT_EQ(hint->min_arcsec_per_pixel, hint->nominal_arcsec_per_pixel * 0.5);
    EXPECT_EQ(hint->max_arcsec_per_pixel, hint->nominal_arcsec_per_pixel * 2);
    const auto search = ScaleSearch::create(m, w, h);
    ASSERT_TRUE(search);
    EXPECT_TRUE(search->hinted);
    // A hinted search tries the hint range first, then a wide range from 0.1 up to the larger of
    // 20 and the hint's maximum, as the 26 mm and 200 mm cases show.
    ASSERT_EQ(search->ranges.size(), 2u);
    EXPECT_EQ(search->ranges[1].low, 0.1);
    EXPECT_EQ(search->ranges[1].high, search->ranges[0].high);
  }
  m.focal_length_35mm = 200;
  auto search = ScaleSearch::create(m, 6000, 4000);
  ASSERT_TRUE(search);
  // At 200 mm on 6000×4000 the nominal is about 6.19, so the low end is about 3.09.
  EXPECT_NEAR(search->ranges[0].low, 3.09, 0.005);
  EXPECT_EQ(search->ranges[1].high, 20.0);

  // A nominal of 0 makes a range with low 0, which valid() rejects, so the search falls back to
  // the single unhinted range 0.1 to 20.
  m.focal_length_35mm = std::numeric_limits<double>::max();
  EXPECT_EQ(m.scale_hint(6000, 4000)->nominal_arcsec_per_pixel, 0.0);
  search = ScaleSearch::create(m, 6000, 4000);
  ASSERT_TRUE(search);
  EXPECT_FALSE(search->hinted);
  ASSERT_EQ(search->ranges.size(), 1u);
  EXPECT_EQ(search->ranges[0].low, 0.1);
  EXPECT_EQ(search->ranges[0].high, 20.0);

  // A zero side gives no hint at all.
  EXPECT_EQ(m.scale_hint(0, 4000), std::nullopt);
  // Equal ends are valid; a high below low or a low of 0 is not.
  EXPECT_TRUE((ScaleRange{5, 5}.valid()));
  EXPECT_FALSE((ScaleRange{5, 4.9}.valid()));
  EXPECT_FALSE((ScaleRange{0, 1}.valid()));
  // Without a 35 mm focal length the search is unhinted with one range.
  m.focal_length_35mm.reset();
  search = ScaleSearch::create(m, 6000, 4000);
  EXPECT_FALSE(search->hinted);
  EXPECT_EQ(search->ranges.size(), 1u);
}

// Checks member order, escaping, float formatting and when the scale members appear.
TEST(PhotoMetadataTest, JsonMembersAreSortedAndFloatsKeepTheirPoint) {
  PhotoMetadata m;
  m.make = "A \"quoted\"\x01 make";
  m.focal_length_35mm = 35;
  m.exif_orientation = 6;
  m.warnings = {"w"};
  // Without a width no scale members are written; 35 prints as 35.0 while the integer orientation
  // prints as 6.
  const auto plain = photo_metadata_json(m, std::nullopt, 10);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            "{\"capture_time_source\":null,\"capture_time_utc\":null,\"date_time_original\":null,"
            "\"exif_orientation\":6,\"exposure_seconds\":null,\"focal_length_35mm\":35.0,"
            "\"focal_length_mm\":null,\"gps_altitude_m\":null,\"gps_altitude_ref\":null,"
            "\"gps_image_direction_deg\":null,\"gps_image_direction_ref\":null,"
            "\"gps_latitude_deg\":null,\"gps_longitude_deg\":null,"
            "\"make\":\"A \\\"quoted\\\"\\u0001 make\",\"model\":null,"
            "\"offset_time_original\":null,\"sub_sec_time_original\":null,\"warnings\":[\"w\"]}");
  m.focal_length_35mm.reset();
  // With both sizes given but a zero height, scale_hint is null and scale_ranges holds the default
  // range, placed by name between offset_time_original and sub_sec_time_original.
  const auto sized = photo_metadata_json(m, 10, 0);
  ASSERT_TRUE(sized);
  EXPECT_THAT(*sized,
              ::testing::HasSubstr("\"scale_hint\":null,\"scale_ranges\":[[0.1,20.0]],\"sub_sec"));
}

TEST(PhotoMetadataTest, TiffBlockParsing) {
  // II, 42, IFD0 at 8 with Make and an Exif pointer; the Exif IFD has FocalLengthIn35mmFilm and
  // one entry whose value lies past the end.
  std::vector<std::uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // Appends a 16-bit value low byte first.
  const auto put16 = [&](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  // IFD0 holds two 12-byte entries after a 2-byte count and before a 4-byte next-IFD offset, so
  // the Exif IFD starts at 8 + 2 + 24 + 4 = 38.
  put16(2);
  // Four ASCII bytes fit in the entry's 4-byte value field, so "ABC" is stored inline.
  put16(0x010F), put16(2), put32(b, 4), b.insert(b.end(), {'A', 'B', 'C', 0});
  put16(0x8769), put16(4), put32(b, 1), put32(b, 8 + 2 + 24 + 4);
  // A next-IFD offset of 0 ends the chain.
  put32(b, 0);
  put16(2);
  // A SHORT fills two bytes of the value field, padded with two zero bytes.
  put16(0xA405), put16(3), put32(b, 1), put16(50), put16(0);
  // A RATIONAL needs 8 bytes, so its value lives at offset 1000, past the block's end.
  put16(0x829A), put16(5), put32(b, 1), put32(b, 1000);
  put32(b, 0);
  const exif::ReadResult r = exif::parse_tiff_block(b);
  // The bad value makes the parse partial, while the other fields are still returned and used.
  EXPECT_EQ(r.status, exif::Status::kPartial);
  EXPECT_THAT(r.errors, ElementsAre("value of field 0x829a is out of range"));
  const PhotoMetadata m = from_exif(r.exif);
  EXPECT_EQ(m.make, "ABC");
  EXPECT_EQ(m.focal_length_35mm, 50.0);

  EXPECT_EQ(exif::parse_tiff_block(std::vector<std::uint8_t>{'I', 'I', 43, 0, 8, 0, 0, 0}).errors,
            std::vector<std::string>{"invalid TIFF magic number"});
  // Moving IFD0's offset to 200, beyond the block, makes the whole parse fail.
  b[4] = 200;
  EXPECT_EQ(exif::parse_tiff_block(b).status, exif::Status::kFailed);
}

TEST(PhotoMetadataTest, FieldsOfNoValuesAndEmptyBlocks) {
  // IFD0: Make of count 0, an Exif pointer of count 0 and Orientation 6. A field of no values
  // holds no bytes (and is never copied from); a pointer without a value is an error.
  std::vector<std::uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto put16 = [&](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  put16(3);
  // Make with count 0 and no value.
  put16(0x010F), put16(2), put32(b, 0), put32(b, 0);
  put16(0x0112), put16(3), put32(b, 1), put16(6), put16(0);
  // An Exif pointer with count 0 has no offset to follow.
  put16(0x8769), put16(4), put32(b, 0), put32(b, 0);
  put32(b, 0);
  const exif::ReadResult r = exif::parse_tiff_block(b);
  EXPECT_EQ(r.status, exif::Status::kPartial);
  EXPECT_THAT(r.errors, ElementsAre("invalid Exif IFD pointer"));
  // The empty Make field is still recorded, with no bytes and no first ASCII string.
  const Field* make = r.exif.find(0x010F, Ifd::kPrimary);
  ASSERT_NE(make, nullptr);
  EXPECT_EQ(make->count, 0u);
  EXPECT_THAT(make->data, IsEmpty());
  EXPECT_EQ(make->first_ascii(), std::nullopt);
  // The pointer error does not stop Orientation from being read.
  EXPECT_EQ(from_exif(r.exif).exif_orientation, 6u);

  // Both blocks are shorter than the 8-byte TIFF header.
  for (const std::vector<std::uint8_t>& block :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{'I', 'I', 42, 0}}) {
    EXPECT_THAT(exif::parse_tiff_block(block).errors, ElementsAre("truncated TIFF header"));
    // A zero-length span over the same data gives the same error.
    EXPECT_THAT(exif::parse_tiff_block(std::span(block.data(), 0)).errors,
                ElementsAre("truncated TIFF header"));
  }
}

}  // namespace
}  // namespace quorb_image_io
