#include "quorb_parallax/tour/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(TourTargets, ScoreByNameClassMagnitudeCommonNameAndSize) {
  const struct {
    const char* name;
    std::uint8_t kind;
    std::optional<float> magnitude;
    const char* common;
    std::optional<float> major_axis;
    double score;
  } cases[] = {
      {" m31 ", 4, std::nullopt, "", std::nullopt, 1.0},
      {"NGC 7000", 4, std::nullopt, "", std::nullopt, 0.8},
      {"IC 434", 4, std::nullopt, "", std::nullopt, 0.7},
      {"sh 2 155", 4, std::nullopt, "", std::nullopt, 0.7},
      {"vdB 142", 4, std::nullopt, "", std::nullopt, 0.7},
      {"Ced 214", 4, std::nullopt, "", std::nullopt, 0.7},
      {"UGC 12158", 4, std::nullopt, "", std::nullopt, 0.5},
      {"Abell 426", 4, std::nullopt, "", std::nullopt, 0.5},
      {"LBN 437", 4, std::nullopt, "", std::nullopt, 0.4},
      {"LDN 1622", 4, std::nullopt, "", std::nullopt, 0.3},
      {"B 33", 4, std::nullopt, "", std::nullopt, 0.3},
      {"Mel 111", 7, std::nullopt, "", std::nullopt, 0.3},
      {"Mel 111", 5, std::nullopt, "", std::nullopt, 0.4},
      // Magnitude: clamp((16 - m) / 16, 0, 1) * 0.25.
      {"Mel 111", 5, 8.0F, "", std::nullopt, 0.4 + 0.5 * 0.25},
      {"Mel 111", 5, -1.0F, "", std::nullopt, 0.4 + 0.25},
      {"Mel 111", 5, 17.0F, "", std::nullopt, 0.4},
      {"Mel 111", 5, std::nullopt, "Coma Star Cluster", std::nullopt, 0.6},
      // Size: min(log10(max(arcmin, 1)) * 0.5, 1) * 0.15.
      {"Mel 111", 5, std::nullopt, "", 100.0F, 0.4 + 0.15},
      {"Mel 111", 5, std::nullopt, "", 10.0F, 0.4 + 0.5 * 0.15},
      {"Mel 111", 5, std::nullopt, "", 0.5F, 0.4},
  };
  for (const auto& c : cases) {
    quorb::objects::SkyObject o;
    o.name = c.name;
    o.kind = c.kind;
    o.magnitude = c.magnitude;
    o.common_name = c.common;
    o.major_axis_arcmin = c.major_axis;
    EXPECT_DOUBLE_EQ(score(o), c.score) << c.name << " " << c.common;
  }
}

