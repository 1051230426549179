/*
 * Tests how label text is joined, how catalogue identifiers map to colours, and which depth a
 * caller's label is placed at. The colour cases show that spellings differing only in spacing or
 * case share a colour, and that spelled-out names can land in a different class from their short
 * forms.
 */
#include "quorb_parallax/overlay/marks.hpp"

#include <gtest/gtest.h>

namespace quorb_parallax::overlay {
namespace {

// When there is no common name, or the common name repeats the identifier, the identifier is
// returned alone. Only a different common name is appended after the separator.
TEST(MarkText, IdentifierAndCommonName) {
  quorb::objects::SkyObject o;
  o.name = "M 31";
  EXPECT_EQ(mark_text(o), "M 31");
  o.common_name = "M 31";
  EXPECT_EQ(mark_text(o), "M 31");
  o.common_name = "Andromeda Galaxy";
  EXPECT_EQ(mark_text(o), "M 31 \xc2\xb7 Andromeda Galaxy");
}

TEST(MarkColour, ByCatalogue) {
  const struct {
    const char* id;
    quorb_draw::Colour colour;
  } cases[] = {
      {"M 31", {0xF2, 0xCA, 0x72}},       {"M31", {0xF2, 0xCA, 0x72}},
      {" m31 ", {0xF2, 0xCA, 0x72}},      {"Mel 111", {0xC1, 0xD1, 0xD3}},
      {"Ced 214", {0x70, 0xD7, 0xD0}},    {"Cederblad 214", {0x70, 0xD7, 0xD0}},
      {"Sh2-155", {0xEE, 0x9A, 0x78}},    {"Sh 2-155", {0xEE, 0x9A, 0x78}},
      {"B 33", {0xB4, 0xA3, 0xF0}},       {"LDN 1622", {0xB4, 0xA3, 0xF0}},
      {"Barnard 33", {0xC1, 0xD1, 0xD3}}, {"NGC 7000", {0x55, 0xCF, 0xFF}},
      {"IC 434", {0x72, 0xDF, 0xB9}},     {"PGC 2557", {0xA1, 0xAE, 0xD8}},
      {"UGC 454", {0x79, 0xAF, 0xF5}},    {"LBN 437", {0xA2, 0xD9, 0x6F}},
      {"SNR G180.0", {0xF1, 0x87, 0x82}}, {"vdB 142", {0xEE, 0x9A, 0x78}},
  };
  for (const auto& c : cases) EXPECT_EQ(mark_colour(c.id), c.colour) << c.id;
}

TEST(UserMark, LiesOnTheFirstPlaneThatCoversItsPlace) {
  scene::Scene s;
  s.far_depth = 1000.0;
  auto planes = std::make_shared<std::vector<scene::Plane>>();
  scene::Plane a, b;
  a.depth = 400.0;
  // Plane a's mask begins at (10, 10) and is 5 by 5, so it covers [10, 15) on each axis. Plane a
  // is listed before b, so it wins where both masks cover a point, even though b is nearer.
  a.mask = {10, 10, 5, 5, std::vector<float>(25, 0.6F)};
  b.depth = 300.0;
  b.mask = {0, 0, 40, 40, std::vector<float>(1600, 1.0F)};
  planes->push_back(a);
  planes->push_back(b);
  s.planes = planes;
  EXPECT_EQ(user_mark(s, "here", 12.4, 11.6, 3.0, {1, 2, 3}).depth, 400.0);
  EXPECT_EQ(user_mark(s, "there", 30.0, 30.0, 3.0, {1, 2, 3}).depth, 300.0);
  // (50, 50) lies outside both masks, so the mark falls back to the scene's far depth.
  EXPECT_EQ(user_mark(s, "far", 50.0, 50.0, 3.0, {1, 2, 3}).depth, 1000.0);
  // Plane b covers x from 0, so an expected far depth at x = -0.6 shows that a place just left of
  // the origin is not truncated onto column 0.
  EXPECT_EQ(user_mark(s, "off", -0.6, 5.0, 3.0, {1, 2, 3}).depth, 1000.0);
  const Mark m = user_mark(s, "here", 12.0, 12.0, 3.0, {1, 2, 3});
  // A caller's mark carries a circle marker of the given radius, is not a star and leaves its
  // ellipse axis a at zero.
  EXPECT_EQ(std::get<CircleMarker>(m.marker).radius, 3.0);
  EXPECT_FALSE(m.star);
  EXPECT_EQ(m.a, 0.0);
}

}  // namespace
}  // namespace quorb_parallax::overlay
