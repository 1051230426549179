// Filming: tour, camera move and fit, label marks and overlay, in the fixed order of steps.
#include "quorb_parallax/film.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "quorb_base/angles.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/image_view.hpp"
#include "quorb_base/numeric_cast.hpp"
#include "quorb_parallax/overlay/missing.hpp"
#include "quorb_parallax/render/draw.hpp"
#include "quorb_parallax/render/fit.hpp"
#include "quorb_parallax/tour/plan.hpp"

namespace quorb_parallax::pipeline {

namespace {

using quorb_base::kDegToRad;

// An empty function means no stop was ever asked for.
bool asked_to_stop(const std::function<bool()>& stop) {
  return stop && stop();
}

// The planned stops as the caller's tour; with the note naming the targets.
VideoOptions with_planned_tour(const VideoOptions& options, const tour::PlannedTour& planned,
                               const Reporter& reporter) {
  // The planned stops replace any tour in the copy, with rotate_deg and spin_deg carried into turn
  // and spin.
  VideoOptions out = options;
  out.tour.clear();
  std::string names;
  std::uint64_t named = 0;
  for (const tour::PlannedStop& p : planned.stops) {
    TourStop s;
    s.focus = p.focus;
    s.depth = p.depth;
    s.title = p.title;
    s.dolly = p.dolly;
    s.zoom = p.zoom;
    s.turn = p.rotate_deg;
    s.pan = p.pan;
    s.travel = p.travel;
    s.hold = p.hold;
    s.spin = p.spin_deg;
    s.push = p.push;
    out.tour.push_back(std::move(s));
    // Only named stops are listed. An arrow goes between names, so unnamed stops neither add text
    // nor count as targets.
    if (p.name) {
      if (named > 0) names += " \u2192 ";
      names += *p.name;
      ++named;
    }
  }
  // Cleared so that the returned options hold an explicit tour and no longer ask for planning.
  out.auto_tour.reset();
  // seconds() is taken from the rewritten options, so the announced length covers the planned
  // stops.
  note(reporter, "an automatic tour of " + std::to_string(named) + " targets over " +
                     quorb_base::format_fixed(out.seconds(), 0) + " s: " + names);
  return out;
}

}  // namespace

render::Shot build_shot(const VideoOptions& options, const scene::Scene& scene) {
  const auto w = static_cast<double>(scene.width());
  const auto h = static_cast<double>(scene.height());
  // The middle of the pixel grid. For example, a width of 1000 gives x = 499.5.
  const render::Vec2 centre{(w - 1.0) / 2.0, (h - 1.0) / 2.0};
  render::Shot shot;
  shot.focus = options.focus ? render::Vec2{options.focus->first, options.focus->second} : centre;
  // fps times seconds, rounded and saturated into uint64_t, with at least 2 frames. For example,
  // 30 fps over 0.02 s rounds 0.6 to 1, which becomes 2.
  shot.frames = std::max<std::uint64_t>(quorb_base::saturating_cast<std::uint64_t>(std::round(
                                            static_cast<double>(options.fps) * options.seconds())),
                                        2);
  const double angle = options.truck_angle_deg * kDegToRad;
  // The y component is negated, so an angle of 90 degrees gives the vector (0, -truck).
  shot.truck = {options.truck * std::cos(angle), -options.truck * std::sin(angle)};
  shot.truck_amount = options.truck;
  shot.roll_first = options.rotate_deg[0] * kDegToRad;
  shot.roll_last = options.rotate_deg[1] * kDegToRad;
  shot.lead = 1.0;
  shot.sprite_power = 0.5;
  shot.dolly = options.dolly;
  shot.zoom = options.zoom;
  shot.zoom_end = options.zoom_end;
  shot.pan = options.pan;
  shot.glide = options.tour_glide;
  shot.width = options.width;
  shot.height = options.height;
  shot.growth_limit = options.growth_limit;
  shot.fade_from = options.fade_from;
  shot.start_whole = options.start == VideoOptions::Start::kWhole;
  shot.looping = options.tour_loop;
  shot.in_out = options.easing == VideoOptions::Easing::kInOut;
  shot.high_quality = options.quality == VideoOptions::Quality::kHigh;
  const double far = scene.far_depth;
  for (const TourStop& s : options.stops()) {
    render::ShotStop stop;
    stop.x = s.focus ? s.focus->first : centre.x;
    stop.y = s.focus ? s.focus->second : centre.y;
    stop.dolly = s.dolly;
    stop.zoom = s.zoom;
    stop.turn = s.turn * kDegToRad;
    stop.pan = s.pan;
    stop.travel = s.travel;
    stop.hold = s.hold;
    stop.spin = s.spin * kDegToRad;
    stop.push = s.push;
    // An explicit depth wins. Otherwise the scene's plane depth at the focus is used, if there is
    // one. With neither, depth_ratio keeps its default. Both are expressed as a fraction of
    // far_depth.
    if (s.depth) {
      stop.depth_ratio = *s.depth / far;
    } else if (s.focus) {
      if (auto d = scene.plane_depth_at(s.focus->first, s.focus->second)) {
        stop.depth_ratio = *d / far;
      }
    }
    shot.stops.push_back(stop);
  }
  return shot;
}

std::expected<Parallax, Error> Parallax::film(std::shared_ptr<const scene::Prepared> prepared,
                                              const VideoOptions& asked, const Reporter& reporter,
                                              const std::function<bool()>& stop) {
  // The asked options are checked first. A planned tour is checked again because it replaces the
  // stops.
  QUORB_TRY(asked.check());
  const scene::Prepared& p = *prepared;
  const scene::Scene& scene = p.scene;
  VideoOptions options = asked;
  // Planning happens only when an automatic tour is asked for and no tour is given, so an explicit
  // tour always wins.
  if (asked.auto_tour && asked.tour.empty()) {
    QUORB_ASSIGN_OR_RETURN(const tour::PlannedTour planned,
                           tour::plan_tour_in(p.wcs, p.width, p.height, p.objects, asked.width,
                                              asked.height, *asked.auto_tour, &scene));
    options = with_planned_tour(asked, planned, reporter);
    QUORB_TRY(options.check());
  }
  QUORB_TRY(check_places(options, p.width, p.height));
  const render::Shot built = build_shot(options, scene);
  const std::vector<TourStop> stops = options.stops();
  if (!stops.empty()) {
    note(reporter, "a tour of " + std::to_string(stops.size()) + " stops over " +
                       quorb_base::format_fixed(options.seconds(), 1) + " s");
  }
  Parallax out;
  out.summary = p.summary;
  {
    // The fit runs under a StopCheck, and a stop seen during the fit discards its result.
    render::StopCheck check(stop);
    auto [fitted, record] = render::fit_and_report(built, render::geometry_of(scene),
                                                   render::guarded_depths(scene), check, reporter);
    if (check.stopped()) return std::unexpected(Error::stopped());
    out.shot = std::move(fitted);
    out.summary.fit = std::move(record);
  }
  if (asked_to_stop(stop)) return std::unexpected(Error::stopped());

  std::vector<overlay::Mark> marks;
  // User labels come first and catalogued marks are appended after them. A failed catalogue lookup
  // only warns, and the user labels stay.
  for (const CustomLabel& l : options.labels) {
    marks.push_back(overlay::user_mark(
        scene, l.text, l.x, l.y, l.radius,
        {options.label_color[0], options.label_color[1], options.label_color[2]}));
  }
  if (options.overlay) {
    auto catalogued = p.catalog_marks();
    if (catalogued) {
      const std::vector<overlay::Mark>& found = **catalogued;
      note(reporter, std::to_string(found.size()) + " catalogued objects in the field to label");
      out.summary.labelled_objects = found.size();
      marks.insert(marks.end(), found.begin(), found.end());
    } else {
      warn(reporter, "no catalogued objects labelled: " + catalogued.error());
    }
  }
  std::vector<std::optional<std::string>> titles;
  if (options.tour_titles) {
    for (const TourStop& s : stops) titles.push_back(s.title);
  }
  const bool titled =
      std::any_of(titles.begin(), titles.end(), [](const auto& t) { return t.has_value(); });
  // Fonts are loaded and an overlay is planned only when something will be drawn: a watermark, any
  // mark, or any stop title.
  if (options.watermark || !marks.empty() || titled) {
    auto fonts = quorb_draw::Fonts::load();
    if (!fonts) return std::unexpected(Error::font("the embedded typefaces cannot be read"));
    overlay::Overlay o(std::move(*fonts));
    o.watermark = options.watermark;
    const double side = static_cast<double>(std::min(options.width, options.height));
    // Sizes follow the shorter output side. For example, a side of 1080 gives labels of about 25.7
    // and lines of 1.5, while a side of 480 gives 11.4, which is raised to 14.
    o.label_size = std::max(side / 42.0, 14.0);
    o.line_width = std::max(side / 720.0, 1.2);
    o.density = std::clamp(options.overlay_density, 0.0, 1.0);
    o.arcsec_per_pixel = p.wcs.scale_arcsec_px();
    o.marks = std::move(marks);
    o.titles = std::move(titles);
    // Widths are measured in mark order, so widths[i] belongs to marks[i].
    for (const overlay::Mark& m : o.marks) {
      o.widths.push_back(o.fonts.measure(quorb_draw::Face::kRegular, m.text, o.label_size, 0.0));
    }
    if (const auto missing = o.missing_glyphs(); !missing.empty()) {
      warn(reporter, overlay::missing_glyphs_warning(missing));
    }
    // plan returns false when a stop is asked for during planning, which ends filming with the
    // stopped error.
    if (!o.plan(out.shot, scene, stop, static_cast<double>(options.fps))) {
      return std::unexpected(Error::stopped());
    }
    out.overlay.emplace(std::move(o));
  }
  if (asked_to_stop(stop)) return std::unexpected(Error::stopped());
  // Moved last, after every use of `options` and of the scene reached through `prepared`.
  out.options = std::move(options);
  out.prepared = std::move(prepared);
  return out;
}

std::expected<Rgb8Image, Error> Parallax::frame(std::uint64_t index) const {
  const scene::Scene& scene = prepared->scene;
  // A failed composition, or a result with no overlay, is returned unchanged.
  auto made = render::compose(shot, scene, index);
  if (!made || !overlay) return made;
  const render::View view = shot.view(render::geometry_of(scene), index);
  // The overlay draws into the composed bytes in place through a 3-channel view. If the view
  // cannot be created, the frame is returned without the overlay.
  if (auto frame =
          quorb_base::ImageView<std::uint8_t>::create(made->bytes, made->width, made->height, 3))
    overlay->draw(index, view, *frame);
  return made;
}

}  // namespace quorb_parallax::pipeline
