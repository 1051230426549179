// Tests of the object catalog facade: opening, footprint queries, name keys and geometries.
#include "quorb/objects/objects.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "quorb/objects/objects_test_support.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/test_support/expected.hpp"

namespace quorb::objects {
namespace {

using testing::fixture_path;
using testing::put;
using testing::read_fixture;
using testing::TempFile;

// Writes the bytes to a temporary file and opens it, folding success into the string "opened" so
// each case compares one string; the file is removed when `file` goes out of scope at return.
std::string open_error(const std::vector<std::byte>& bytes) {
  const TempFile file(bytes);
  auto c = ObjectCatalog::open(file.path());
  return c ? std::string("opened") : c.error().message();
}

nlohmann::json read_json(const std::string& name) {
  std::ifstream in(fixture_path(name));
  return nlohmann::json::parse(in);
}

// A Wcs with no rotation or skew: the scale goes from arcseconds to degrees per pixel, e.g. 20"/px
// gives s = 20 / 3600 ≈ 0.005556, and the negated first entry makes right ascension fall as x
// grows.
wcs::Wcs tan(double ra, double dec, double crpix_x, double crpix_y, double scale_arcsec) {
  wcs::Wcs w;
  w.crval = {ra, dec};
  w.crpix = {crpix_x, crpix_y};
  const double s = scale_arcsec / 3600.0;
  w.cd = {{{-s, 0.0}, {0.0, s}}};
  return w;
}

// Places the object through the same pixel_to_world the queries use, so a test knows the pixel
// each object should come back at.
SkyObject object_at(const wcs::Wcs& w, double x, double y, std::string name = "obj") {
  const auto [ra, dec] = w.pixel_to_world(x, y);
  SkyObject o;
  o.ra = ra;
  o.dec = dec;
  o.name = std::move(name);
  return o;
}

// A catalog over in-memory data, so footprint tests need no fixture file.
ObjectCatalog in_memory(std::vector<SkyObject> list) {
  return ObjectCatalog(ObjectCatalogData::from_objects(std::move(list)));
}

TEST(ObjectCatalogTest, OpensTheLegacyStream) {
  auto c = ObjectCatalog::open(fixture_path("catalog_legacy.bin"));
  ASSERT_TRUE(c) << c.error().message();
  // A legacy stream is read wholly into ObjectCatalogData, so the backing variant holds that
  // alternative rather than a mapping.
  const auto& data = std::get<ObjectCatalogData>(c->backing());
  ASSERT_EQ(data.objects.size(), 3U);
  const SkyObject& m42 = data.objects[0];
  EXPECT_EQ(m42.name, "M 42");
  EXPECT_EQ(m42.common_name, "Orion Nebula");
  EXPECT_EQ(m42.major_axis_arcmin, 85.0F);
  EXPECT_EQ(m42.position_angle_deg, std::nullopt);
  const SkyObject& m31 = data.objects[1];
  EXPECT_EQ(m31.kind, 12);  // stored 200
  EXPECT_EQ(m31.magnitude, std::nullopt);
  EXPECT_EQ(m31.major_axis_arcmin, std::nullopt);  // stored 0
  EXPECT_EQ(m31.minor_axis_arcmin, std::nullopt);  // stored -1
  EXPECT_EQ(m31.position_angle_deg, 10.0F);
  // Legacy records carry no id, so geometry ids come from the record's ordinal; M 42 has a major
  // axis and gets an ellipse, while M 31 has none and gets a point.
  EXPECT_EQ(data.details[1].geometries[0].id, "legacy:ordinal:1#catalog-point");
  EXPECT_EQ(data.details[0].geometries[0].id, "legacy:ordinal:0#catalog-ellipse");
  EXPECT_TRUE(c->geometries("legacy:ordinal:1").value().empty());  // ids stay empty
}

TEST(ObjectCatalogTest, OpeningFailures) {
  const auto legacy = read_fixture("catalog_legacy.bin");
  // The 12-byte header alone, with its count set to zero, still opens as an empty catalog.
  auto header_only = std::vector<std::byte>(legacy.begin(), legacy.begin() + 12);
  put<std::uint32_t>(header_only, 8, 0);
  EXPECT_EQ(open_error(header_only), "opened");
  auto too_many = legacy;
  // Asks for one record more than the bytes after the 12-byte header can hold at 37 bytes each,
  // which is rejected from the file size before any record is read.
  put<std::uint32_t>(too_many, 8, static_cast<std::uint32_t>((legacy.size() - 12) / 37 + 1));
  EXPECT_EQ(open_error(too_many), "object count cannot fit in the catalog file");
  // One byte short of the last record: the count still fits, the read runs out.
  auto fits_but_short = std::vector<std::byte>(legacy.begin(), legacy.end() - 1);
  ASSERT_EQ((fits_but_short.size() - 12) / 37, 3U);
  EXPECT_EQ(open_error(fits_but_short), "unexpected end of file");
  // Exactly 12 + 37 n bytes of empty-text records.
  std::vector<std::byte> empty_texts(12 + 37 * 2);
  // The magic text that passes the format check; the rest of each record stays zero.
  std::memcpy(empty_texts.data(), "QUORBOB1", 8);
  put<std::uint32_t>(empty_texts, 8, 2);
  EXPECT_EQ(open_error(empty_texts), "opened");
  auto bad_utf8 = legacy;
  bad_utf8[12 + 33 + 2] = std::byte{0xFF};  // first byte of "M 42"
  EXPECT_EQ(open_error(bad_utf8), "stream did not contain valid UTF-8");
  // Seven bytes are fewer than the eight of the magic, so this fails as a short read rather than
  // as a foreign file.
  EXPECT_EQ(open_error(std::vector<std::byte>(legacy.begin(), legacy.begin() + 7)),
            "unexpected end of file");
  auto foreign = legacy;
  // Changing the last magic byte is enough to reject the file.
  foreign[7] = std::byte{'9'};
  EXPECT_EQ(open_error(foreign), "not a quorb object catalog");
  EXPECT_EQ(ObjectCatalog::open("/nonexistent/objects.bin").error().kind(), IoError::Kind::kOs);
  // Both v3 and v4 fixtures are memory-mapped, unlike the legacy stream.
  for (const char* name : {"catalog_v3.bin", "catalog_v4.bin"}) {
    EXPECT_NE(ObjectCatalog::open(fixture_path(name))->mapped(), nullptr) << name;
  }
}

TEST(ObjectCatalogTest, NormalizeNameMatchesPythonCaseAndAlphanumerics) {
  // Each fixture entry is a [text, expected key] pair.
  for (const auto& pair : read_json("name_keys.json")) {
    const std::string text = pair[0];
    const std::string key = pair[1];
    EXPECT_EQ(object_catalog_v3::normalize_name(text), key) << text;
  }
}

TEST(ObjectCatalogTest, CanonicalDetails) {
  SkyObject o;
  o.ra = 1.0;
  o.dec = 2.0;
  o.major_axis_arcmin = 3.0F;
  o.position_angle_deg = 4.0F;
  o.metadata.source = "src";
  o.metadata.related_ids = {"r1", "r2"};
  // With a major axis set, the details get one ellipse geometry named from the record id; the
  // details' own id stays empty.
  const ObjectDetails d = ObjectDetails::from_canonical_with_record_id(o, "rid");
  EXPECT_EQ(d.id, "");
  ASSERT_EQ(d.geometries.size(), 1U);
  EXPECT_EQ(d.geometries[0].id, "rid#catalog-ellipse");
  // The ellipse carries ra, dec, major axis, the unset minor axis and the position angle, in that
  // order.
  EXPECT_EQ(std::get<Ellipse>(d.geometries[0].shape),
            (Ellipse{1.0, 2.0, 3.0F, std::nullopt, 4.0F}));
  EXPECT_EQ(d.sources.at(0).source, "src");
  EXPECT_EQ(d.sources.at(0).object, o);
  // One relation per related id, in list order.
  ASSERT_EQ(d.relations.size(), 2U);
  EXPECT_EQ(d.relations[1].kind, 1);
  EXPECT_EQ(d.relations[1].related_id, "r2");
  // Three selections: the first has no geometry, and the third refers to the ellipse by its id.
  ASSERT_EQ(d.selections.size(), 3U);
  EXPECT_EQ(d.selections[2].kind, 2);
  EXPECT_EQ(d.selections[2].geometry_id, "rid#catalog-ellipse");
  EXPECT_EQ(d.selections[0].geometry_id, std::nullopt);

  SkyObject named = o;
  named.metadata.id = "kept";
  SkyObject unnamed;
  // from_objects names geometries by metadata.id when there is one and falls back to the ordinal
  // id otherwise; the default object has no axis, so it gets a point.
  const auto data = ObjectCatalogData::from_objects({named, unnamed});
  EXPECT_EQ(data.details[0].geometries[0].id, "kept#catalog-ellipse");
  EXPECT_EQ(data.details[1].geometries[0].id, "legacy:ordinal:1#catalog-point");
}

TEST(ObjectCatalogTest, FootprintAgreesWithAstropy) {
  for (const auto& c : read_json("footprint_cases.json")) {
    wcs::Wcs w;
    w.crval = {c["crval"][0], c["crval"][1]};
    w.crpix = {c["crpix"][0], c["crpix"][1]};
    w.cd = {{{c["cd"][0][0], c["cd"][0][1]}, {c["cd"][1][0], c["cd"][1][1]}}};
    std::vector<SkyObject> list;
    for (const auto& o : c["objects"]) {
      SkyObject s;
      s.ra = o["ra"];
      s.dec = o["dec"];
      // The list index as id lets each placed object be matched back to its JSON row.
      s.metadata.id = std::to_string(list.size());
      if (!o["pa"].is_null()) s.position_angle_deg = o["pa"].get<float>();
      list.push_back(std::move(s));
    }
    const auto placed = in_memory(list).query_footprint(w, c["width"], c["height"], {});
    ASSERT_TRUE(placed) << placed.error().message();
    std::map<std::string, const PlacedObject*> by_id;
    for (const PlacedObject& p : *placed) by_id[p.object.metadata.id] = &p;
    std::size_t checked = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& o = c["objects"][i];
      const auto found = by_id.find(std::to_string(i));
      // Containment is checked only for objects more than one pixel from the edge; closer ones may
      // fall either way from rounding.
      if (o["edge_px"].get<double>() > 1.0 || o["edge_px"].get<double>() < -1.0) {
        EXPECT_EQ(found != by_id.end(), o["contained"].get<bool>()) << c["name"] << " " << i;
        ++checked;
      }
      if (found == by_id.end()) continue;
      const PlacedObject& p = *found->second;
      EXPECT_NEAR(p.x, o["x"].get<double>(), 1e-6) << c["name"] << " " << i;
      EXPECT_NEAR(p.y, o["y"].get<double>(), 1e-6) << c["name"] << " " << i;
      ASSERT_TRUE(p.position_angle_deg.has_value());
      // Position angles agree to 1e-6 degrees, modulo the wrap at +-180.
      const double diff = std::remainder(*p.position_angle_deg - o["angle"].get<double>(), 360.0);
      EXPECT_LT(std::abs(diff), 1e-6) << c["name"] << " " << i;
    }
    // More than 20 containment checks per case keep the test from passing on near-edge objects
    // alone.
    EXPECT_GT(checked, 20U);
  }
}

TEST(ObjectCatalogTest, FootprintFailures) {
  const ObjectCatalog empty = in_memory({});
  wcs::Wcs w = tan(10.0, 20.0, 50.0, 50.0, 1.0);
  // An empty catalog over a valid field succeeds with no objects.
  EXPECT_TRUE(empty.query_footprint(w, 100, 100, {}).value().empty());
  // A 1 x 1 image gives coincident corners, which fails even with no objects, so the region is
  // built before any object is looked at.
  EXPECT_ERROR(empty.query_footprint(w, 1, 1, {}),
               "polygon vertices must form a non-degenerate convex region in boundary order");
  wcs::Wcs nan = w;
  // A NaN reference declination makes every corner invalid; the message shows the corner's right
  // ascension as format_float prints it.
  nan.crval[1] = std::numeric_limits<double>::quiet_NaN();
  const auto corner = nan.pixel_to_world(0.0, 0.0);
  EXPECT_ERROR(empty.query_footprint(nan, 100, 100, {}),
               "invalid ICRS coordinate (" + quorb_base::format_float(corner.first) + ", NaN)");
  // The lower bound of the radius range is exclusive, so zero is rejected.
  EXPECT_ERROR(PreparedRegion::cone(0.0, 0.0, 0.0),
               "cone radius must be finite and in the range (0, 180], got 0");
  EXPECT_ERROR(PreparedRegion::polygon({{0.0, 0.0}, {1.0, 0.0}}),
               "a polygon needs at least three vertices, got 2");
}

TEST(ObjectCatalogTest, PlacementMarginsAndPartialObjects) {
  // 20"/px: 100 px span 0.56 degrees.
  const wcs::Wcs w = tan(10.0, 20.0, 49.5, 49.5, 20.0);
  // x = 99 is the last pixel centre and is kept; at 101 an object without an axis is outside.
  SkyObject edge = object_at(w, 99.0, 50.0, "edge");
  SkyObject outside = object_at(w, 101.0, 50.0, "outside");
  // 10' major axis, a 5' (15 px) semi-major axis: partial when the centre is 10 px outside.
  SkyObject partial = object_at(w, 109.0, 50.0, "partial");
  partial.major_axis_arcmin = 10.0F;
  // A 15 px semi-major axis from 120 reaches only 105, beyond the last pixel at 99, so this one is
  // dropped; from 109 it reaches 94 and overlaps.
  SkyObject far = object_at(w, 120.0, 50.0, "far");
  far.major_axis_arcmin = 10.0F;
  const ObjectCatalog catalog = in_memory({edge, outside, partial, far});
  const auto placed = catalog.query_footprint(w, 100, 100, {}).value();
  std::vector<std::string> names;
  for (const auto& p : placed) names.push_back(p.object.name);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("edge", "partial"));
  ObjectQueryOptions strict;
  // Without partial objects only "edge" remains.
  strict.include_partial = false;
  EXPECT_EQ(catalog.query_footprint(w, 100, 100, strict).value().size(), 1U);

