#include "quorb_parallax/render/shot.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace quorb_parallax::render {
namespace {

const Geometry kScene{4000.0, 3000.0, 1000.0, 206264.806247 / 2.0};

// Image point shown at the frame centre at the far field's depth, and image pixels per frame
// pixel there.
Vec2 centre_at_far(const View& v) {
  return v.to_image(v.frame_centre, kScene.far_depth);
}
double far_scale(const View& v) {
  const auto m = v.plane_map(kScene.far_depth);
  return std::hypot(m->du.x, m->du.y);
}

Shot still_move() {
  Shot s;
  s.dolly = 0.0;
  s.pan = 0.0;
  s.truck = {0.0, 0.0};
  s.zoom_end = 1.0;
  s.frames = 9;
  s.focus = {1200.0, 900.0};
  return s;
}

TEST(ShotStartView, WholeImageExampleOfTheTable) {
  Shot s = still_move();
  s.start_whole = true;
  const struct {
    Vec2 focus;
    Vec2 centre;
  } cases[] = {
      {{0.0, 0.0}, {1998.45859375, 1123.67734375}},
      {{3999.0, 2999.0}, {2000.54140625, 1875.32265625}},
      {{1999.5, 1500.0}, {1999.5, 1500.0}},
  };
  for (const auto& c : cases) {
    s.focus = c.focus;
    const View v = s.view(kScene, 0);
    EXPECT_NEAR(far_scale(v), 2.0828125, 1e-12);
    EXPECT_NEAR(centre_at_far(v).x, c.centre.x, 1e-9);
    EXPECT_NEAR(centre_at_far(v).y, c.centre.y, 1e-9);
  }
}

TEST(ShotSingleMove, StillMoveShowsTheStartViewOnEveryFrame) {
  const Shot s = still_move();
  const View first = s.view(kScene, 0);
  // Framed on the focus: X = min(2 * 1200 / 1920, 2 * 900 / 1080).
  EXPECT_NEAR(far_scale(first), 2400.0 / 1920.0, 1e-12);
  for (std::uint64_t i = 0; i < s.frames; ++i) {
    const View v = s.view(kScene, i);
    EXPECT_NEAR(centre_at_far(v).x, 1200.0, 1e-9);
    EXPECT_NEAR(centre_at_far(v).y, 900.0, 1e-9);
    EXPECT_NEAR(far_scale(v), far_scale(first), 1e-12);
    // Every depth shows the same point at the frame centre when the camera has not moved.
    EXPECT_NEAR(v.to_image(v.frame_centre, 300.0).x, 1200.0, 1e-9);
  }
}

TEST(ShotSingleMove, WholeStartSlidesToTheFocusWithoutChangingScale) {
  Shot s = still_move();
  s.start_whole = true;
  s.focus = {3500.0, 200.0};
  const View a = s.view(kScene, 0);
  const View b = s.view(kScene, s.frames - 1);
  EXPECT_NEAR(far_scale(a), far_scale(b), 1e-12);
  EXPECT_NEAR(centre_at_far(b).x, 3500.0, 1e-9);
  EXPECT_NEAR(centre_at_far(b).y, 200.0, 1e-9);
}

TEST(ShotSingleMove, DollyEndsOnTheFocusAndNearDepthsGrowFaster) {
  Shot s = still_move();
  s.dolly = 0.999;  // used as 0.99
  s.pan = 0.5;
  const View last = s.view(kScene, s.frames - 1);
  EXPECT_NEAR(centre_at_far(last).x, 1200.0, 1e-6);
  EXPECT_NEAR(centre_at_far(last).y, 900.0, 1e-6);
  EXPECT_NEAR(last.camera_depth, 0.99 * kScene.far_depth, 1e-9);
  EXPECT_NEAR(far_scale(last), 0.01 * 2400.0 / 1920.0, 1e-12);
  // One frame draws frame 0 at the start view.
  s.frames = 1;
  EXPECT_EQ(s.frame_time(0), 0.0);
  EXPECT_NEAR(far_scale(s.view(kScene, 0)), 2400.0 / 1920.0, 1e-12);
}

TEST(ShotRamp, RisesHoldsAndFalls) {
  EXPECT_EQ(ramp(-1.0, 8.0), 0.0);
  EXPECT_DOUBLE_EQ(ramp(0.5, 8.0), 0.25 / (2.0 * 7.0));
  EXPECT_DOUBLE_EQ(ramp(4.0, 8.0), 3.5 / 7.0);
  EXPECT_DOUBLE_EQ(ramp(8.0, 8.0), 1.0);
  EXPECT_DOUBLE_EQ(ramp(2.0, 2.0), 1.0);
}

Shot tour_of(std::vector<ShotStop> stops) {
  Shot s;
  s.stops = std::move(stops);
  s.frames = 301;
  return s;
}

ShotStop stop(double x, double y, double travel, double hold) {
  ShotStop s;
  s.x = x;
  s.y = y;
  s.travel = travel;
  s.hold = hold;
  return s;
}

TEST(ShotTour, TimesAndHoldsAtTheStops) {
  const Shot s = tour_of({stop(1000, 1000, 0, 2), stop(3000, 2000, 4, 2), stop(2000, 1500, 3, 1)});
  const auto t = tour_times(s.stops);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], std::make_pair(0.0, 2.0));
  EXPECT_EQ(t[1], std::make_pair(6.0, 8.0));
  EXPECT_EQ(t[2], std::make_pair(11.0, 12.0));
  // The first frame shows the first stop's place; the last the last stop's (the drift has
  // eased to rest there).
  const View first = s.view(kScene, 0);
  EXPECT_NEAR(centre_at_far(first).x, 1000.0, 1e-9);
  EXPECT_NEAR(centre_at_far(first).y, 1000.0, 1e-9);
  const View last = s.view(kScene, s.frames - 1);
  EXPECT_NEAR(centre_at_far(last).x, 2000.0, 1e-6);
  EXPECT_NEAR(centre_at_far(last).y, 1500.0, 1e-6);
  // A frame at stop 1's leave time (frame 200 of 300 at 12 s) is still in its hold: the
  // camera is near the stop's place, drifting by a fifth of the travel rate.
  const View at_leave = s.view(kScene, 200);
  const auto rate = s.tour_path(kScene, 1);
  EXPECT_NEAR(centre_at_far(at_leave).x, 3000.0 + 0.5 * 0.2 * rate[0] * 2.0, 1e-6);
  EXPECT_NEAR(rate[0], (2000.0 - 1000.0) / (11.0 - 2.0), 1e-12);
}

TEST(ShotTour, LoopingTourStopsOneStepBeforeTheSeam) {
  Shot s = tour_of({stop(1000, 1000, 0, 2), stop(3000, 2000, 4, 2), stop(1000, 1000, 4, 6)});
  s.looping = true;
  s.frames = 100;
  EXPECT_DOUBLE_EQ(s.frame_time(99), 0.99);
  const View first = s.view(kScene, 0);
  const View last = s.view(kScene, 99);
  // Across the seam the motion continues: the last frame is one small step from the first.
  EXPECT_NEAR(centre_at_far(last).x, centre_at_far(first).x, 5.0);
  EXPECT_NEAR(centre_at_far(last).y, centre_at_far(first).y, 5.0);
}

TEST(ShotTour, ZeroTravelJumpsToTheNextStop) {
  const Shot s = tour_of({stop(1000, 1000, 0, 3), stop(3000, 2000, 0, 3)});
  const View after = s.view(kScene, 151);  // just past 3 s of 6
  EXPECT_NEAR(centre_at_far(after).x, 3000.0, 20.0);
}

}  // namespace
}  // namespace quorb_parallax::render
