#include "quorb_parallax/render/fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "quorb_base/float_format.hpp"

namespace quorb_parallax::render {
namespace {

std::vector<Guard> far_guards(const Geometry& g) {
  return {{g.far_depth, true, true, true, true, false},
          {0.5 * g.far_depth, true, true, true, true, false},
          {1.2 * g.far_depth, true, true, true, true, false}};
}

bool every_frame_inside(const Shot& s, const Geometry& g, const std::vector<Guard>& guards) {
  for (std::uint64_t i = 0; i < s.frames; ++i) {
    if (!inside(s, g, s.view(g, i), guards)) return false;
  }
  return true;
}

std::vector<pipeline::Event> fit_events(const Shot& s, const Geometry& g,
                                        const std::vector<Guard>& guards, Shot* fitted,
                                        FitRecord* record) {
  std::vector<pipeline::Event> events;
  StopCheck stop(nullptr);
  auto [f, r] =
      fit_and_report(s, g, guards, stop, [&](const pipeline::Event& e) { events.push_back(e); });
  if (fitted) *fitted = f;
  if (record) *record = r;
  return events;
}

TEST(FitSingleMove, AMoveThatFitsKeepsWhatItAskedWithoutNotes) {
  const Geometry g{4000, 3000, 1000, 100000};
  Shot s;
  s.focus = {2000, 1500};
  s.zoom = 1.5;
  s.dolly = 0.3;
  s.frames = 40;
  Shot fitted;
  FitRecord record;
  EXPECT_TRUE(fit_events(s, g, far_guards(g), &fitted, &record).empty());
  EXPECT_EQ(fitted.zoom, 1.5);
  EXPECT_EQ(fitted.lead, 1.0);
  EXPECT_EQ(fitted.pan, 0.0);
  EXPECT_TRUE(record.inside);
  EXPECT_TRUE(record.stops.empty());
}

TEST(FitSingleMove, ImpossibleMoveZoomsToTheLimitAndWarns) {
  const Geometry g{400, 300, 1000, 100000};
  Shot s;
  s.focus = {0.0, 150.0};  // on the left edge: no zoom keeps the frame inside
  s.width = 64;
  s.height = 32;
  s.zoom = 1.0;
  s.frames = 10;
  Shot fitted;
  FitRecord record;
  const auto events = fit_events(s, g, far_guards(g), &fitted, &record);
  EXPECT_EQ(fitted.zoom, 64.0);
  EXPECT_FALSE(record.inside);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, pipeline::Event::Kind::kWarning);
  EXPECT_EQ(events[0].text,
            "the camera could not be kept inside the image: some frames show past its edge; move "
            "the focus or stops in from the edge, or ask for less turn and pan");
}

TEST(FitSingleMove, RollNeedsAZoomAndSaysSo) {
  const Geometry g{4000, 3000, 1000, 100000};
  Shot s;
  s.focus = {2000, 1500};
  s.dolly = 0.0;
  s.roll_first = 0.5;
  s.roll_last = 0.5;
  s.frames = 30;
  Shot fitted;
  FitRecord record;
  const auto events = fit_events(s, g, far_guards(g), &fitted, &record);
  EXPECT_TRUE(record.inside);
  EXPECT_GT(fitted.zoom, 1.0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "first frame zoomed in to " + quorb_base::format_fixed(fitted.zoom, 2) +
                                " so every frame stays inside the image");
}

// What a single move's fit settles on and the notes it gives, case by case.
TEST(FitSingleMove, ZoomAndTruckNotesFollowTheFit) {
  struct Case {
    const char* what;
    Geometry g;
    Vec2 focus;
    std::uint64_t width, height;
    double roll, truck;
    double zoom_lo, zoom_hi;  // the fitted zoom lies in [lo, hi]
    bool zoom_note, truck_note;
  };
  const Case cases[] = {
      // 0.025 px from the left edge the frame fits only beyond 32x (about 39.4x): the doubling
      // goes on up to 64x before the bisection narrows it down.
      {"near the edge",
       {400, 300, 1000, 100000},
       {0.025, 150.0},
       64,
       32,
       0.0,
       0.0,
       39.0,
       39.8,
       true,
       false},
      // A tiny roll needs a zoom of about 1.00004: below the 0.1 % margin, so no note.
      {"tiny roll",
       {4000, 3000, 1000, 100000},
       {2000, 1500},
       1920,
       1080,
       0.001,
       0.0,
       1.00001,
       1.0001,
       false,
       false},
      // A truck that must shrink: the note gives four decimals.
      {"truck",
       {4000, 3000, 1000, 100000},
       {2000, 1500},
       1920,
       1080,
       0.0,
       0.05,
       1.0,
       1.0,
       false,
       true},
  };
  for (const Case& c : cases) {
    Shot s;
    s.focus = c.focus;
    s.width = c.width;
    s.height = c.height;
    s.dolly = c.roll != 0.0 ? 0.0 : 0.4;
    s.roll_first = s.roll_last = c.roll;
    s.truck = {c.truck, 0.0};
    s.truck_amount = c.truck;
    s.frames = 20;
    Shot fitted;
    FitRecord record;
    const auto events =
        fit_events(s, c.g, {{c.g.far_depth, true, true, true, true, false}}, &fitted, &record);
    EXPECT_TRUE(record.inside) << c.what;
    EXPECT_GE(fitted.zoom, c.zoom_lo) << c.what;
    EXPECT_LE(fitted.zoom, c.zoom_hi) << c.what;
    std::vector<std::string> want;
    if (c.zoom_note) {
      want.push_back("first frame zoomed in to " + quorb_base::format_fixed(fitted.zoom, 2) +
                     " so every frame stays inside the image");
    }
    if (c.truck_note) {
      ASSERT_LT(record.truck.second, c.truck) << c.what;
      ASSERT_GT(record.truck.second, 0.0) << c.what;
      want.push_back("truck reduced to " + quorb_base::format_fixed(record.truck.second, 4) +
                     " of the distance so the far stars stay inside the image");
    }
    std::vector<std::string> got;
    for (const auto& e : events) got.push_back(e.text);
    EXPECT_EQ(got, want) << c.what;
  }
}

// A stop that would need more than half as much zoom again is not raised at all: the whole
// tour zooms in instead.
TEST(FitTour, AStopNeedingMoreThanHalfAgainZoomsTheWholeTour) {
  const Geometry g{400, 300, 1000, 100000};
  const std::vector<Guard> guards{{g.far_depth, true, true, true, true, false}};
  const auto fit = [&](double x) {
    Shot s;
    s.width = 64;
    s.height = 32;
    s.frames = 30;
    ShotStop a;
    a.x = 200;
    a.y = 150;
    a.dolly = 0.3;
    a.travel = 1;
    a.hold = 1;
    ShotStop b = a;
    b.x = x;
    s.stops = {a, b};
    FitRecord record;
    fit_events(s, g, guards, nullptr, &record);
    return record;
  };
  // At x = 100 the second stop needs about 1.37x: raised on its own.
  const FitRecord near = fit(100.0);
  EXPECT_TRUE(near.inside);
  EXPECT_EQ(near.zoom.second, 1.0);
  EXPECT_GT(near.stops[1].zoom.second, 1.3);
  EXPECT_LT(near.stops[1].zoom.second, 1.5);
  // At x = 80 it would need about 1.7x: the stops keep their zoom and the tour zooms in.
  const FitRecord far = fit(80.0);
  EXPECT_TRUE(far.inside);
  EXPECT_EQ(far.stops[0].zoom.second, 1.0);
  EXPECT_EQ(far.stops[1].zoom.second, 1.0);
  EXPECT_GT(far.zoom.second, 1.5);
}

// Corners may lie up to 1e-6 px past an image edge; further out they are outside.
TEST(FitInside, CornersWithinTheToleranceOfAnEdgeAreInside) {
  const Geometry g{10, 10, 1000, 1000};
  Shot shot;
  shot.width = 2;  // corners (0, 0) to (1, 1)
  shot.height = 2;
  const std::vector<Guard> guards{{1.0, true, true, true, true, false}};
  const double in = std::ldexp(1.0, -21), out = std::ldexp(1.0, -19);  // 4.8e-7, 1.9e-6
  struct Case {
    Vec2 centre;  // image point of frame corner (0, 0)
    bool inside;
  };
  const Case cases[] = {
      {{-in, 4.0}, true},      {{-out, 4.0}, false},      {{4.0, -in}, true},
      {{4.0, -out}, false},    {{8.0 + in, 4.0}, true},   {{8.0 + out, 4.0}, false},
      {{4.0, 8.0 + in}, true}, {{4.0, 8.0 + out}, false},
  };
  for (const Case& c : cases) {
    View v;  // frame and image pixels coincide, shifted by the centre
    v.image_centre = c.centre;
    v.focal = 1.0;
    v.scale = 1.0;
    EXPECT_EQ(inside(shot, g, v, guards), c.inside) << c.centre.x << " " << c.centre.y;
  }
}

TEST(FitStopCheck, AYesMakesEveryLaterTestFail) {
  const Geometry g{4000, 3000, 1000, 100000};
  Shot s;
  s.focus = {2000, 1500};
  s.frames = 20;
  int asked = 0;
  StopCheck stop([&] {
    ++asked;
    return true;
  });
  auto [fitted, record] = fitted_until(s, g, far_guards(g), stop);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(stop.stopped());
  EXPECT_EQ(fitted.zoom, 64.0);  // nothing passed
}

// Random moves, stops and picture shapes: a fitted single move always stays inside, and a fit
// that reports itself inside has every frame inside.
TEST(FitProperty, FittedFramesStayInsideThePicture) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  int tours_inside = 0;
  int raised = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const Geometry g{std::floor(200 + 3000 * u(rng)), std::floor(200 + 3000 * u(rng)), 1000,
                     50000 + 200000 * u(rng)};
    const std::vector<Guard> guards = far_guards(g);
    Shot s;
    s.width = 2 * static_cast<std::uint64_t>(16 + 200 * u(rng));
    s.height = 2 * static_cast<std::uint64_t>(16 + 200 * u(rng));
    s.frames = 24;
    const auto place = [&] {
      return Vec2{g.width * (0.05 + 0.9 * u(rng)), g.height * (0.05 + 0.9 * u(rng))};
    };
    if (trial % 2 == 0) {
      s.focus = place();
      s.dolly = 0.9 * u(rng);
      s.pan = u(rng);
      s.truck = {0.2 * (u(rng) - 0.5), 0.2 * (u(rng) - 0.5)};
      s.truck_amount = std::hypot(s.truck.x, s.truck.y);
      s.roll_first = u(rng) - 0.5;
      s.roll_last = u(rng) - 0.5;
      s.zoom_end = 1.0 + u(rng);
      s.start_whole = u(rng) < 0.5;
      s.in_out = u(rng) < 0.5;
    } else {
      const int n = 2 + static_cast<int>(3 * u(rng));
      for (int k = 0; k < n; ++k) {
        ShotStop st;
        const Vec2 p = place();
        st.x = p.x;
        st.y = p.y;
        st.dolly = 0.8 * u(rng);
        st.zoom = 1.0 + u(rng);
        st.turn = u(rng) - 0.5;
        st.pan = u(rng);
        st.travel = 1.0 + 3.0 * u(rng);
        st.hold = 2.0 * u(rng);
        s.stops.push_back(st);
      }
      s.looping = u(rng) < 0.3;
    }
    Shot fitted;
    FitRecord record;
    const auto events = fit_events(s, g, guards, &fitted, &record);
    if (!s.is_tour()) {
      EXPECT_TRUE(record.inside) << trial;
    } else if (record.inside) {
      ++tours_inside;
    } else {
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events[0].kind, pipeline::Event::Kind::kWarning);
    }
    if (record.inside) {
      EXPECT_TRUE(every_frame_inside(fitted, g, guards)) << trial;
    }
    // A stop's zoom is raised in steps of 2 %, and by at most half as much again.
    for (const auto& stop : record.stops) {
      const double ratio = stop.zoom.second / stop.zoom.first;
      const double steps = std::round(std::log(ratio) / std::log(1.02));
      EXPECT_LE(ratio, 1.5 + 1e-12) << trial;
      EXPECT_TRUE(std::abs(ratio - 1.5) < 1e-12 ||
                  std::abs(ratio / std::pow(1.02, steps) - 1.0) < 1e-9)
          << trial << " " << ratio;
      raised += ratio > 1.0 ? 1 : 0;
    }
  }
  EXPECT_GT(tours_inside, 10);
  EXPECT_GT(raised, 0);
}