  std::vector<std::array<double, 2>> corners;
  // The corners of the pixel centres 0 to 99 give the same region the footprint query uses.
  for (const auto& [x, y] : {std::pair{0.0, 0.0}, {99.0, 0.0}, {99.0, 99.0}, {0.0, 99.0}}) {
    const auto [ra, dec] = w.pixel_to_world(x, y);
    corners.push_back({ra, dec});
  }
  const auto region = PreparedRegion::polygon(corners).value();
  const auto m_partial = query_metrics(partial, region, {}).value();
  SkyObject centred = partial;
  centred.ra = w.crval[0];
  centred.dec = w.crval[1];
  const auto m_inside = query_metrics(centred, region, {}).value();
  EXPECT_FALSE(m_partial.inside);
  EXPECT_TRUE(m_inside.inside);
  // An object reaching in from outside scores 0.7 times the same object at the field centre.
  EXPECT_NEAR(m_partial.score, 0.7 * m_inside.score, 1e-15);
}

// The score's brightness and name terms of an object at the field centre without an axis, and
// the filters, which keep objects exactly at their limits.
TEST(ObjectCatalogTest, ScoreTermsAndFilterLimits) {
  const wcs::Wcs w = tan(10.0, 20.0, 49.5, 49.5, 20.0);
  std::vector<std::array<double, 2>> corners;
  for (const auto& [x, y] : {std::pair{0.0, 0.0}, {99.0, 0.0}, {99.0, 99.0}, {0.0, 99.0}}) {
    const auto [ra, dec] = w.pixel_to_world(x, y);
    corners.push_back({ra, dec});
  }
  const auto region = PreparedRegion::polygon(corners).value();
  struct Row {
    std::optional<float> magnitude;
    const char* common_name;
    double score;
  };
  // Magnitudes at or brighter than 0 give the full 0.3 and those at or fainter than 16 give 0;
  // without a magnitude, a common name alone gives 0.05.
  const Row rows[] = {
      {8.0F, "", 0.15},  // 0.3 * (16 - 8) / 16
      {0.0F, "", 0.3},  {-5.0F, "", 0.3},          {16.0F, "", 0.0},
      {20.0F, "", 0.0}, {std::nullopt, "x", 0.05},
  };
  for (const Row& row : rows) {
    // Pixel (49.5, 49.5) is the reference pixel, the field centre.
    SkyObject o = object_at(w, 49.5, 49.5);
    o.magnitude = row.magnitude;
    o.common_name = row.common_name;
    const auto m = query_metrics(o, region, {});
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->score, row.score, 1e-15) << row.magnitude.value_or(-1) << row.common_name;
  }
  SkyObject o = object_at(w, 49.5, 49.5);
  o.magnitude = 8.0F;
  o.major_axis_arcmin = 10.0F;
  ObjectQueryOptions limits;
  limits.faintest_magnitude = 8.0F;
  limits.smallest_major_axis_arcmin = 10.0F;
  // Both limits keep values equal to them.
  EXPECT_TRUE(query_metrics(o, region, limits));
  // One float step brighter than 8 makes the object fainter than the limit, so it is filtered out.
  limits.faintest_magnitude = std::nextafter(8.0F, 0.0F);
  EXPECT_FALSE(query_metrics(o, region, limits));
  limits.faintest_magnitude = 8.0F;
  // One float step above 10 makes the axis too small.
  limits.smallest_major_axis_arcmin = std::nextafter(10.0F, 20.0F);
  EXPECT_FALSE(query_metrics(o, region, limits));
}

