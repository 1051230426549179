/*
 * Tests filming on a small synthetic prepared scene: `Parallax::film` returns the shot, the
 * optional overlay and the summary, `build_shot` turns options into stops and moves, and `frame`
 * draws the composed canvas and then the overlay. `prepared_scene` and `small_options` give a
 * fixed 200×120 scene and a 64×36 video, and each test changes only what it checks. A `Recorder`
 * collects the reported events so their exact texts can be matched. The stop tests count the calls
 * film makes to the stop check and stop it at chosen calls.
 */
#include "quorb_parallax/film.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <numbers>

#include "quorb_base/float_format.hpp"
#include "quorb_parallax/render/draw.hpp"

namespace quorb_parallax::pipeline {
namespace {

// The WCS centre pixel (99.5, 59.5) is the middle of the 200×120 image, and it is where the
// default focus and a whole-image stop look. The scale of 10 shows up as the overlay's
// arcsec_per_pixel. The nebula's mask covers pixels 30 to 39 on both axes, so a point such as (35,
// 35) lies on the plane at depth 500. A point such as (150, 80) falls through to the far depth of
// 1000.
std::shared_ptr<scene::Prepared> prepared_scene() {
  auto p = std::make_shared<scene::Prepared>();
  const std::uint64_t w = 200, h = 120;
  p->scene.far_field =
      Pyramid::create(LightImage{std::vector<Rgb>(w * h, {0.2F, 0.2F, 0.2F}), w, h});
  p->scene.second_layer = p->scene.far_field;
  p->scene.far_depth = 1000.0;
  p->scene.star_depth = 300.0;
  p->scene.far_star_depth = 1000.0;
  p->scene.obscured_depth = 900.0;
  p->scene.focal = 20000.0;
  scene::Plane nebula;
  nebula.depth = 500.0;
  nebula.carries_light = false;
  nebula.light = Pyramid::create(LightImage{std::vector<Rgb>(100), 10, 10});
  nebula.box_x = 30;
  nebula.box_y = 30;
  nebula.mask = {30, 30, 10, 10, std::vector<float>(100, 1.0F)};
  p->scene.planes = std::make_shared<std::vector<scene::Plane>>(std::vector<scene::Plane>{nebula});
  p->wcs =
      quorb::wcs::Wcs::from_center_scale_rotation({150.0, 30.0}, {99.5, 59.5}, 10.0, 0.0, false);
  p->width = static_cast<std::uint32_t>(w);
  p->height = static_cast<std::uint32_t>(h);
  // These two summary values are not computed by filming; tests check that they come through to
  // the video's summary unchanged.
  p->summary.detected_stars = 17;
  p->summary.background_basis = "given";
  return p;
}

// Every test starts from this small, fast video and changes only the options it checks. None of
// these settings asks for an overlay.
VideoOptions small_options() {
  VideoOptions o;
  o.width = 64;
  o.height = 36;
  o.fps = 10;
  o.move_seconds = 1.0;
  o.dolly = 0.1;
  return o;
}

// The reporter captures `this`, so the Recorder must outlive every film call that uses it. `has`
// needs both the kind and the whole text to match.
struct Recorder {
  std::vector<Event> events;
  Reporter reporter() {
    return [this](const Event& e) { events.push_back(e); };
  }
  [[nodiscard]] bool has(Event::Kind kind, const std::string& text) const {
    return std::find(events.begin(), events.end(), Event{kind, text}) != events.end();
  }
};

// 0.01 s at 30 fps is only 0.3 of a frame, yet the shot still has 2 frames. The same pointer
// coming back shows the video shares the prepared scene rather than holding its own.
TEST(Film, FramesShotAndNoOverlayWithoutAnythingToDraw) {
  auto p = prepared_scene();
  VideoOptions o = small_options();
  o.move_seconds = 0.01;
  o.fps = 30;
  Recorder r;
  auto v = Parallax::film(p, o, r.reporter(), {});
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->shot.frames, 2U);
  EXPECT_FALSE(v->overlay.has_value());
  EXPECT_EQ(v->summary.detected_stars, 17U);
  EXPECT_EQ(v->summary.background_basis, "given");
  EXPECT_EQ(v->prepared.get(), p.get());
  EXPECT_EQ(v->shot.focus, (render::Vec2{99.5, 59.5}));
}

// With a 90° truck angle, cos leaves a rounding residue of about 6e-17, so x is compared with a
// tolerance. The truck lands on −y, and the roll angles come out in radians. Depth ratios are the
// stop's depth over the far depth of 1000: 500/1000 = 0.5 on the nebula, 1.0 off it, and 250/1000
// = 0.25 for the stop with an explicit depth.
TEST(Film, ShotFollowsTheOptions) {
  auto p = prepared_scene();
  VideoOptions o = small_options();
  o.truck = 0.2;
  o.truck_angle_deg = 90.0;
  o.rotate_deg = {10.0, -20.0};
  o.tour = {TourStop{Point{35, 35}}, TourStop{Point{150, 80}}, TourStop{},
            TourStop{Point{150, 80}, 250.0}};
  for (auto& s : o.tour) s.hold = 1.0;
  o.tour[1].turn = 90.0;
  const render::Shot shot = build_shot(o, p->scene);
  EXPECT_NEAR(shot.truck.x, 0.0, 1e-12);
  EXPECT_DOUBLE_EQ(shot.truck.y, -0.2);
  EXPECT_DOUBLE_EQ(shot.roll_first, 10.0 * std::numbers::pi / 180.0);
  EXPECT_DOUBLE_EQ(shot.roll_last, -20.0 * std::numbers::pi / 180.0);
  ASSERT_EQ(shot.stops.size(), 4U);
  EXPECT_DOUBLE_EQ(shot.stops[0].depth_ratio, 0.5);  // on the nebula plane
  EXPECT_DOUBLE_EQ(shot.stops[1].depth_ratio, 1.0);
  EXPECT_DOUBLE_EQ(shot.stops[1].turn, std::numbers::pi / 2.0);
  EXPECT_DOUBLE_EQ(shot.stops[2].x, 99.5);  // a whole stop looks at the centre
  EXPECT_DOUBLE_EQ(shot.stops[2].depth_ratio, 1.0);
  EXPECT_DOUBLE_EQ(shot.stops[3].depth_ratio, 0.25);
}

// The first label lies on the nebula mask and so gets depth 500; the second falls through to the
// far field at 1000. On a 36-pixel shorter side, 36/42 and 36/720 fall below the floors, which is
// why the sizes are 14 and 1.2. The ☺ character is missing from the typeface, so a warning is
// reported and that label is left blank.
TEST(Film, LabelsWatermarkAndMissingCatalog) {
  auto p = prepared_scene();
  p->objects = std::filesystem::path(QUORB_OBJECT_FIXTURES) / "no-such-catalog.bin";
  VideoOptions o = small_options();
  o.overlay = true;
  o.labels = {CustomLabel{"over the nebula", 35, 35, 4}, CustomLabel{"far \u263A", 150, 80, 0}};
  o.watermark = "made here";
  Recorder r;
  auto v = Parallax::film(p, o, r.reporter(), {});
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_TRUE(v->overlay.has_value());
  const auto& marks = v->overlay->marks;
  ASSERT_EQ(marks.size(), 2U);
  EXPECT_EQ(marks[0].depth, 500.0);
  EXPECT_EQ(marks[1].depth, 1000.0);
  EXPECT_EQ(v->overlay->label_alpha.size(), v->shot.frames);
  EXPECT_DOUBLE_EQ(v->overlay->label_size, 14.0);
  EXPECT_DOUBLE_EQ(v->overlay->line_width, 1.2);
  EXPECT_NEAR(v->overlay->arcsec_per_pixel, 10.0, 1e-9);
  EXPECT_EQ(v->summary.labelled_objects, 0U);
  bool warned = false;
  for (const Event& e : r.events) {
    warned = warned || (e.kind == Event::Kind::kWarning &&
                        e.text.starts_with("no catalogued objects labelled: labelling objects "
                                           "needs the object catalog"));
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(r.has(Event::Kind::kWarning,
                    "the labels' typeface (Inter, Latin and Greek letters) has no \"\u263A\"; "
                    "they are left blank"));
  // Above the floors the sizes follow the frame's shorter side: side / 42 and side / 720.
  VideoOptions big = small_options();
  big.width = 2160;
  big.height = 1440;
  big.watermark = "made here";
  // Here only a watermark is set, with no overlay flag and an empty reporter, and an overlay is
  // still planned. The sizes are 1440/42 ≈ 34.29 and 1440/720 = 2.
  auto large = Parallax::film(p, big, {}, {});
  ASSERT_TRUE(large.has_value()) << large.error().message();
  ASSERT_TRUE(large->overlay.has_value());
  EXPECT_DOUBLE_EQ(large->overlay->label_size, 1440.0 / 42.0);
  EXPECT_DOUBLE_EQ(large->overlay->line_width, 2.0);
}

// The marks list the caller's labels first, then one mark per catalogued object. `n` is read from
// the scene's catalog marks after filming.
TEST(Film, CatalogLabelsAreCountedAndFollowTheCallersOwn) {
  auto p = prepared_scene();
  p->objects = std::filesystem::path(QUORB_OBJECT_FIXTURES) / "catalog_v4.bin";
  VideoOptions o = small_options();
  o.overlay = true;
  o.labels = {CustomLabel{"mine", 35, 35, 4}};
  Recorder r;
  auto v = Parallax::film(p, o, r.reporter(), {});
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const auto cached = p->catalog_marks();
  ASSERT_TRUE(cached.has_value());
  const std::size_t n = (*cached)->size();
  ASSERT_GT(n, 0U);
  EXPECT_EQ(v->summary.labelled_objects, n);
  EXPECT_TRUE(
      r.has(Event::Kind::kNote, std::to_string(n) + " catalogued objects in the field to label"));
  ASSERT_EQ(v->overlay->marks.size(), n + 1);
  EXPECT_EQ(v->overlay->marks[0].text, "mine");
}

// Two stops with `tour_loop` make three, because the return to the first stop counts. The second
// run only counts how many times film polls the stop check; it assumes fewer than a million polls.
// That total then lets a later run stop at one exact poll. A check that is true at once must also
// end filming with the Stopped error.
TEST(Film, TourNoteTitlesAndStops) {
  auto p = prepared_scene();
  VideoOptions o = small_options();
  o.tour = {TourStop{Point{60, 60}}, TourStop{Point{120, 60}}};
  o.tour[0].hold = 1.0;
  o.tour[1].travel = 1.5;
  o.tour[1].hold = 1.0;
  o.tour[1].title = "second";
  o.tour_titles = true;
  o.tour_loop = true;
  Recorder r;
  auto v = Parallax::film(p, o, r.reporter(), {});
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const std::size_t stops = o.stops().size();
  EXPECT_EQ(stops, 3U);  // the loop's return stop is counted
  EXPECT_TRUE(r.has(Event::Kind::kNote,
                    "a tour of 3 stops over " + quorb_base::format_fixed(o.seconds(), 1) + " s"));
  ASSERT_TRUE(v->overlay.has_value());
  EXPECT_EQ(v->overlay->titles.size(), stops);

  int asked = 0;
  const auto stop_late = [&] { return ++asked > 1000000; };
  EXPECT_TRUE(Parallax::film(p, o, {}, stop_late).has_value());
  const int total = asked;
  // Stopping at the overlay planning's first poll (the last polls are planning's and the end's).
  asked = 0;
  // The check is true at a single poll only, so this passes only if film ends at the first true
  // answer.
  const auto stop_in_plan = [&] { return ++asked == total - 1; };
  auto stopped = Parallax::film(p, o, {}, stop_in_plan);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "stopped before finishing");
  asked = 0;
  auto at_once = Parallax::film(p, o, {}, [&] { return true; });
  ASSERT_FALSE(at_once.has_value());
  EXPECT_EQ(at_once.error().message(), "stopped before finishing");
}

// The filmed options hold the planned tour in `tour` and no longer carry `auto_tour`. The first
// event reads "an automatic tour of N targets over S s: " followed by names joined by " → ". With
// N targets there are N − 1 arrows.
TEST(Film, AutomaticTourIsPlannedAndNoted) {
  auto p = prepared_scene();
  p->objects = std::filesystem::path(QUORB_OBJECT_FIXTURES) / "catalog_v4.bin";
  VideoOptions o = small_options();
  o.auto_tour = AutoTour{std::nullopt, 1.0, 1.0};
  Recorder r;
  auto v = Parallax::film(p, o, r.reporter(), {});
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_FALSE(v->options.auto_tour.has_value());
  ASSERT_GE(v->options.tour.size(), 3U);  // whole image, the targets, the pull-back
  ASSERT_GE(r.events.size(), 2U);
  const std::string& first = r.events[0].text;
  const std::string seconds = quorb_base::format_fixed(v->options.seconds(), 0);
  const std::string head = "an automatic tour of ";
  ASSERT_TRUE(first.starts_with(head)) << first;
  // `stoul` reads the leading digits and stops at the space after them.
  const std::size_t targets = std::stoul(first.substr(head.size()));
  EXPECT_TRUE(
      first.starts_with(head + std::to_string(targets) + " targets over " + seconds + " s: "))
      << first;
  std::size_t arrows = 0;
  for (std::size_t at = first.find(" \u2192 "); at != std::string::npos;
       at = first.find(" \u2192 ", at + 1)) {
    ++arrows;
  }
  EXPECT_GE(targets, 1U);
  EXPECT_EQ(arrows + 1, targets);
  EXPECT_EQ(r.events[1].text, "a tour of " + std::to_string(v->options.stops().size()) +
                                  " stops over " +
                                  quorb_base::format_fixed(v->options.seconds(), 1) + " s");
  // The caller's tour wins over an automatic one.
  o.tour = {TourStop{Point{60, 60}}, TourStop{Point{120, 60}}};
  o.tour[1].travel = 1.0;
  auto own = Parallax::film(p, o, {}, {});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->options.tour, o.tour);
}

