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

// The whole view's half extent is at least one pixel: a 2 x 2 image is framed as if it spanned
// 1 pixel either side of its centre, 1/960 image pixels per frame pixel.
TEST(ShotStartView, WholeImageOfATinyImage) {
  Shot s = still_move();
  s.start_whole = true;
  s.focus = {0.5, 0.5};
  const Geometry tiny{2.0, 2.0, kScene.far_depth, kScene.focal};
  const View v = s.view(tiny, 0);
  const auto m = v.plane_map(tiny.far_depth);
  EXPECT_NEAR(std::hypot(m->du.x, m->du.y), 1.0 / 960.0, 1e-15);
  const Vec2 c = v.to_image(v.frame_centre, tiny.far_depth);
  EXPECT_NEAR(c.x, 0.5, 1e-12);
  EXPECT_NEAR(c.y, 0.5, 1e-12);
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

TEST(ShotSingleMove, TruckIsAtItsWidestHalfWay) {
  Shot s = still_move();
  s.truck = {0.1, -0.2};
  // Frame 4 of 9 is half way (p = 0.5 also after easing): 4 * 0.5 * 0.5 * D * truck.
  const View mid = s.view(kScene, 4);
  EXPECT_NEAR(mid.shift.x, 0.1 * kScene.far_depth, 1e-9);
  EXPECT_NEAR(mid.shift.y, -0.2 * kScene.far_depth, 1e-9);
  EXPECT_NEAR(s.view(kScene, 8).shift.x, 0.0, 1e-9);
}

TEST(ShotView, APlaneWithinAThousandthOfItsDepthOfTheCameraIsNotDrawn) {
  View v = still_move().view(kScene, 0);
  v.camera_depth = 990.0;
  EXPECT_FALSE(v.plane_map(990.5).has_value());  // 0.5 ahead, less than 0.9905
  EXPECT_TRUE(v.plane_map(991.0).has_value());   // 1 ahead, more than 0.991
}

TEST(ShotRamp, RisesHoldsAndFalls) {
  EXPECT_EQ(ramp(-1.0, 8.0), 0.0);
  EXPECT_DOUBLE_EQ(ramp(0.5, 8.0), 0.25 / (2.0 * 7.0));
  EXPECT_DOUBLE_EQ(ramp(4.0, 8.0), 3.5 / 7.0);
  EXPECT_DOUBLE_EQ(ramp(8.0, 8.0), 1.0);
  EXPECT_DOUBLE_EQ(ramp(2.0, 2.0), 1.0);
  // A short window ramps over a quarter of its length: 0.25^2 / (2 * 0.5 * 1.5).
  EXPECT_DOUBLE_EQ(ramp(0.25, 2.0), 0.0625 / 1.5);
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

TEST(ShotTour, APlaceAtDepthIsAimedAtOnlyWhenTheCameraStaysWellShortOfIt) {
  // At half the far depth with a dolly of 0.49 the camera would end 0.01 short of the place,
  // within 5 % of its depth: the place is used as given, so the first leg's rate is plain.
  ShotStop near = stop(3000, 2000, 4, 2);
  near.depth_ratio = 0.5;
  near.dolly = 0.49;
  Shot s = tour_of({stop(1000, 1000, 0, 2), near});
  EXPECT_NEAR(s.tour_path(kScene, 0)[0], (3000.0 - 1000.0) / 4.0, 1e-9);
  // With a dolly of 0.3 the camera stays 0.2 short: the place is aimed at from the first stop,
  // x' = 0.5 * (3000 - S) - 0.2 * (1000 - S) + 0.7 * (1000 - S) + S with S = 1999.5.
  s.stops[1].dolly = 0.3;
  const double aimed = 0.5 * (3000.0 - 1999.5) + 0.5 * (1000.0 - 1999.5) + 1999.5;
  EXPECT_NEAR(s.tour_path(kScene, 0)[0], (aimed - 1000.0) / 4.0, 1e-9);
}

TEST(ShotTour, PushAndRemainingDistanceHaveTheirLimits) {
  const struct {
    double dolly, push, camera_depth;
  } cases[] = {
      {0.0, 0.97, 950.0},  // the push is taken as at most 0.95
      {0.9, 0.95, 990.0},  // 0.1 * 0.05 remaining is raised to 0.01
  };
  for (const auto& c : cases) {
    ShotStop last = stop(3000, 2000, 4, 2);
    last.dolly = c.dolly;
    last.push = c.push;
    const Shot s = tour_of({stop(1000, 1000, 0, 2), last});
    EXPECT_NEAR(s.view(kScene, s.frames - 1).camera_depth, c.camera_depth, 1e-9) << c.push;
  }
}

TEST(ShotTour, TurningComesLateWhenClosingInAndEarlyWhenPullingBack) {
  // Two stops that do not hold: both tangents are zero, and half way along the leg the turn
  // is h01(0.25) when the camera moves in and h01(0.75) when it moves out.
  const auto h01 = [](double v) { return 3 * v * v - 2 * v * v * v; };
  const struct {
    double from_dolly, to_dolly, share;
  } cases[] = {{0.0, 0.5, h01(0.25)}, {0.5, 0.0, h01(0.75)}, {0.3, 0.3, h01(0.5)}};
  for (const auto& c : cases) {
    ShotStop a = stop(1000, 1000, 0, 0);
    a.dolly = c.from_dolly;
    ShotStop b = stop(3000, 2000, 4, 0);
    b.dolly = c.to_dolly;
    b.turn = 1.0;
    const View v = tour_of({a, b}).view(kScene, 150);
    EXPECT_NEAR(std::atan2(v.sin_roll, v.cos_roll), c.share, 1e-12) << c.from_dolly;
  }
}

TEST(ShotTour, SpinStartsUpToASecondBeforeTheStop) {
  // 1 s hold, 4 s travel, then a 2 s hold that spins one radian: 7 s over 300 steps. The
  // spin's window opens min(4 / 2, 1) = 1 s before the arrival at 5 s.
  ShotStop spinning = stop(3000, 2000, 4, 2);
  spinning.spin = 1.0;
  const Shot s = tour_of({stop(1000, 1000, 0, 1), spinning});
  const auto roll = [&](std::uint64_t i) {
    const View v = s.view(kScene, i);
    return std::atan2(v.sin_roll, v.cos_roll);
  };
  EXPECT_EQ(roll(170), 0.0);  // 3.97 s
  EXPECT_GT(roll(175), 0.0);  // 4.08 s
  EXPECT_NEAR(roll(300), 1.0, 1e-12);
}

TEST(ShotTour, ALoopsSeamHoldsZoomInAtLeastTwoPercentASecond) {
  // Every stop at zoom 1: the seam's zoom rate is 0, raised to 0.02 per second. 10 s over 100
  // frames, so frame 20 is the end of the first 2 s hold.
  Shot s = tour_of({stop(1000, 1000, 0, 2), stop(3000, 2000, 3, 1), stop(1000, 1000, 3, 1)});
  s.looping = true;
  s.frames = 100;
  EXPECT_NEAR(s.view(kScene, 20).scale / s.view(kScene, 0).scale, std::exp(0.04), 1e-12);
}

TEST(ShotTour, ZeroTravelJumpsToTheNextStop) {
  const Shot s = tour_of({stop(1000, 1000, 0, 3), stop(3000, 2000, 0, 3)});
  const View after = s.view(kScene, 151);  // just past 3 s of 6
  EXPECT_NEAR(centre_at_far(after).x, 3000.0, 20.0);
}

}  // namespace
}  // namespace quorb_parallax::render