TEST(ObjectCatalogTest, SortingLimitsAndAngles) {
  const wcs::Wcs w = tan(10.0, 20.0, 49.5, 49.5, 20.0);
  std::vector<SkyObject> list;
  for (int i = 0; i < 5; ++i)
    list.push_back(object_at(w, 10.0 + 10 * i, 50.0, "o" + std::to_string(i)));
  list[0].magnitude = 12.0F;
  list[1].magnitude = 3.0F;
  list[3].magnitude = 3.0F;
  list[3].major_axis_arcmin = 0.5F;
  list[3].minor_axis_arcmin = 0.25F;  // elongated, no position angle
  std::vector<ObjectHit> hits;
  for (const auto& o : list) hits.push_back(ObjectHit{o, 0.0, 0.0, true, false});
  sort_hits(hits, ObjectSortOrder::kMagnitude);
  std::vector<std::string> order;
  for (const auto& h : hits) order.push_back(h.object.name);
  // o3 comes before o1 at equal magnitude 3, then o0 at 12, then o2 and o4, which have no
  // magnitude, in list order.
  EXPECT_THAT(order, ::testing::ElementsAre("o3", "o1", "o0", "o2", "o4"));
  sort_hits(hits, ObjectSortOrder::kName);
  EXPECT_EQ(hits.front().object.name, "o0");

  const ObjectCatalog catalog = in_memory(list);
  ObjectQueryOptions limited;
  // A limit of 0 returns nothing rather than meaning no limit.
  limited.limit = 0;
  EXPECT_TRUE(catalog.query_footprint(w, 100, 100, limited).value().empty());
  limited.limit = 2;
  limited.sort_order = ObjectSortOrder::kMagnitude;
  const auto two = catalog.query_footprint(w, 100, 100, limited).value();
  ASSERT_EQ(two.size(), 2U);
  EXPECT_EQ(two[0].object.name, "o3");
  // An elongated object without a position angle gets no placed angle.
  EXPECT_EQ(two[0].position_angle_deg, std::nullopt);
  // North is close to +y near the reference point; a round object without angle points north.
  ASSERT_TRUE(two[1].position_angle_deg.has_value());
  EXPECT_NEAR(*two[1].position_angle_deg, 90.0, 0.1);
  const auto sized = catalog.objects_in_footprint(w, 100, 100).value();
  EXPECT_EQ(sized.front().object.name, "o3");
  // 0.5' = 30" at 20"/px is a 1.5 px axis, a 0.75 px semi-major axis; the 0.25' minor axis gives
  // 0.375 px.
  EXPECT_DOUBLE_EQ(sized.front().semi_major_px, 0.75);
  EXPECT_DOUBLE_EQ(sized.front().semi_minor_px, 0.375);
}

