/*
 * Exercises the option rules, the stop list, the video length, the place check and several error
 * texts with GoogleTest. The rule test applies each change from a table to default options and
 * compares the first message check() returns, so the table also pins the order in which the rules
 * are tested. The stop tests trace the return stop's travel, hold and turn by hand, and the place
 * test pins how points and stop numbers appear in messages.
 */
#include "quorb_parallax/video_options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace quorb_parallax::pipeline {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns the empty string when the options pass; otherwise it also expects the error to be of the
// Options kind and returns its message.
std::string check_text(const VideoOptions& o) {
  const auto r = o.check();
  if (r) return "";
  EXPECT_EQ(r.error().kind(), Error::Kind::kOptions);
  return r.error().message();
}

// A stop at a place with the given travel and hold; every other field keeps its default.
TourStop stop_at(double x, double y, double travel, double hold) {
  TourStop s;
  s.focus = Point{x, y};
  s.travel = travel;
  s.hold = hold;
  return s;
}

// Default options pass, as BoundaryValuesPass shows, so each case fails only through the fields
// its lambda changes.
TEST(VideoOptionsCheck, EachRuleNamesItsMessage) {
  struct Case {
    std::function<void(VideoOptions&)> change;
    const char* message;
  };
  const Case cases[] = {
      {[](auto& o) { o.dolly = 1.0; }, "the dolly must be at least 0 and below 1"},
      {[](auto& o) { o.dolly = kNaN; }, "the dolly must be at least 0 and below 1"},
      {[](auto& o) { o.pan = 1.01; }, "the pan must be from 0 to 1"},
      // The first broken rule in the order of the checks is the one named.
      {[](auto& o) {
         o.dolly = 1.0;
         o.pan = 2.0;
       },
       "the dolly must be at least 0 and below 1"},
      {[](auto& o) { o.overlay_density = -0.1; }, "the overlay density must be from 0 to 1"},
      {[](auto& o) { o.rotate_deg[1] = kInf; }, "the rotation must be numbers of degrees"},
      {[](auto& o) { o.zoom_end = 0.99; }, "the zoom and the end zoom must be at least 1"},
      {[](auto& o) { o.truck_angle_deg = kNaN; }, "the truck must be a number"},
      {[](auto& o) { o.growth_limit = 0.5; }, "the growth limit must be at least 1"},
      {[](auto& o) { o.fade_from = 0.0; }, "stars must start fading at a positive growth"},
      {[](auto& o) { o.fps = 0; }, "the length and frame rate must be positive"},
      {[](auto& o) { o.move_seconds = -0.0; }, "the length and frame rate must be positive"},
      {[](auto& o) { o.height = 1081; }, "the frame's sides must be even and at least 16"},
      {[](auto& o) {
         // The frame rate is tested before the frame, so the length message wins over the
         // too-narrow width.
         o.width = 14;
         o.fps = 0;
       },
       "the length and frame rate must be positive"},
      {[](auto& o) { o.width = 14; }, "the frame's sides must be even and at least 16"},
      {[](auto& o) { o.width = 16386; }, "the frame's sides must be at most 16384"},
      {[](auto& o) {
         o.focus = Point{1.0, kNaN};
       },
       "the focus must be a point"},
      {[](auto& o) {
         o.labels.push_back({"x", 1.0, 2.0, kInf});
       },
       "a label's place and radius must be numbers"},
      {[](auto& o) { o.tour = {stop_at(kNaN, 1, 0, 1)}; }, "a tour needs at least two stops"},
      {[](auto& o) {
         // Two stops satisfy the stop-count rule, so the NaN focus is what fails.
         o.tour = {stop_at(kNaN, 1, 0, 1), stop_at(1, 1, 1, 1)};
       },
       "a stop's focus must be a point"},
      {[](auto& o) {
         o.tour = {stop_at(1, 1, 0, 1), stop_at(1, 1, 1, 1)};
         o.tour[1].push = 1.0;
       },
       "a stop's dolly and push must be from 0 to below 1, and its pan 0 to 1"},
      {[](auto& o) {
         o.tour = {stop_at(1, 1, 0, 1), stop_at(1, 1, 1, 1)};
         o.tour[0].zoom = 0.0;
       },
       "a stop's zoom must be positive, and its turn and spin numbers"},
      {[](auto& o) {
         // Even a millionth of a second below zero is refused.
         o.tour = {stop_at(1, 1, 0, 1), stop_at(1, 1, -0.000001, 1)};
       },
       "a stop's travel and hold must be at least 0 seconds"},
      {[](auto& o) {
         o.tour = {stop_at(1, 1, 0, 1), stop_at(1, 1, 1, 1)};
         o.tour[1].depth = 0.0;
       },
       "a stop's depth must be a positive number of parsecs"},
      {[](auto& o) {
         // A target count of 0, unlike an absent one, is refused.
         o.auto_tour = AutoTour{0, 1.0, 1.0};
       },
       "an automatic tour needs a target, and a hold and motion of at least 0"},
      {[](auto& o) {
         o.auto_tour = AutoTour{std::nullopt, 1.0, kNaN};
       },
       "an automatic tour needs a target, and a hold and motion of at least 0"},
      {[](auto& o) { o.tour_glide = -1.0; }, "a tour's glide must be at least 0"},
      {[](auto& o) {
         // The automatic tour is tested before the glide, so its message wins.
         o.tour_glide = -1.0;
         o.auto_tour = AutoTour{0, 1.0, 1.0};
       },
       "an automatic tour needs a target, and a hold and motion of at least 0"},
      {[](auto& o) { o.tour_loop = true; }, "tour titles and a looping tour need a tour"},
      {[](auto& o) { o.tour_titles = true; }, "tour titles and a looping tour need a tour"},
      {[](auto& o) {
         // Two stops with no travel and no hold and no loop give a length of zero.
         o.tour = {stop_at(1, 1, 0, 0), stop_at(1, 1, 0, 0)};
       },
       "a tour must take some time"},
      {[](auto& o) { o.move_seconds = 86400.001; },
       "the video must be under a day long and five million frames"},
      {[](auto& o) {
         // 86400 seconds at 58 fps is 5,011,200 frames, over the frame limit though the length
         // itself is allowed.
         o.move_seconds = 86400.0;
         o.fps = 58;
       },
       "the video must be under a day long and five million frames"},
  };
  for (const Case& c : cases) {
    VideoOptions o;
    c.change(o);
    EXPECT_EQ(check_text(o), c.message);
  }
}