// The focus at x = 500 lies outside the 200-pixel-wide image.
TEST(Film, BrokenRulesAndPlacesAreOptionsErrors) {
  auto p = prepared_scene();
  VideoOptions o = small_options();
  o.fps = 0;
  auto bad = Parallax::film(p, o, {}, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "the length and frame rate must be positive");
  o = small_options();
  o.focus = Point{500.0, 10.0};
  auto outside = Parallax::film(p, o, {}, {});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind(), Error::Kind::kOptions);
}

// Without an overlay, a frame must be byte-equal to `render::compose` for the same frame. Drawing
// it twice gives the same bytes, because drawing only reads.
TEST(Film, FrameIsTheCanvasThenTheOverlay) {
  auto p = prepared_scene();
  VideoOptions o = small_options();
  o.width = 160;
  o.height = 90;
  auto plain = Parallax::film(p, o, {}, {});
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  ASSERT_FALSE(plain->overlay.has_value());
  const std::uint64_t last = plain->frame_count() - 1;
  // This canvas is the reference for both the plain frame and the credited frame below.
  auto canvas = render::compose(plain->shot, p->scene, last);
  ASSERT_TRUE(canvas.has_value());
  auto drawn = plain->frame(last);
  ASSERT_TRUE(drawn.has_value()) << drawn.error().message();
  EXPECT_EQ(drawn->bytes, canvas->bytes);
  EXPECT_EQ(plain->frame(last)->bytes, drawn->bytes);

  // The credit line is drawn over the same canvas, in the bottom right corner only.
  o.watermark = "made here";
  auto credited = Parallax::film(p, o, {}, {});
  ASSERT_TRUE(credited.has_value()) << credited.error().message();
  ASSERT_TRUE(credited->overlay.has_value());
  auto over = credited->frame(last);
  ASSERT_TRUE(over.has_value()) << over.error().message();
  ASSERT_EQ(over->width, 160U);
  ASSERT_EQ(over->height, 90U);
  ASSERT_EQ(over->bytes.size(), canvas->bytes.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < over->bytes.size(); ++i) {
    if (over->bytes[i] == canvas->bytes[i]) continue;
    ++changed;
    // An Rgb8 pixel is 3 bytes, so byte i lies in pixel i / 3. A column of at least 80 and a row
    // of at least 45 put it in the bottom-right quarter of the 160×90 frame.
    const std::size_t pixel = i / 3;
    EXPECT_GE(pixel % 160, 80U) << "column of byte " << i;
    EXPECT_GE(pixel / 160, 45U) << "row of byte " << i;
  }
  EXPECT_GT(changed, 0U);

  // Quality "high" still gives frames of the video's own size.
  o.quality = VideoOptions::Quality::kHigh;
  auto high = Parallax::film(p, o, {}, {});
  ASSERT_TRUE(high.has_value()) << high.error().message();
  auto fine = high->frame(0);
  ASSERT_TRUE(fine.has_value()) << fine.error().message();
  // A higher quality renders internally, but the frame still comes back at 160 × 90 × 3 = 43200
  // bytes.
  EXPECT_EQ(fine->width, 160U);
  EXPECT_EQ(fine->height, 90U);
  EXPECT_EQ(fine->bytes.size(), 160U * 90U * 3U);
}

}  // namespace
}  // namespace quorb_parallax::pipeline
