/*
 * Tests the catalogue label marks: which kinds get a mark, their texts and colours, ellipse
 * extents, depths from covering planes, anchors moved by lifted galaxies, projected outlines, and
 * snapping to star sprites. Each test builds a Fixture whose prepared scene has a 100 by 100
 * image, far depth 1000 and star depth 200, adds planes, lifted galaxies or sprites, and calls
 * catalog_marks_of directly. The last two tests go through Prepared::catalog_marks with fixture
 * files. They check that a success is stored once as a shared list, and that a failure carries its
 * text and is not kept.
 */
#include "quorb_parallax/overlay/catalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <numbers>

namespace quorb_parallax::overlay {
namespace {

using quorb::objects::ObjectContour;
using quorb::objects::ObjectGeometry;
using quorb::objects::PlacedObject;

// The defaults give a 10 by 5 pixel ellipse with no position angle, so the mark's extent is
// circular.
PlacedObject placed(std::uint8_t kind, std::string name, double x, double y, double a = 10.0,
                    double b = 5.0, std::optional<double> angle = std::nullopt) {
  PlacedObject p;
  p.object.kind = kind;
  p.object.name = std::move(name);
  p.x = x;
  p.y = y;
  p.semi_major_px = a;
  p.semi_minor_px = b;
  p.position_angle_deg = angle;
  return p;
}

// A square mask of full coverage with its corner at (left, top).
scene::Plane plane(double depth, std::uint64_t left, std::uint64_t top, std::uint64_t side) {
  scene::Plane p;
  p.depth = depth;
  p.mask = {left, top, side, side, std::vector<float>(side * side, 1.0F)};
  return p;
}

struct Fixture {
  scene::Prepared prepared;
  Fixture() {
    prepared.scene.far_depth = 1000.0;
    prepared.scene.star_depth = 200.0;
    // Sky point (150, 30) sits at pixel (50, 50).
    prepared.wcs =
        quorb::wcs::Wcs::from_center_scale_rotation({150.0, 30.0}, {50.0, 50.0}, 36.0, 0.0, false);
    prepared.width = 100;
    prepared.height = 100;
  }
};

// An empty function, so extended marks skip the lookup and keep their ellipse.
const GeometryLookup kNoGeometry;

TEST(CatalogMarks, KindsOrderTextsAndColours) {
  Fixture f;
  // The kind 13 object gets no mark, so three marks remain, in input order.
  std::vector<PlacedObject> objects = {placed(3, "M 42", 50, 50), placed(13, "", 10, 10),
                                       placed(9, "HD 1", 20, 20), placed(1, "Sh2-155", 30, 30)};
  objects[0].object.common_name = "Orion Nebula";
  const auto marks = catalog_marks_of(f.prepared, objects, kNoGeometry);
  ASSERT_EQ(marks.size(), 3U);
  EXPECT_EQ(marks[0].text, "M 42 \xc2\xb7 Orion Nebula");
  EXPECT_EQ(marks[0].colour, (quorb_draw::Colour{0xF2, 0xCA, 0x72}));
  EXPECT_FALSE(marks[0].star);
  ASSERT_TRUE(marks[0].object.has_value());
  EXPECT_EQ(marks[0].object->name, "M 42");
  EXPECT_EQ(marks[1].text, "HD 1");
  EXPECT_TRUE(marks[1].star);
  EXPECT_EQ(marks[1].colour, kStarColour);
  EXPECT_TRUE(std::holds_alternative<PlainMarker>(marks[1].marker));
  // Star marks leave a and b at zero.
  EXPECT_EQ(marks[1].a, 0.0);
  EXPECT_EQ(marks[1].b, 0.0);
  EXPECT_EQ(marks[2].colour, (quorb_draw::Colour{0xEE, 0x9A, 0x78}));
}

TEST(CatalogMarks, EllipseAxesFollowThePositionAngle) {
  Fixture f;
  // An empty {} lookup behaves like kNoGeometry.
  const auto with = catalog_marks_of(f.prepared, {placed(0, "NGC 1", 50, 50, 10, 4, 30.0)}, {});
  const auto without = catalog_marks_of(f.prepared, {placed(0, "NGC 1", 50, 50, 10, 4)}, {});
  const auto& e = std::get<EllipseMarker>(with[0].marker);
  EXPECT_EQ(e.angle_deg, 30.0);
  EXPECT_EQ(e.a, 10.0);
  EXPECT_EQ(e.b, 4.0);
  EXPECT_EQ(with[0].b, 4.0);
  EXPECT_FALSE(std::get<EllipseMarker>(without[0].marker).angle_deg.has_value());
  EXPECT_EQ(without[0].a, 10.0);
  EXPECT_EQ(without[0].b, 10.0);
}

TEST(CatalogMarks, ExtendedObjectsTakeTheFirstCoveringPlane) {
  Fixture f;
  f.prepared.scene.planes = std::make_shared<std::vector<scene::Plane>>(
      std::vector<scene::Plane>{plane(400.0, 10, 10, 20), plane(300.0, 0, 0, 60)});
  const auto marks = catalog_marks_of(
      f.prepared,
      {placed(0, "NGC 1", 15.4, 15.4), placed(0, "NGC 2", 45, 45), placed(0, "NGC 3", 80, 80),
       placed(0, "NGC 4", -0.6, 5), placed(0, "NGC 5", 29.5, 10)},
      kNoGeometry);
  EXPECT_EQ(marks[0].depth, 400.0);
  EXPECT_EQ(marks[1].depth, 300.0);
  EXPECT_EQ(marks[2].depth, 1000.0);
  EXPECT_EQ(marks[3].depth, 1000.0);  // a negative coordinate is on no plane
  EXPECT_EQ(marks[4].depth, 300.0);   // 29.5 rounds away from zero, off the first plane
}

TEST(CatalogMarks, LiftedGalaxiesCarryTheirLabels) {
  Fixture f;
  // Field order: name, centre, semi-axes, angle in radians, anchor, distance.
  scene::Lifted named{"NGC 7", 20, 20, 3, 2, 0.0, 25, 22, 5e7};
  scene::Lifted around{"other", 70, 70, 10, 2, std::numbers::pi / 2, 60, 75, 1e8};
  f.prepared.lifted = {named, around};
  const auto marks = catalog_marks_of(
      f.prepared,
      {placed(0, "NGC 7", 40, 40), placed(0, "NGC 8", 70, 78), placed(0, "NGC 9", 78, 70)},
      kNoGeometry);
  // By name, though (40, 40) is far outside the lifted ellipse.
  EXPECT_EQ(marks[0].x, 45.0);
  // 22 + (40 - 20).
  EXPECT_EQ(marks[0].y, 42.0);
  EXPECT_EQ(marks[0].depth, 5e7);
  // Inside the ellipse turned by 90 degrees (long axis along y).
  EXPECT_DOUBLE_EQ(marks[1].x, 60.0);
  // 75 + (78 - 70) = 83, and x is 60 + 0.
  EXPECT_DOUBLE_EQ(marks[1].y, 83.0);
  EXPECT_EQ(marks[1].depth, 1e8);
  // Along x the turned ellipse is only 2 pixels wide.
  EXPECT_EQ(marks[2].x, 78.0);
  // 8 / 2 = 4 > 1, so nothing is lifted and the plane-less far depth applies.
  EXPECT_EQ(marks[2].depth, 1000.0);
}

TEST(CatalogMarks, OutlinesProjectAndTravelWithTheAnchor) {
  Fixture f;
  // The anchor sits (3, 4) from the centre, so every outline point moves by (3, 4).
  f.prepared.lifted = {scene::Lifted{"NGC 1", 50, 50, 5, 5, 0.0, 53, 54, 5e7}};
  const auto sky = [&](double x, double y) {
    const auto [ra, dec] = f.prepared.wcs.pixel_to_world(x, y);
    return std::array<double, 2>{ra, dec};
  };
  ObjectGeometry g;
  g.record_id = "obj:1";
  // In order: a closed triangle, an open single point, a closed single point, an open line with a
  // vertex that does not project, and an open two-point line.
  g.shape = quorb::objects::Contours{
      std::nullopt,
      {ObjectContour{{sky(40, 40), sky(60, 40), sky(60, 60)}, true},
       ObjectContour{{sky(10, 10)}, false}, ObjectContour{{sky(20, 20)}, true},
       ObjectContour{{sky(30, 30), {330.0, -30.0}}, false},
       ObjectContour{{sky(10, 90), sky(20, 90)}, false}}};
  std::vector<std::string> asked;
  const GeometryLookup lookup = [&](std::string_view id) {
    asked.emplace_back(id);
    return std::optional<std::vector<ObjectGeometry>>(std::vector<ObjectGeometry>{g});
  };
  PlacedObject p = placed(0, "NGC 1", 50, 50);
  p.object.metadata.id = "obj:1";
  const auto marks = catalog_marks_of(f.prepared, {p}, lookup);
  EXPECT_EQ(asked, std::vector<std::string>{"obj:1"});
  const auto& lines = std::get<OutlineMarker>(marks[0].marker).polylines;
  ASSERT_EQ(lines.size(), 3U);  // the open single point and the far-side contour are dropped
  ASSERT_EQ(lines[0].size(), 4U);
  // (40, 40) moved by (3, 4).
  EXPECT_NEAR(lines[0][0][0], 43.0, 1e-6);
  EXPECT_NEAR(lines[0][0][1], 44.0, 1e-6);
  EXPECT_EQ(lines[0][3], lines[0][0]);
  ASSERT_EQ(lines[1].size(), 2U);  // a closed point becomes a two-point polyline
  // (20, 20) moved by 3 along x.
  EXPECT_NEAR(lines[1][0][0], 23.0, 1e-6);
  EXPECT_EQ(lines[1][0], lines[1][1]);
  EXPECT_EQ(lines[2].size(), 2U);

  // A failed lookup and an empty record id keep the ellipse.
  const GeometryLookup failing = [](std::string_view) {
    return std::optional<std::vector<ObjectGeometry>>();
  };
  EXPECT_TRUE(
      std::holds_alternative<EllipseMarker>(catalog_marks_of(f.prepared, {p}, failing)[0].marker));
  asked.clear();
  p.object.metadata.id.clear();
  EXPECT_TRUE(
      std::holds_alternative<EllipseMarker>(catalog_marks_of(f.prepared, {p}, lookup)[0].marker));
  EXPECT_TRUE(asked.empty());
}

TEST(CatalogMarks, StarsSnapToTheNearestSpriteWithinReach) {
  Fixture f;
  auto sprites = std::make_shared<std::vector<scene::Sprite>>(4);
  // Each row is x, y, distance.
  const double at[4][3] = {{20, 23, 150}, {20, 17, 160}, {60, 60, 170}, {80, 80, 5e8}};
  for (std::size_t i = 0; i < 4; ++i) {
    (*sprites)[i].x = at[i][0];
    (*sprites)[i].y = at[i][1];
    (*sprites)[i].distance = at[i][2];
  }
  (*sprites)[3].keep_distance = true;
  f.prepared.scene.sprites = sprites;
  scene::Plane cloud = plane(100.0, 55, 55, 10);
  cloud.transmission =
      scene::Transmission{55, 55, 10, 10, std::vector<Rgb>(100, {0.05F, 0.04F, 0.0F})};
  f.prepared.scene.planes =
      std::make_shared<std::vector<scene::Plane>>(std::vector<scene::Plane>{cloud});
  const auto marks = catalog_marks_of(
      f.prepared,
      {placed(9, "a", 20, 20, 1, 1), placed(10, "b", 40, 40, 1, 1), placed(9, "c", 40, 40, 30, 30),
       placed(9, "d", 61, 61, 2, 2), placed(9, "e", 79, 80, 0, 0)},
      kNoGeometry);
  // Two sprites 3 pixels away: the earlier one wins.
  EXPECT_EQ(marks[0].y, 23.0);
  EXPECT_EQ(marks[0].depth, 150.0);
  // Nothing within max(a, 4): the catalogue place at the fallback star distance.
  EXPECT_EQ(marks[1].x, 40.0);
  EXPECT_EQ(marks[1].depth, 200.0);
  // Within a reach of 30 pixels (20, 23) is nearer than (60, 60).
  EXPECT_EQ(marks[2].x, 20.0);
  EXPECT_EQ(marks[2].depth, 150.0);
  // Behind an opaque cloud: in front of it.
  EXPECT_EQ(marks[3].x, 60.0);
  // Sprite (60, 60) lies inside the low-transmission plane at depth 100. sprite_depth gives 90,
  // not its own 170.
  EXPECT_DOUBLE_EQ(marks[3].depth, 90.0);
  // A lifted sprite keeps its own distance.
  EXPECT_EQ(marks[4].depth, 5e8);
}

TEST(CatalogMarks, CachedOnceFromTheCatalogFile) {
  Fixture f;
  f.prepared.objects = std::filesystem::path(QUORB_OBJECT_FIXTURES) / "catalog_v4.bin";
  f.prepared.width = 400;
  f.prepared.height = 400;
  f.prepared.wcs =
      quorb::wcs::Wcs::from_center_scale_rotation({150.0, 30.0}, {199.5, 199.5}, 10.0, 0.0, false);
  const auto first = f.prepared.catalog_marks();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_GE((*first)->size(), 2U);
  bool named = false;
  for (const Mark& m : **first) named = named || m.text == "NGC 3031 \xc2\xb7 Test Galaxy";
  EXPECT_TRUE(named);
  const auto second = f.prepared.catalog_marks();
  ASSERT_TRUE(second.has_value());
  // Both calls return the same stored list, not equal copies.
  EXPECT_EQ(first->get(), second->get());
}

TEST(CatalogMarks, FailuresCarryTheirTextAndAreNotCached) {
  Fixture f;
  f.prepared.objects = std::filesystem::path(QUORB_OBJECT_FIXTURES) / "no-such-catalog.bin";
  const auto missing = f.prepared.catalog_marks();
  // A missing file fails at location, with the fetch hint and the path in the text.
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with(
      "labelling objects needs the object catalog (fetch it with quorb.fetch_catalogs): "))
      << missing.error();
  EXPECT_NE(missing.error().find("no-such-catalog.bin"), std::string::npos) << missing.error();
  // A file that exists but is no catalog fails at opening instead.
  f.prepared.objects = std::filesystem::path(QUORB_OBJECT_FIXTURES) / "footprint_cases.json";
  const auto unreadable = f.prepared.catalog_marks();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().starts_with("failed to open ")) << unreadable.error();
  f.prepared.objects = std::filesystem::path(QUORB_OBJECT_FIXTURES) / "catalog_v4.bin";
  // Pointing back at a valid file succeeds, so neither failure was kept.
  EXPECT_TRUE(f.prepared.catalog_marks().has_value());
}

}  // namespace
}  // namespace quorb_parallax::overlay