TEST(ObjectCatalogTest, MappedQueriesAndGeometries) {
  // The field of the fixture catalogs: 0.6 degrees around (150, 30) at 5"/px.
  const wcs::Wcs w = tan(150.0, 30.0, 249.5, 249.5, 5.0);
  for (const char* name : {"catalog_v3.bin", "catalog_v4.bin"}) {
    const auto catalog = ObjectCatalog::open(fixture_path(name)).value();
    const auto placed = catalog.objects_in_footprint(w, 500, 500).value();
    std::vector<std::string> ids;
    for (const auto& p : placed) ids.push_back(p.object.metadata.id);
    // Both formats return the same objects in the same order.
    EXPECT_THAT(ids, ::testing::ElementsAre("obj:ngc3031", "obj:ngc3034", "obj:ic2")) << name;
    EXPECT_TRUE(catalog.geometries("obj:unknown").value().empty()) << name;
    // Unknown and empty ids give an empty list, not an error.
    EXPECT_TRUE(catalog.geometries("").value().empty()) << name;
  }
  const auto v3 = ObjectCatalog::open(fixture_path("catalog_v3.bin")).value();
  const auto g3 = v3.geometries("obj:ngc3031").value();
  ASSERT_EQ(g3.size(), 1U);  // lookup_name finds the record because its key is its name
  const auto v4 = ObjectCatalog::open(fixture_path("catalog_v4.bin")).value();
  // The v4 file holds three geometries for the same record that v3 holds one for.
  EXPECT_EQ(v4.geometries("obj:ngc3031").value().size(), 3U);
  const auto canonical_only =
      ObjectCatalog::open(fixture_path("catalog_v4_canonical_only.bin")).value();
  // A v4 file with only canonical records has no geometries for it.
  EXPECT_TRUE(canonical_only.geometries("obj:ngc3031").value().empty());

  // A damaged candidate fails the whole query.
  auto bytes = read_fixture("catalog_v3.bin");
  // Opening still succeeds; the damage shows only when a query reads the record.
  bytes[104 + 1] = std::byte{1};
  const TempFile file(bytes);
  const auto damaged = ObjectCatalog::open(file.path()).value();
  EXPECT_ERROR(damaged.objects_in_footprint(w, 500, 500),
               "object catalog query failed: object record reserved bytes are nonzero");
}

}  // namespace
}  // namespace quorb::objects