TEST(VideoOptionsCheck, BoundaryValuesPass) {
  VideoOptions o;
  EXPECT_EQ(check_text(o), "");
  o.width = 16;
  o.height = 16;
  o.move_seconds = 86400.0;
  o.fps = 57;  // 4,924,800 frames
  o.pan = 1.0;
  o.overlay_density = 1.0;
  o.growth_limit = 1.0;
  EXPECT_EQ(check_text(o), "");
  VideoOptions t;
  // -0.0 compares equal to 0.0, so a travel of -0.0 passes the at-least-0 rule.
  t.tour = {stop_at(1, 1, 0, 1), stop_at(1, 1, -0.0, 1)};
  EXPECT_EQ(check_text(t), "");
  VideoOptions planned;  // titles and a loop over a tour still to be planned
  planned.auto_tour = AutoTour{};
  planned.tour_titles = true;
  planned.tour_loop = true;
  EXPECT_EQ(check_text(planned), "");
  VideoOptions frames;
  frames.move_seconds = 50000.0;
  frames.fps = 100;  // exactly five million frames
  EXPECT_EQ(check_text(frames), "");
}

TEST(VideoOptionsStops, LoopAppendsAReturnStopThatTurnsTheShortWay) {
  VideoOptions o;
  o.tour_loop = true;
  // Stop a's travel of 7 is never spent, so the return stop's mean travel is b's 4 alone.
  TourStop a = stop_at(10, 20, 7, 2);
  a.turn = 10.0;
  a.dolly = 0.3;
  TourStop b = stop_at(30, 40, 4, 1);
  b.turn = 400.0;
  b.spin = 90.0;
  o.tour = {a, b};
  const auto s = o.stops();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].focus, a.focus);
  EXPECT_EQ(s[2].dolly, 0.3);
  EXPECT_EQ(s[2].travel, 4.0);  // mean travel of stops 2..n
  EXPECT_EQ(s[2].hold, 6.0);    // max(3 * 2, 3)
  EXPECT_EQ(s[2].spin, 0.0);
  // A = 10 - 90 = -80; nearest to R = 400: -80 + 360 * round(480 / 360) = 280.
  EXPECT_EQ(s[2].turn, 280.0);
  // a's hold 2, b's travel 4 and hold 1, then the return stop's travel 4 and hold 6: 17 seconds.
  EXPECT_DOUBLE_EQ(o.seconds(), 2.0 + 4.0 + 1.0 + 4.0 + 6.0);

  // A short first hold still gives the return stop three seconds; a stop that does not hold
  // does not spin, so its spin is left out of the turn to undo.
  o.tour[0].hold = 0.5;
  // With b no longer holding, its 90 degrees of spin drop out, so a = 10 and (400 - 10) / 360
  // rounds to 1.
  o.tour[1].hold = 0.0;
  const auto short_hold = o.stops();
  EXPECT_EQ(short_hold[2].hold, 3.0);
  EXPECT_EQ(short_hold[2].turn, 370.0);  // A = 10, nearest to R = 400
  // Exactly half a turn away rounds away from zero: A = 10, R = 190 gives 370, not 10.
  o.tour[1].turn = 190.0;
  // (190 - 10) / 360 is exactly 0.5, which std::round takes to 1.
  EXPECT_EQ(o.stops()[2].turn, 370.0);
}

