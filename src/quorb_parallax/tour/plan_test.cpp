#include "quorb_parallax/tour/plan.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorb_parallax::tour {
namespace {

using quorb::objects::PlacedObject;

const Sizes kSizes{4000, 3000, 1920, 1080};

PlacedObject object(std::string name, double x, double y, double radius, std::uint8_t kind = 4,
                    std::optional<float> mag = std::nullopt, std::string common = "") {
  PlacedObject p;
  p.object.name = std::move(name);
  p.object.common_name = std::move(common);
  p.object.kind = kind;
  p.object.magnitude = mag;
  p.x = x;
  p.y = y;
  p.semi_major_px = radius;
  p.semi_minor_px = radius;
  return p;
}

// A small catalogue of a 4000 x 3000 field, largest first as the footprint query gives it.
std::vector<PlacedObject> field() {
  return {
      object("Huge 1", 2000, 1500, 1100),                       // wider than 35 % of the side
      object("M 42", 1000, 800, 200, 4, 4.0F, "Orion Nebula"),  // best
      object("NGC 1977", 1100, 850, 120, 4, 7.0F),              // crowds M 42
      object("IC 434", 3000, 2200, 80, 4, 7.3F, "Horsehead"),
      object("Sh2-276", 3300, 600, 70, 4),
      object("Edge 1", 60, 1500, 50, 4, 2.0F),  // nearer than 3 % to an edge
      object("Star 1", 2500, 1500, 10, 9, 2.0F),
      object("Thirteen", 2600, 1600, 10, 13, 2.0F),
      object("Mel 111", 1800, 2500, 40, 5),  // weight 0.4: under the threshold
  };
}

TEST(TourTargets, ChoosesTheObjectsWorthAVisitBestFirst) {
  const auto chosen = targets(field(), kSizes, std::nullopt);
  ASSERT_EQ(chosen.size(), 3u);
  EXPECT_EQ(chosen[0].label, "M 42 (Orion Nebula)");
  EXPECT_EQ(chosen[1].label, "IC 434 (Horsehead)");
  EXPECT_EQ(chosen[2].label, "Sh2-276");
  // M 42: 1.0 + (16 - 4) / 16 * 0.25 + 0.2 (no major axis).
  EXPECT_DOUBLE_EQ(chosen[0].score, 1.0 + 0.75 * 0.25 + 0.2);
  EXPECT_DOUBLE_EQ(chosen[2].score, 0.7);
  // A count drops the threshold and caps the list.
  const auto two = targets(field(), kSizes, 2);
  ASSERT_EQ(two.size(), 2u);
  const auto all = targets(field(), kSizes, 10);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].label, "Mel 111");
}

TEST(TourTargets, AnObjectLargerThanTheViewNeedsAnEdge) {
  // hw = 1920 * 2.0833 / 2 = 2000, hv = 1125: l > 1 for a radius over 675.
  EXPECT_FALSE(view_fraction(2000, 1500, 800, kSizes).has_value());
  EXPECT_TRUE(view_fraction(2000, 200, 800, kSizes).has_value());
  EXPECT_DOUBLE_EQ(*view_fraction(2000, 1500, 10, kSizes), 0.15);
}

TEST(TourPlan, OneTargetGivesOpeningTargetAndClosingStops) {
  Target t;
  t.label = "M 42";
  t.x = 1000;
  t.y = 800;
  t.radius = 200;
  t.score = 1.2;
  const auto stops = plan(4.0, 1.0, 1.0, {t}, kSizes);
  ASSERT_EQ(stops.size(), 3u);
  EXPECT_FALSE(stops[0].focus.has_value());
  EXPECT_EQ(stops[0].hold, 4.0);
  const double f = *view_fraction(1000, 800, 200, kSizes);
  EXPECT_DOUBLE_EQ(stops[1].dolly, 1.0 - f);
  EXPECT_EQ(stops[1].zoom, 1.0);
  EXPECT_EQ(stops[1].hold, 6.0);  // one of the three best: 1.5 x hold
  EXPECT_GE(stops[1].travel, 4.0);
  EXPECT_EQ(stops[1].name, "M 42");
  EXPECT_FALSE(stops[1].depth.has_value());
  EXPECT_GT(stops[1].rotate_deg, 0.0);  // the first target rolls +12 degrees times its share
  EXPECT_FALSE(stops[2].focus.has_value());
  EXPECT_EQ(stops[2].hold, 12.0);
  const auto still = plan(4.0, 0.0, 1.0, {t}, kSizes);
  EXPECT_EQ(still[1].rotate_deg, 0.0);
  EXPECT_EQ(still[1].pan, 0.0);
}

TEST(TourPlan, VisitsNearestFirstAndPullsBackOnLongHops) {
  std::vector<Target> ts;
  const double places[][2] = {{3600, 2600}, {400, 400}, {2200, 1400}};
  for (const auto& p : places) {
    Target t;
    t.label = "T" + std::to_string(ts.size());
    t.x = p[0];
    t.y = p[1];
    t.radius = 20;  // small: dollied far in
    t.score = 1.0;
    ts.push_back(t);
  }
  const auto stops = plan(2.0, 0.5, 1.0, ts, kSizes);
  std::vector<std::string> visited;
  int pull_backs = 0;
  for (const auto& s : stops) {
    if (s.name) visited.push_back(*s.name);
    if (s.focus && !s.name) ++pull_backs;
  }
  // Nearest neighbour from the centre gives T2, T0, T1; reversing the first two shortens the
  // round trip from and back to the centre (4170 against 4218 pixels for that part).
  EXPECT_EQ(visited, (std::vector<std::string>{"T0", "T2", "T1"}));
  EXPECT_GE(pull_backs, 1);
  for (const auto& s : stops) {
    if (s.focus && !s.name) {
      EXPECT_EQ(s.hold, 0.0);
      EXPECT_FALSE(s.title.has_value());
    }
  }
}

TEST(TourPlanIn, ChecksTheRequestThenTheFrameThenTheCatalog) {
  const quorb::wcs::Wcs wcs{};
  const auto bad_request =
      plan_tour_in(wcs, 4000, 3000, std::nullopt, 14, 16, pipeline::AutoTour{0, 1, 1}, nullptr);
  EXPECT_EQ(bad_request.error().message(),
            "an automatic tour needs a target, and a hold and motion of at least 0");
  const auto bad_frame =
      plan_tour_in(wcs, 4000, 3000, std::nullopt, 1920, 1081, pipeline::AutoTour{3, 1, 1}, nullptr);
  EXPECT_EQ(bad_frame.error().message(), "the frame's sides must be even and at least 16");
  const auto missing = plan_tour_in(wcs, 4000, 3000, "/nonexistent/objects.bin", 1920, 1080,
                                    pipeline::AutoTour{3, 1, 1}, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(
      missing.error().message().rfind(
          "planning a tour needs the object catalog (fetch it with quorb.fetch_catalogs): ", 0),
      0u);
}

}  // namespace
}  // namespace quorb_parallax::tour
