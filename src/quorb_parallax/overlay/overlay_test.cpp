#include "quorb_parallax/overlay/overlay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "quorb_parallax/render/draw.hpp"

namespace quorb_parallax::overlay {
namespace {

// A view where frame and image pixels coincide (scale 1, no roll, camera at depth 0).
render::View flat_view(double w, double h) {
  render::View v;
  v.image_centre = {w / 2.0, h / 2.0};
  v.frame_centre = {w / 2.0, h / 2.0};
  v.focal = 1.0;
  v.scale = 1.0;
  return v;
}

render::Shot shot_of(std::uint64_t w, std::uint64_t h, std::uint64_t frames = 2) {
  render::Shot s;
  s.width = w;
  s.height = h;
  s.frames = frames;
  return s;
}

Mark user(double x, double y, double radius = 3.0) {
  Mark m;
  m.marker = CircleMarker{radius};
  m.text = "x";
  m.x = x;
  m.y = y;
  m.depth = 100.0;
  return m;
}

Mark catalogued(double x, double y, double b = 2.0) {
  Mark m = user(x, y);
  m.marker = EllipseMarker{std::nullopt, b, b};
  m.object = quorb::objects::SkyObject{};
  m.a = m.b = b;
  return m;
}

Overlay overlay_with(std::vector<Mark> marks, double width = 10.0) {
  auto fonts = quorb_draw::Fonts::load();
  EXPECT_TRUE(fonts.has_value());
  Overlay o(std::move(*fonts));
  o.widths.assign(marks.size(), width);
  o.marks = std::move(marks);
  o.label_size = 14.0;
  return o;
}

TEST(OverlayProjection, InvertsTheViewsPlaneMap) {
  render::View v;
  v.image_centre = {400.0, 300.0};
  v.shift = {3.0, -2.0};
  v.pan_offset = {5.0, 7.0};
  v.frame_centre = {160.0, 90.0};
  v.cos_roll = std::cos(0.3);
  v.sin_roll = std::sin(0.3);
  v.focal = 900.0;
  v.camera_depth = 40.0;
  v.scale = 1100.0;
  for (const double depth : {60.0, 500.0, 1e6}) {
    const auto p = project(v, 420.0, 280.0, depth);
    ASSERT_TRUE(p.has_value());
    const auto back = v.to_image({p->x, p->y}, depth);
    EXPECT_NEAR(back.x, 420.0, 1e-6) << depth;
    EXPECT_NEAR(back.y, 280.0, 1e-6) << depth;
  }
  EXPECT_FALSE(project(v, 420.0, 280.0, 40.0).has_value());
  EXPECT_FALSE(project(v, 420.0, 280.0, 40.03).has_value());  // within 0.001 D of the camera
}

TEST(OverlayPlacement, EdgeCases) {
  const render::View v = flat_view(320, 180);
  const double m = 14.0;
  // A point label is centred on its point: baseline 0.35 M below it.
  const auto point = place_label(user(100, 90, 0.0), {100, 90, 1.0, 100}, v, m, 20, 320, 180);
  EXPECT_DOUBLE_EQ(point.first, 100.0);
  EXPECT_DOUBLE_EQ(point.second, 90.0 + 0.35 * m);
  // A circle label sits above its circle.
  const auto circle = place_label(user(100, 90, 10.0), {100, 90, 1.0, 100}, v, m, 20, 320, 180);
  EXPECT_DOUBLE_EQ(circle.second, 90.0 - 10.0 - 0.5 * m);
  // Clamped to the top and sides; a label at least W - 0.5 M wide is centred.
  const auto top = place_label(user(2, 2, 0.0), {2, 2, 1.0, 100}, v, m, 20, 320, 180);
  EXPECT_DOUBLE_EQ(top.first, 0.25 * m + 10.0);
  EXPECT_DOUBLE_EQ(top.second, 1.1 * m);
  const auto wide = place_label(user(2, 2, 0.0), {2, 2, 1.0, 100}, v, m, 320 - 0.5 * m, 320, 180);
  EXPECT_DOUBLE_EQ(wide.first, 160.0);
  // A frame too low for a line puts the baseline half way down.
  EXPECT_DOUBLE_EQ(place_label(user(2, 2), {2, 2, 1.0, 100}, v, m, 20, 320, 20).second, 10.0);
}

TEST(OverlaySmoothing, BoxAverageWithRepeatedEnds) {
  std::vector<std::vector<float>> in(40, std::vector<float>{0.0F, 1.0F});
  in[20][0] = 1.0F;
  const auto out = smoothed(in, 8);
  ASSERT_EQ(out.size(), 40U);
  int lit = 0;
  for (const auto& row : out) {
    if (row[0] > 0.0F) {
      ++lit;
      EXPECT_FLOAT_EQ(row[0], 1.0F / 17.0F);
    }
    EXPECT_FLOAT_EQ(row[1], 1.0F);
  }
  EXPECT_EQ(lit, 17);
  // A radius longer than the video repeats the ends.
  const std::vector<std::vector<float>> two = {{1.0F}, {0.0F}};
  EXPECT_FLOAT_EQ(smoothed(two, 5)[0][0], 6.0F / 11.0F);
  EXPECT_TRUE(smoothed({}, 3).empty());
}

TEST(OverlayWanted, EdgeFadeAndInsideCaptions) {
  const render::Shot shot = shot_of(320, 180);
  const render::View v = flat_view(320, 180);
  const double ramp = 0.05 * 180.0;
  Overlay o =
      overlay_with({user(0, 90), user(ramp, 90), user(ramp / 2, 40), user(160, 160 + 30)}, 4.0);
  const auto [label, inside] = o.wanted(shot, v);
  EXPECT_EQ(label[0], 0.0F);
  EXPECT_FLOAT_EQ(label[1], 1.0F);
  EXPECT_FLOAT_EQ(label[2], 0.5F);
  EXPECT_EQ(label[3], 0.0F);  // off the frame
  const double half_diag = std::hypot(320.0, 180.0) / 2.0;
  std::vector<Mark> big;
  for (int k = 0; k < 5; ++k) big.push_back(catalogued(60.0 * k + 20, 90, half_diag * (1.0 + k)));
  big.push_back(catalogued(160, 90, 0.85 * half_diag));
  Overlay large = overlay_with(big, 4.0);
  const auto [l2, n2] = large.wanted(shot, v);
  // Only the three smallest of the fully inside objects keep their captions.
  EXPECT_FLOAT_EQ(n2[0], 1.0F);
  EXPECT_FLOAT_EQ(n2[1], 1.0F);
  EXPECT_EQ(n2[2], 0.0F);
  EXPECT_EQ(n2[4], 0.0F);
  EXPECT_FLOAT_EQ(n2[5], 0.5F);
  EXPECT_EQ(l2[0], 0.0F);
  EXPECT_FLOAT_EQ(l2[5], 0.5F);
}

TEST(OverlayWanted, QuotaAndCrowding) {
  const render::Shot shot = shot_of(320, 180);
  const render::View v = flat_view(320, 180);
  std::vector<Mark> marks;
  for (int k = 0; k < 8; ++k) marks.push_back(catalogued(30.0 + 35.0 * k, 60));
  marks.push_back(user(30, 120));
  marks.push_back(user(100, 120));
  marks.push_back(user(104, 125));  // collides with the one before
  const auto shown = [&](double density) {
    Overlay o = overlay_with(marks, 10.0);
    o.density = density;
    const auto label = o.wanted(shot, v).first;
    int catalogue = 0, users = 0;
    for (std::size_t i = 0; i < label.size(); ++i) {
      if (label[i] > 0.0F) (marks[i].object ? catalogue : users) += 1;
    }
    EXPECT_EQ(label[10], 0.0F);
    return std::pair{catalogue, users};
  };
  EXPECT_EQ(shown(0.0), (std::pair{4, 2}));
  EXPECT_EQ(shown(0.5), (std::pair{6, 2}));
  EXPECT_EQ(shown(1.0), (std::pair{8, 2}));

  // Baselines closer than 1.3 label sizes (18.2 pixels) collide: 17 apart do, 19 apart do not.
  for (const auto& [gap, second_shown] : {std::pair{17.0, false}, std::pair{19.0, true}}) {
    Overlay o = overlay_with({user(200, 100), user(200, 100 + gap)});
    EXPECT_EQ(o.wanted(shot, v).first[1] > 0.0F, second_shown) << gap;
  }

  // Of two catalogued labels in one place the higher priority is shown. The frame's diagonal
  // spans G = 183.6 arcminutes at 30 arcseconds per pixel; a huge object has the size term's
  // full 0.65, a 65-arcminute one 0.65 * (1 - exp(-2 * 65 / G)) = 0.33 plus a bright
  // magnitude's 0.3.
  Mark huge = catalogued(160, 90);
  huge.object->major_axis_arcmin = 10000.0F;
  Mark bright = catalogued(160, 90);
  bright.object->major_axis_arcmin = 65.07F;
  bright.object->magnitude = -100.0F;
  Overlay o = overlay_with({bright, huge});
  o.arcsec_per_pixel = 30.0;
  o.density = 1.0;
  const auto label = o.wanted(shot, v).first;
  EXPECT_EQ(label[0], 0.0F);
  EXPECT_GT(label[1], 0.0F);
  // A common name adds 0.05: it wins over an equal object listed before it.
  Mark named = catalogued(100, 40);
  named.object->common_name = "Named";
  Overlay n = overlay_with({catalogued(100, 40), named});
  const auto named_label = n.wanted(shot, v).first;
  EXPECT_EQ(named_label[0], 0.0F);
  EXPECT_GT(named_label[1], 0.0F);
}

TEST(OverlayPlan, StopCheckAndTitles) {
  render::Shot shot = shot_of(320, 180, 100);
  shot.stops.resize(3);
  for (auto& s : shot.stops) {
    s.hold = 1.0;
    s.travel = 1.0;
  }
  shot.stops[0].x = shot.stops[1].x = shot.stops[2].x = 50;
  scene::Scene scene;
  scene.far_field.levels.push_back(LightImage{std::vector<Rgb>(100 * 100), 100, 100});
  scene.far_depth = 1000.0;
  scene.focal = 500.0;
  Overlay o = overlay_with({user(50, 50)});
  int asked = 0;
  EXPECT_FALSE(o.plan(
      shot, scene, [&] { return ++asked == 2; }, 30.0));
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(o.label_alpha.empty());

  o.titles = {std::nullopt, std::nullopt};  // not one per stop: no titles
  ASSERT_TRUE(o.plan(shot, scene, {}, 30.0));
  EXPECT_EQ(o.label_alpha.size(), 100U);
  EXPECT_TRUE(o.title_alpha.empty());

  shot.looping = true;
  o.titles = {std::nullopt, std::nullopt, std::string("last")};
  ASSERT_TRUE(o.plan(shot, scene, {}, 30.0));
  ASSERT_EQ(o.title_alpha.size(), 100U);
  const auto has = [&](std::size_t f) {
    return !o.title_alpha[f].empty() && o.title_alpha[f][0].first == 2;
  };
  EXPECT_TRUE(has(0));
  EXPECT_TRUE(has(99));
  EXPECT_TRUE(o.title_alpha[50].empty());
}

// Labels are smoothed over round(fps / 4) frames either side, halves away from zero: 3 at
// 10 frames per second (2.5), 8 at 30 (7.5).
TEST(OverlayPlan, SmoothsOverAQuarterSecond) {
  render::Shot shot = shot_of(320, 180, 60);
  shot.focus = {50, 50};
  shot.dolly = 0.8;
  scene::Scene scene;
  scene.far_field.levels.push_back(LightImage{std::vector<Rgb>(100 * 100), 100, 100});
  scene.far_depth = 1000.0;
  scene.focal = 500.0;
  Mark edge = user(20, 50);  // leaves the frame as the camera closes in on the focus
  edge.depth = 1000.0;
  Overlay o = overlay_with({edge});
  const render::Geometry g = render::geometry_of(scene);
  std::vector<std::vector<float>> wanted;
  for (std::uint64_t i = 0; i < shot.frames; ++i) {
    wanted.push_back(o.wanted(shot, shot.view(g, i)).first);
  }
  ASSERT_GT(wanted.front()[0], 0.5F);
  ASSERT_EQ(wanted.back()[0], 0.0F);
  for (const auto& [fps, r] : {std::pair{10.0, 3U}, std::pair{30.0, 8U}}) {
    ASSERT_TRUE(o.plan(shot, scene, {}, fps));
    EXPECT_EQ(o.label_alpha, smoothed(wanted, r)) << fps;
    EXPECT_NE(o.label_alpha, smoothed(wanted, r - 1)) << fps;
  }
}

// A label shows from an opacity of 1/255 up; just below it nothing of it is drawn.
TEST(OverlayDraw, FaintestLabelThatShows) {
  const std::uint32_t w = 120, h = 80;
  for (const auto& [alpha, shown] :
       {std::pair{1.0F / 255.0F, true}, std::pair{std::nextafter(1.0F / 255.0F, 0.0F), false}}) {
    std::vector<std::uint8_t> bytes(std::size_t{w} * h * 3, 0);
    Mark label = user(60, 50, 8.0);
    label.text = "Lab";
    label.colour = {255, 255, 255};
    Overlay o = overlay_with({label});
    o.widths = {o.fonts.measure(quorb_draw::Face::kRegular, "Lab", 14.0, 0.0)};
    o.label_alpha = {{alpha}};
    o.draw(0, flat_view(w, h), *quorb_base::ImageView<std::uint8_t>::create(bytes, w, h, 3));
    EXPECT_EQ(std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b > 0; }), shown)
        << alpha;
  }
}

