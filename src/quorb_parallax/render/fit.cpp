// The searches of the camera-move fit and the notes that report them.
#include "quorb_parallax/render/fit.hpp"

#include <algorithm>
#include <cmath>

#include <tbb/parallel_for.h>

#include "quorb_base/float_format.hpp"
#include "quorb_base/pool.hpp"

namespace quorb_parallax::render {
namespace {

std::string two(double v) {
  return quorb_base::format_fixed(v, 2);
}

// Frames are tested in chunks so a failing frame stops the other workers early.
constexpr std::size_t kFrameGrain = 8;

// Asks the stop check before each candidate, so once it has said yes every search drifts to its
// failing side: search_factor returns 0 and search_zoom returns 64 times its start.
bool test(const Shot& shot, const Geometry& g, const std::vector<Guard>& guards, StopCheck& stop) {
  if (stop.stop()) return false;
  return inside_throughout(shot, g, guards);
}

// The factor in [0, 1] of the largest passing candidate: 1, or 30 bisection steps.
template <typename Make>
double search_factor(Make make, const Geometry& g, const std::vector<Guard>& guards,
                     StopCheck& stop) {
  // The full factor is tried first, so a move that already fits costs one test. Otherwise lo holds
  // the passing side and the bracket halves 30 times, to a width of about 9.3e-10. If no midpoint
  // passes, the result is 0.
  if (test(make(1.0), g, guards, stop)) return 1.0;
  double lo = 0.0, hi = 1.0;
  for (int k = 0; k < 30; ++k) {
    const double mid = (lo + hi) / 2.0;
    if (test(make(mid), g, guards, stop)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// The smallest passing zoom after the asked one failed: doubling, then 30 bisection steps.
template <typename Make>
double search_zoom(Make make, double asked, const Geometry& g, const std::vector<Guard>& guards,
                   StopCheck& stop) {
  // Zooms below 1 start from 1. Doubling tries 2, 4, …, 64 times z0, which is six tests. The first
  // pass brackets the answer between the previous step and that one. Example: a frame that fails
  // at 32x and passes at 64x is narrowed to about 39.4x.
  const double z0 = std::max(asked, 1.0);
  double lo = z0, hi = 64.0 * z0;
  bool found = false;
  double previous = z0;
  for (double f = 2.0; f <= 64.0; f *= 2.0) {
    if (test(make(f * z0), g, guards, stop)) {
      lo = previous;
      hi = f * z0;
      found = true;
      break;
    }
    previous = f * z0;
  }
  // Nothing up to 64x passed, so the cap is returned as it is, and fit_and_report later reports
  // the frames as not inside.
  if (!found) return 64.0 * z0;
  // Here hi always stays on the passing side, so the value returned is a zoom that passed.
  for (int k = 0; k < 30; ++k) {
    const double mid = (lo + hi) / 2.0;
    if (test(make(mid), g, guards, stop)) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

// Only stops whose depth_ratio is 1, within 1e-9, have their pan scaled. With x = 0 those pans
// vanish and with x = 1 the copy is unchanged. Every matching stop shares the same factor.
Shot with_stop_pans(const Shot& shot, double x) {
  Shot c = shot;
  for (ShotStop& s : c.stops) {
    if (std::abs(s.depth_ratio - 1.0) <= 1e-9) s.pan *= x;
  }
  return c;
}

// Tour-wide zoom of a candidate: kept when it passes, else searched.
double tour_zoom(const Shot& candidate, const Geometry& g, const std::vector<Guard>& guards,
                 StopCheck& stop) {
  // Only the shot-wide zoom changes here; each stop keeps its own zoom.
  if (test(candidate, g, guards, stop)) return candidate.zoom;
  return search_zoom(
      [&](double z) {
        Shot c = candidate;
        c.zoom = z;
        return c;
      },
      candidate.zoom, g, guards, stop);
}

}  // namespace

bool StopCheck::stop() {
  // An empty check never stops, which is how the tests pass nullptr. A yes is latched, so the
  // caller is asked at most once after that.
  if (!stopped_ && check_ && check_()) stopped_ = true;
  return stopped_;
}

std::vector<Guard> guarded_depths(const scene::Scene& scene) {
  std::vector<Guard> out;
  for (double d : {scene.far_depth, scene.star_depth, scene.far_star_depth}) {
    out.push_back({d, true, true, true, true, false});
  }
  // The image size is needed to tell whether a plane's box reaches the right or bottom edge.
  const std::uint64_t w = scene.width(), h = scene.height();
  // For each plane, the mean of r+g+b is taken over the mask pixels of at least 0.5. The
  // brightness threshold v is 5 % of that mean. Example: a mean of 2.673 gives v of about 0.134,
  // so a pixel summing to 0.2 counts as bright.
  for (const scene::Plane& p : scene.plane_list()) {
    const LightImage& light = p.light.levels.at(0);
    const scene::PlaneMask& m = p.mask;
    double sum = 0.0;
    std::uint64_t count = 0;
    for (std::uint64_t r = 0; r < m.height; ++r) {
      for (std::uint64_t c = 0; c < m.width; ++c) {
        if (!(m.values[r * m.width + c] >= 0.5F)) continue;
        ++count;
        const std::uint64_t ix = m.left + c, iy = m.top + r;
        // These checks run before the unsigned subtraction, so lx and ly cannot wrap around.
        if (ix < p.box_x || iy < p.box_y) continue;
        const std::uint64_t lx = ix - p.box_x, ly = iy - p.box_y;
        if (lx >= light.width || ly >= light.height) continue;
        const Rgb& px = light.pixels[ly * light.width + lx];
        sum += static_cast<double>(px[0] + px[1] + px[2]);
      }
    }
    // The count is clamped to 1, so an empty mask gives v = 0 instead of a division by zero.
    const float v =
        static_cast<float>(sum / static_cast<double>(std::max<std::uint64_t>(count, 1))) * 0.05F;
    const auto bright = [&](std::uint64_t lx, std::uint64_t ly) {
      const Rgb& px = light.pixels[ly * light.width + lx];
      return px[0] + px[1] + px[2] > v;
    };
    const auto column = [&](std::uint64_t lx) {
      for (std::uint64_t y = 0; y < light.height; ++y) {
        if (bright(lx, y)) return true;
      }
      return false;
    };
    const auto row = [&](std::uint64_t ly) {
      for (std::uint64_t x = 0; x < light.width; ++x) {
        if (bright(x, ly)) return true;
      }
      return false;
    };
    Guard gd{p.depth, false, false, false, false, true};
    // An edge is guarded only when the box touches it and some pixel in the touching column or row
    // is bright. For the right edge, box_x + width >= w keeps column w-1-box_x inside the light
    // image, and box_x <= w-1 keeps it from wrapping.
    if (light.width > 0 && light.height > 0) {
      gd.left = p.box_x == 0 && column(0);
      gd.top = p.box_y == 0 && row(0);
      gd.right = p.box_x + light.width >= w && p.box_x <= w - 1 && column(w - 1 - p.box_x);
      gd.bottom = p.box_y + light.height >= h && p.box_y <= h - 1 && row(h - 1 - p.box_y);
    }
    // A plane whose light reaches no edge adds no guard.
    if (gd.left || gd.top || gd.right || gd.bottom) out.push_back(gd);
  }
  return out;
}

bool inside(const Shot& shot, const Geometry& g, const View& view,
            const std::vector<Guard>& guards) {
  // Valid image coordinates run from 0 to size-1, with 1e-6 px of tolerance on each side.
  const double lim_x = g.width - 1.0 + 1e-6;
  const double lim_y = g.height - 1.0 + 1e-6;
  const double fw = static_cast<double>(shot.width) - 1.0;
  const double fh = static_cast<double>(shot.height) - 1.0;
  const Vec2 corners[4] = {{0.0, 0.0}, {fw, 0.0}, {0.0, fh}, {fw, fh}};
  for (const Guard& guard : guards) {
    const double e = guard.depth - view.camera_depth;
    if (guard.fades) {
      // A plane at or behind the camera, within 0.1 % of its depth, is skipped. Past fade_from it
      // is skipped once ratio reaches twice fade_from. Example: with fade_from 1.5, that happens
      // once the camera is within a third of the plane's depth.
      if (e <= 0.001 * guard.depth) continue;
      const double ratio = guard.depth / e;
      if (ratio > shot.fade_from && 2.0 - ratio / shot.fade_from <= 0.0) continue;
    }
    for (const Vec2& c : corners) {
      // Each frame corner is projected to the guard's depth, and only the edges the guard marks
      // are compared.
      const Vec2 p = view.to_image(c, guard.depth);
      if ((guard.left && p.x < -1e-6) || (guard.top && p.y < -1e-6) ||
          (guard.right && p.x > lim_x) || (guard.bottom && p.y > lim_y)) {
        return false;
      }
      // A corner that does not map to a number is outside as well.
      if ((guard.left || guard.right) && std::isnan(p.x)) return false;
      if ((guard.top || guard.bottom) && std::isnan(p.y)) return false;
    }
  }
  return true;
}

bool inside_throughout(const Shot& shot, const Geometry& g, const std::vector<Guard>& guards) {
  if (guards.empty()) return true;
  std::atomic<bool> failed{false};
  // Each chunk rechecks the shared flag before every frame, so workers stop soon after any
  // failure. A relaxed order is enough for a single yes/no result that is read after the loop
  // joins.
  quorb_base::pool::parallel_for(0, shot.frames, kFrameGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (failed.load(std::memory_order_relaxed)) return;
      if (!inside(shot, g, shot.view(g, i), guards)) {
        failed.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  return !failed.load();
}

std::optional<Shot> zoom_stops(Shot shot, const Geometry& g, const std::vector<Guard>& guards,
                               StopCheck& stop) {
  std::vector<double> asked;
  for (const ShotStop& s : shot.stops) asked.push_back(s.zoom);
  const auto times = tour_times(shot.stops);
  // This needs at least one stop; only tours reach here.
  const std::size_t last = shot.stops.size() - 1;
  const double t_end = times[last].second;
  for (int round = 0; round < 400; ++round) {
    if (stop.stop()) return std::nullopt;
    // A vector of char rather than bool lets workers write neighbouring frames without sharing
    // bits.
    std::vector<char> failing(shot.frames, 0);
    quorb_base::pool::parallel_for(
        0, shot.frames, kFrameGrain, [&](std::size_t lo, std::size_t hi) {
          for (std::size_t i = lo; i < hi; ++i) {
            failing[i] = inside(shot, g, shot.view(g, i), guards) ? 0 : 1;
          }
        });
    std::vector<char> marked(shot.stops.size(), 0);
    bool any = false;
    for (std::uint64_t i = 0; i < shot.frames; ++i) {
      if (!failing[i]) continue;
      // Frame time is clamped to 1 and then scaled onto the tour's timeline.
      const double t = std::min(shot.frame_time(i), 1.0) * t_end;
      std::size_t j = 0;
      while (j < last && !(times[j].first >= t)) ++j;
      if (j > 0 && t < times[j].first && times[j].first - t > t - times[j - 1].second) --j;
      marked[j] = 1;
      any = true;
    }
    // In a loop the first and last stops are raised together.
    if (shot.looping && (marked[0] || marked[last])) marked[0] = marked[last] = 1;
    if (!any) return shot;
    for (std::size_t j = 0; j <= last; ++j) {
      if (!marked[j]) continue;
      ShotStop& s = shot.stops[j];
      // Each round raises a marked stop by 2 %, capped at 1.5 times what it asked, which is about
      // 21 raises. A stop that still fails at the cap abandons the whole attempt.
      if (s.zoom >= 1.5 * asked[j]) return std::nullopt;
      s.zoom = std::min(s.zoom * 1.02, 1.5 * asked[j]);
    }
  }
  return std::nullopt;
}

std::pair<Shot, FitRecord> fitted_until(const Shot& shot, const Geometry& g,
                                        const std::vector<Guard>& guards, StopCheck& stop) {
  FitRecord record;
  // A single move fits in a fixed order: zoom with no lead, pan or truck, then lead, then pan,
  // then truck. Each search holds the earlier results and keeps the later ones at zero.
  if (!shot.is_tour()) {
    Shot base = shot;
    base.lead = 0.0;
    base.pan = 0.0;
    base.truck = {0.0, 0.0};
    double zoom = shot.zoom;
    if (!test(base, g, guards, stop)) {
      zoom = search_zoom(
          [&](double z) {
            Shot c = base;
            c.zoom = z;
            return c;
          },
          shot.zoom, g, guards, stop);
    }
    base.zoom = zoom;
    const double lead = search_factor(
        [&](double x) {
          Shot c = base;
          c.lead = x;
          return c;
        },
        g, guards, stop);
    base.lead = lead;
    const double pan_factor = search_factor(
        [&](double x) {
          Shot c = base;
          c.pan = x * shot.pan;
          return c;
        },
        g, guards, stop);
    base.pan = pan_factor * shot.pan;
    const double truck_factor = search_factor(
        [&](double x) {
          Shot c = base;
          c.truck = {x * shot.truck.x, x * shot.truck.y};
          return c;
        },
        g, guards, stop);
    base.truck = {truck_factor * shot.truck.x, truck_factor * shot.truck.y};
    const double truck_amount = shot.truck_amount;
    record.zoom = {shot.zoom, zoom};
    record.pan = {shot.pan, base.pan};
    // The asked lead is recorded as 1, the top of its search range.
    record.lead = {1.0, lead};
    // truck_amount shrinks by the same factor as the truck vector.
    record.truck = {truck_amount, truck_factor * truck_amount};
    return {base, record};
  }

  Shot fitted = shot;
  // The tour first keeps its full stop pans and raises stop zooms. If that fails but zero pan
  // works, the largest pan factor that still works is bisected, with 0 known to pass.
  if (auto z = zoom_stops(with_stop_pans(shot, 1.0), g, guards, stop)) {
    fitted = *z;
  } else if (zoom_stops(with_stop_pans(shot, 0.0), g, guards, stop)) {
    double lo = 0.0, hi = 1.0;
    for (int k = 0; k < 20; ++k) {
      const double mid = (lo + hi) / 2.0;
      if (zoom_stops(with_stop_pans(shot, mid), g, guards, stop)) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    // This rerun rebuilds the shot at lo. It can still fail if the stop check latched, and then
    // the tour-wide zoom takes over.
    if (auto found = zoom_stops(with_stop_pans(shot, lo), g, guards, stop)) {
      fitted = *found;
    } else {
      fitted = with_stop_pans(shot, lo);
      fitted.zoom = tour_zoom(fitted, g, guards, stop);
    }
  } else {
    // Even with zero pan the stop zooms could not fit, so the whole tour zooms in and the pan
    // factor is searched at that fixed zoom.
    fitted = with_stop_pans(shot, 0.0);
    fitted.zoom = tour_zoom(fitted, g, guards, stop);
    const Shot at_zoom = fitted;
    const double x = search_factor(
        [&](double f) {
          Shot c = with_stop_pans(shot, f);
          c.zoom = at_zoom.zoom;
          return c;
        },
        g, guards, stop);
    fitted = with_stop_pans(shot, x);
    fitted.zoom = at_zoom.zoom;
  }
  record.zoom = {shot.zoom, fitted.zoom};
  for (std::size_t j = 0; j < shot.stops.size(); ++j) {
    record.stops.push_back(
        {{shot.stops[j].zoom, fitted.stops[j].zoom}, {shot.stops[j].pan, fitted.stops[j].pan}});
  }
  return {fitted, record};
}

std::pair<Shot, FitRecord> fit_and_report(const Shot& shot, const Geometry& g,
                                          const std::vector<Guard>& guards, StopCheck& stop,
                                          const pipeline::Reporter& reporter) {
  auto [fitted, record] = fitted_until(shot, g, guards, stop);
  // This is recomputed without the stop check, so a stopped fit still reports truthfully whether
  // every frame is inside.
  record.inside = inside_throughout(fitted, g, guards);
  const bool tour = shot.is_tour();
  if (!record.inside) {
    pipeline::warn(reporter,
                   "the camera could not be kept inside the image: some frames show past its "
                   "edge; move the focus or stops in from the edge, or ask for less turn and pan");
  } else if (fitted.zoom > std::max(shot.zoom, 1.0) * 1.001) {
    pipeline::note(reporter, "first frame zoomed in to " + two(fitted.zoom) + " so every " +
                                 (tour ? "view of the tour" : "frame") + " stays inside the image");
  }
  if (tour) {
    std::string entries;
    for (std::size_t j = 0; j < record.stops.size(); ++j) {
      const auto& [asked, got] = record.stops[j].zoom;
      // Stops are numbered from 1 and show the ratio, as in "stop 2 by 1.37".
      if (got > asked * 1.001) {
        if (!entries.empty()) entries += ", ";
        entries += "stop " + std::to_string(j + 1) + " by " + two(got / asked);
      }
    }
    if (record.inside && !entries.empty()) {
      pipeline::note(reporter, "zoomed in so every view stays inside the image: " + entries);
    }
    for (const StopFit& s : record.stops) {
      // One note is enough, because every reduced stop shares the same pan factor.
      if (s.pan.second < s.pan.first) {
        pipeline::note(reporter, "each stop's pan reduced to " + two(s.pan.second / s.pan.first) +
                                     " of what it asked so the far stars stay inside the image");
        break;
      }
    }
  } else {
    // Single-move notes appear only for values the fit actually reduced. The truck note uses four
    // decimals.
    if (record.pan.first > record.pan.second) {
      pipeline::note(reporter, "pan reduced to " + two(record.pan.second) +
                                   " so the far stars stay inside the image");
    }
    if (record.lead.second < 1.0) {
      pipeline::note(reporter, "sideways travel toward the focus point comes later (lead " +
                                   two(record.lead.second) +
                                   ") so the far stars stay inside the image");
    }
    if (record.truck.first > record.truck.second) {
      pipeline::note(reporter, "truck reduced to " +
                                   quorb_base::format_fixed(record.truck.second, 4) +
                                   " of the distance so the far stars stay inside the image");
    }
  }
  return {fitted, record};
}

}  // namespace quorb_parallax::render