TEST(TourTargets, FiltersAtTheirBoundaries) {
  // m = 0.03 * 3000 = 90; the largest radius is 0.35 * 3000 = 1050.
  const struct {
    PlacedObject object;
    std::optional<std::uint64_t> count;
    bool kept;
  } cases[] = {
      {object("M 1", 90, 1500, 10), std::nullopt, true},
      {object("M 1", 4000 - 90, 1500, 10), std::nullopt, false},
      {object("M 1", 2000, 90, 10), std::nullopt, true},
      {object("M 1", 2000, 3000 - 90, 10), std::nullopt, false},
      {object("M 1", 2000, 200, 1050), std::nullopt, true},  // larger than the view, at an edge
      {object("M 1", 2000, 200, 1051), std::nullopt, false},
      {object("M 1", 2000, 1500, 10, 14), std::nullopt, true},
      {object("M 1", 2000, 1500, 10, 10), 1, false},
      {object("UGC 1", 2000, 1500, 10), std::nullopt, true},  // a score of exactly 0.5
      {object("LBN 1", 2000, 1500, 10), std::nullopt, false},
      {object("LBN 1", 2000, 1500, 10), 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(targets({c.object}, kSizes, c.count).size(), c.kept ? 1u : 0u)
        << c.object.object.name << " at " << c.object.x << "," << c.object.y << " r "
        << c.object.semi_major_px;
  }
}

TEST(TourTargets, AtMostTwelveAndOnlyThoseCloserThanEightPercentOfTheDiagonalAreCrowded) {
  // Fifteen objects 400 pixels apart: exactly 0.08 of the 5000-pixel diagonal is not crowded.
  std::vector<PlacedObject> grid;
  for (int row = 0; row < 3; ++row)
    for (int col = 0; col < 5; ++col)
      grid.push_back(
          object("M " + std::to_string(grid.size() + 1), 200 + 400 * col, 200 + 400 * row, 10));
  const auto chosen = targets(grid, kSizes, std::nullopt);
  ASSERT_EQ(chosen.size(), 12u);
  EXPECT_EQ(chosen[11].label, "M 12");
  EXPECT_EQ(targets(grid, kSizes, 14).size(), 14u);
}

TEST(TourTargets, AnObjectLargerThanTheViewNeedsAnEdge) {
  // hw = 1920 * 2.0833 / 2 = 2000, hv = 1125: l > 1 for a radius over 675.
  EXPECT_FALSE(view_fraction(2000, 1500, 800, kSizes).has_value());
  EXPECT_TRUE(view_fraction(2000, 200, 800, kSizes).has_value());
  EXPECT_DOUBLE_EQ(*view_fraction(2000, 1500, 10, kSizes), 0.15);
  // Framed near an edge: room / 0.45, here 200 / 1125 / 0.45.
  EXPECT_DOUBLE_EQ(*view_fraction(2000, 200, 800, kSizes), 200.0 / 1125.0 / 0.45);
  EXPECT_DOUBLE_EQ(*view_fraction(100, 1500, 10, kSizes), 0.12);
  EXPECT_DOUBLE_EQ(*view_fraction(2000, 1500, 600, kSizes), 0.7);
  // A wide image: the radius is at least 1 % of the diagonal. hv = 150 here.
  const Sizes wide{4000, 300, 1920, 1080};
  EXPECT_DOUBLE_EQ(*view_fraction(2000, 150, 0, wide),
                   0.01 * std::hypot(4000.0, 300.0) / 0.6 / 150.0);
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
  // hw = 2000, hv = 1125; the view v = f keeps the focus on the target, whose edge room is
  // 1000 / 2000, so p = 0.5 / (1.25 f) - 0.5.
  ASSERT_TRUE(stops[1].focus.has_value());
  EXPECT_EQ(*stops[1].focus, (std::pair<double, double>{1000.0, 800.0}));
  const double dist = std::hypot(999.5, 699.5);
  EXPECT_NEAR(stops[1].travel, 3.5 + 3.0 * dist / 2250.0 + 1.5 * (1.0 - f), 1e-9);
  EXPECT_NEAR(stops[2].travel, 4.0 + dist / 1125.0, 1e-9);
  const double p = 0.5 / (1.25 * f) - 0.5;
  EXPECT_NEAR(stops[1].rotate_deg, 12.0 * (0.4 + 0.6 * p), 1e-9);
  EXPECT_NEAR(stops[1].pan, 0.3 * p, 1e-9);
  const auto still = plan(4.0, 0.0, 1.0, {t}, kSizes);
  EXPECT_EQ(still[1].rotate_deg, 0.0);
  EXPECT_EQ(still[1].pan, 0.0);
}

TEST(TourPlan, DeepTargetsTakeTheFirstCandidateFramedNearEnough) {
  // f = 0.15 for these small targets (hw = 2000, hv = 1125, depth span 1).
  const struct {
    double x, rho, dolly, zoom;
  } cases[] = {
      // Far behind the background: the dolly is capped at 0.88 and the first candidate fits.
      {2000, 2.0, 0.88, (2.0 - 0.88) / (2.0 * 0.15)},
      // Near the left edge at half the distance: candidate 8 (dolly 0.085) frames its focus
      // 113 pixels from the target, inside 0.4 * f * hw = 120; candidate 7 is 139 away.
      {300, 0.5, 0.085, (0.5 - 0.085) / (0.5 * 0.15)},
  };
  for (const auto& c : cases) {
    Target t;
    t.label = "deep";
    t.x = c.x;
    t.y = 1500;
    t.radius = 20;
    t.score = 1.0;
    t.relative_depth = c.rho;
    const auto stops = plan(2.0, 1.0, 1.0, {t}, kSizes);
    ASSERT_EQ(stops.size(), 3u);
    EXPECT_NEAR(stops[1].dolly, c.dolly, 1e-12) << c.x;
    EXPECT_NEAR(stops[1].zoom, c.zoom, 1e-9) << c.x;
    EXPECT_NEAR(stops[1].pan, 1.0 - c.dolly, 1e-12) << c.x;
    // The focus keeps 1.25 view half-widths from the edge: ex = 1.25 * (1 - d) / z * hw.
    ASSERT_TRUE(stops[1].focus.has_value());
    const double ex = 1.25 * (1.0 - c.dolly) / c.zoom * 2000.0;
    EXPECT_NEAR(stops[1].focus->first, std::max(c.x, ex), 1e-6) << c.x;
  }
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
  // A hop of 1600 pixels is within 35 % of the 5000-pixel diagonal: no pull-back.
  std::vector<Target> pair = {ts[0], ts[1]};
  pair[0].x = 1200;
  pair[0].y = 1500;
  pair[1].x = 2800;
  pair[1].y = 1500;
  EXPECT_EQ(plan(2.0, 0.5, 1.0, pair, kSizes).size(), 4u);
  for (std::size_t i = 1; i + 1 < stops.size(); ++i) {
    const auto& s = stops[i];
    if (s.focus && !s.name) {
      EXPECT_EQ(s.hold, 0.0);
      EXPECT_FALSE(s.title.has_value());
      // Pulled back by 0.4 of the smaller dolly; the target's leg is half the hop plus 1 s.
      EXPECT_DOUBLE_EQ(s.dolly, 0.4 * std::min(stops[i - 1].dolly, stops[i + 1].dolly));
      EXPECT_DOUBLE_EQ(stops[i + 1].travel, s.travel + 1.0);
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
