#include "quorb_parallax/render/fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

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