TEST(OverlayDraw, LabelsAndWatermarkLand) {
  const std::uint32_t w = 320, h = 180;
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * 3, 0);
  const auto frame = *quorb_base::ImageView<std::uint8_t>::create(bytes, w, h, 3);
  Mark label = user(100, 90, 8.0);
  label.text = "Lab";
  label.colour = {255, 0, 0};
  Overlay o = overlay_with({label});
  o.widths = {o.fonts.measure(quorb_draw::Face::kRegular, "Lab", 14.0, 0.0)};
  o.label_alpha = {{1.0F}};
  o.inside_alpha = {{0.0F}};
  o.watermark = "made";
  o.draw(0, flat_view(w, h), frame);
  const auto red_in = [&](int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        const std::uint8_t* p = &bytes[(std::size_t(y) * w + x) * 3];
        n += p[0] > 100 && p[1] < 50;
      }
    }
    return n;
  };
  EXPECT_GT(red_in(80, 60, 120, 78), 10);   // text above the circle
  EXPECT_GT(red_in(91, 81, 110, 100), 10);  // the circle
  EXPECT_EQ(red_in(0, 100, 320, 180), 0);
  int light = 0;
  for (std::uint32_t y = h - 30; y < h; ++y) {
    for (std::uint32_t x = w - 60; x < w; ++x) light += bytes[(y * w + x) * 3] > 150;
  }
  EXPECT_GT(light, 10);
  // A frame past the planned lists gets the watermark only.
  std::vector<std::uint8_t> later(bytes.size(), 0);
  o.draw(5, flat_view(w, h), *quorb_base::ImageView<std::uint8_t>::create(later, w, h, 3));
  EXPECT_EQ(std::count(later.begin(), later.begin() + 100 * w * 3, 0), 100 * w * 3);
}

TEST(OverlayGlyphs, OnlyTheCallersTextsAreChecked) {
  Mark own = user(1, 1);
  own.text = "a\u263Ab";
  Mark cat = catalogued(1, 1);
  cat.text = "\u2603";
  Overlay o = overlay_with({own, cat});
  o.titles = {std::string("\u263B")};
  o.watermark = "\u263A\u2604";
  EXPECT_EQ(o.missing_glyphs(), (std::vector<char32_t>{U'\u263A', U'\u263B', U'\u2604'}));
}

}  // namespace
}  // namespace quorb_parallax::overlay