scene::Scene small_scene() {
  scene::Scene s;
  LightImage far;
  far.width = 40;
  far.height = 30;
  far.pixels.assign(40 * 30, Rgb{0.1F, 0.1F, 0.1F});
  s.far_field.levels.push_back(far);
  s.far_depth = 1000;
  s.star_depth = 500;
  s.far_star_depth = 1200;
  return s;
}

TEST(GuardedDepths, PlanesGuardOnlyTheEdgesTheirLightReaches) {
  scene::Scene s = small_scene();
  EXPECT_EQ(guarded_depths(s).size(), 3u);
  // A plane over columns 0..9, rows 5..14: its first column is dark, its last bright.
  scene::Plane p;
  p.depth = 300;
  p.box_x = 0;
  p.box_y = 5;
  LightImage light;
  light.width = 10;
  light.height = 10;
  light.pixels.assign(100, Rgb{1.0F, 1.0F, 1.0F});
  for (int r = 0; r < 10; ++r) light.pixels[r * 10] = Rgb{0.01F, 0.0F, 0.0F};
  p.light.levels.push_back(light);
  p.mask = {0, 5, 10, 10, std::vector<float>(100, 1.0F)};
  auto planes = std::make_shared<std::vector<scene::Plane>>();
  planes->push_back(p);
  s.planes = planes;
  EXPECT_EQ(guarded_depths(s).size(), 3u);  // the dark first column guards nothing
  // One pixel of the first column at 0.2, over 5 % of the mean light (0.05 * 2.673): it guards.
  (*planes)[0].light.levels[0].pixels[30] = Rgb{0.2F, 0.0F, 0.0F};
  const auto guards = guarded_depths(s);
  ASSERT_EQ(guards.size(), 4u);
  EXPECT_TRUE(guards[3].left);
  EXPECT_FALSE(guards[3].top || guards[3].right || guards[3].bottom);
  EXPECT_TRUE(guards[3].fades);
  EXPECT_EQ(guards[3].depth, 300.0);
}

}  // namespace
}  // namespace quorb_parallax::render