TEST(VideoOptionsStops, LoopThatIsAlreadyClosedAdjustsTheLastStop) {
  VideoOptions o;
  o.tour_loop = true;
  TourStop a = stop_at(10, 20, 0, 1);
  TourStop b = stop_at(50, 20, 3, 1);
  // c shares a's place, dolly, zoom and pan, so the loop counts as closed and no stop is added.
  TourStop c = a;
  c.travel = 3.0;
  c.turn = 350.0;
  c.push = 0.5;
  o.tour = {a, b, c};
  const auto s = o.stops();
  ASSERT_EQ(s.size(), 3u);
  // With no spin the target is a's turn 0, and 350 / 360 rounds to 1, giving 360; the push is
  // reset to 0.
  EXPECT_EQ(s[2].turn, 360.0);
  EXPECT_EQ(s[2].push, 0.0);
  // The same place with another pan does not close the loop: a return stop is added.
  o.tour[2].pan = 0.5;
  EXPECT_EQ(o.stops().size(), 4u);
  o.tour[2].pan = 0.0;
  o.tour_loop = false;
  // Without a loop the stops are the tour unchanged.
  EXPECT_EQ(o.stops(), o.tour);
  // a's hold 1, then b's and c's travel 3 and hold 1 each: 9 seconds.
  EXPECT_DOUBLE_EQ(o.seconds(), 1.0 + 4.0 + 4.0);
}

TEST(CheckPlaces, NamesThePointInItsShortestForm) {
  VideoOptions o;
  o.focus = Point{4000.0, 7.5};
  // x = 4000 is one past the last column of a 4000-wide image; whole numbers print with one
  // decimal.
  EXPECT_EQ(check_places(o, 4000, 3000).error().message(),
            "the focus point (4000.0, 7.5) is outside the 4000x3000 image");
  o.focus = Point{3999.5, 0.0};
  // 3999.5 lies inside [0, 4000), and y = 0 is the first row.
  EXPECT_TRUE(check_places(o, 4000, 3000).has_value());
  o.tour = {stop_at(1, 1, 0, 1), stop_at(12.0, 3000.0, 1, 1)};
  EXPECT_EQ(check_places(o, 4000, 3000).error().message(),
            "tour stop 2's place (12.0, 3000.0) is outside the 4000x3000 image");
  // NaN fails every comparison, so it counts as outside and prints as NaN.
  o.tour[1].focus = Point{kNaN, 1.0};
  EXPECT_EQ(check_places(o, 4000, 3000).error().message(),
            "tour stop 2's place (NaN, 1.0) is outside the 4000x3000 image");
}

// Pins the display texts of the pipeline and encoder errors, including texts passed through from
// the system and from ffmpeg.
TEST(PipelineError, EncodeAndStoppedShowTheirOwnTexts) {
  EXPECT_EQ(Error::options("plain text").message(), "plain text");
  EXPECT_EQ(Error::encode(encode::Error::frame_size({1280, 720}, {1920, 1080})).message(),
            "a frame is (1280, 720), not the video's (1920, 1080)");
  EXPECT_EQ(Error::stopped().message(), "stopped before finishing");
  EXPECT_EQ(encode::Error::io("creating", "/x/y", "Permission denied").message(),
            "creating /x/y: Permission denied");
  EXPECT_EQ(encode::Error::odd_sides(1919, 1080).message(),
            "frames for H.264 need even sides; got 1919x1080");
  EXPECT_EQ(encode::Error::png("f.png", "disk full").message(),
            "could not write PNG frame f.png: disk full");
  EXPECT_EQ(encode::Error::start("No such file or directory").message(),
            "ffmpeg could not start: No such file or directory");
  EXPECT_EQ(encode::Error::ffmpeg("exit status 1").message(), "ffmpeg failed: exit status 1");
}

}  // namespace
}  // namespace quorb_parallax::pipeline
