// Choosing the catalogued objects of a tour, ordering them and computing each stop.
#include "quorb_parallax/tour/plan.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "quorb/data_paths.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_parallax/objects.hpp"
#include "quorb_parallax/overlay/names.hpp"

namespace quorb_parallax::tour {
namespace {

using overlay::numbered;
using overlay::sharpless;
using overlay::word;

// min, max and clamp that return the other operand when one is NaN.
double mn(double a, double b) {
  return std::fmin(a, b);
}
double mx(double a, double b) {
  return std::fmax(a, b);
}
// The lower bound is applied first, then the upper bound, so when a > b the result is b; a NaN v
// yields a.
double clamp(double v, double a, double b) {
  return mn(mx(v, a), b);
}

// hw and hv are the half-width and half-height of the frame-shaped view that fills the image at
// scale 1; diag is the image diagonal.
struct View {
  double hw, hv, diag;
};

View whole_view(const Sizes& s) {
  // For a 4000 × 3000 image and a 1920 × 1080 frame, c = min(2.083, 2.778) = 2.083, which gives hw
  // = 2000, hv = 1125 and diag = 5000.
  const double c = mn(s.width / s.frame_width, s.height / s.frame_height);
  return {s.frame_width * c / 2.0, s.frame_height * c / 2.0, std::hypot(s.width, s.height)};
}

// Takes the distance to the nearest edge on each axis, using width − 1 as the last column,
// measured in half-views, and keeps the smaller. With the view above, (1000, 1500) gives min(1000
// / 2000, 1499 / 1125) = 0.5.
double room_of(double x, double y, const Sizes& s, const View& v) {
  return mn(mn(x, s.width - 1.0 - x) / v.hw, mn(y, s.height - 1.0 - y) / v.hv);
}

// The first matching name form wins. Names that match none fall back on the kind: 0.3 for kind 7,
// otherwise 0.4.
double base_weight(std::string_view name, std::uint8_t kind) {
  if (numbered(name, "M")) return 1.0;
  if (numbered(name, "NGC")) return 0.8;
  if (numbered(name, "IC") || sharpless(name) || word(name, "vdB") || word(name, "Ced")) {
    return 0.7;
  }
  if (word(name, "UGC") || word(name, "Abell")) return 0.5;
  if (word(name, "LBN")) return 0.4;
  if (word(name, "LDN") || numbered(name, "B")) return 0.3;
  return kind == 7 ? 0.3 : 0.4;
}

// Keeps a view of scale v, with a margin of 1.25, inside the image on each axis; an axis the view
// cannot fit on is centred. With v = 0.5 and hw = 2000, ex = 1250, so on a 4000-pixel width x is
// clamped to [1250, 2749].
std::pair<double, double> fit_focus(double x, double y, double v, const Sizes& s, const View& w) {
  const double ex = 1.25 * v * w.hw;
  const double ey = 1.25 * v * w.hv;
  const double fx =
      2.0 * ex >= s.width - 1.0 ? (s.width - 1.0) / 2.0 : clamp(x, ex, s.width - 1.0 - ex);
  const double fy =
      2.0 * ey >= s.height - 1.0 ? (s.height - 1.0) / 2.0 : clamp(y, ey, s.height - 1.0 - ey);
  return {fx, fy};
}

double distance(std::pair<double, double> a, std::pair<double, double> b) {
  return std::hypot(a.first - b.first, a.second - b.second);
}

// A whole-image stop; only travel and hold are set here. It serves for the opening, the pull-backs
// and the closing.
PlannedStop whole_stop(double travel, double hold) {
  PlannedStop s;
  s.travel = travel;
  s.hold = hold;
  return s;
}

}  // namespace

// The radius has a floor of 1% of the diagonal. l is the fraction of the smaller half-view at
// which the object fills 60% of it. f is clamped to [0.15, 0.7], capped by room / 0.45 and kept at
// least 0.12. For example, r = 300 with the view above gives l = 500 / 1125 ≈ 0.444; with room
// 0.5, f ≈ 0.444.
std::optional<double> view_fraction(double x, double y, double radius, const Sizes& sizes) {
  const View v = whole_view(sizes);
  const double r = mx(radius, 0.01 * v.diag);
  const double l = (r / 0.6) / mn(v.hw, v.hv);
  const double room = room_of(x, y, sizes, v);
  const double f = mx(mn(clamp(l, 0.15, 0.7), room / 0.45), 0.12);
  // An object larger than the view (l > 1) gets no stop when its view fraction would still be at
  // least 0.6.
  if (l > 1.0 && f >= 0.6) return std::nullopt;
  return f;
}

// The base weight is raised by up to 0.25 for brightness (magnitude 16 adds 0, magnitude 8 adds
// 0.125), by 0.2 for a common name, and by up to 0.15 for size (10 arcmin adds 0.075, 100 arcmin
// or more adds 0.15).
double score(const quorb::objects::SkyObject& o) {
  const std::string_view name = overlay::trim_white_space(o.name);
  double total = base_weight(name, o.kind);
  if (o.magnitude) {
    total += clamp((16.0 - static_cast<double>(*o.magnitude)) * 0.0625, 0.0, 1.0) * 0.25;
  }
  if (!o.common_name.empty()) total += 0.2;
  if (o.major_axis_arcmin) {
    total += mn(std::log10(mx(static_cast<double>(*o.major_axis_arcmin), 1.0)) * 0.5, 1.0) * 0.15;
  }
  return total;
}

std::vector<Target> targets(const std::vector<quorb::objects::PlacedObject>& objects,
                            const Sizes& sizes, std::optional<std::uint64_t> count) {
  const double side = mn(sizes.width, sizes.height);
  const double m = 0.03 * side;
  std::vector<Target> found;
  for (const auto& p : objects) {
    const std::uint8_t kind = p.object.kind;
    // These three kinds are never toured.
    if (kind == 9 || kind == 10 || kind == 13) continue;
    // Requires a margin of 3% of the shorter side; the negated test also drops NaN positions.
    if (!(p.x >= m && p.x < sizes.width - m && p.y >= m && p.y < sizes.height - m)) continue;
    if (!(p.semi_major_px <= 0.35 * side)) continue;
    Target t;
    t.label = p.object.common_name.empty() ? p.object.name
                                           : p.object.name + " (" + p.object.common_name + ")";
    t.score = score(p.object);
    // The score floor of 0.5 applies only when no count was asked for.
    if (!count && !(t.score >= 0.5)) continue;
    if (!view_fraction(p.x, p.y, p.semi_major_px, sizes)) continue;
    t.x = p.x;
    t.y = p.y;
    t.radius = p.semi_major_px;
    found.push_back(std::move(t));
  }
  // The sort is descending by score and stable, so equal scores keep catalogue order.
  std::stable_sort(found.begin(), found.end(), [](const Target& a, const Target& b) {
    return quorb_base::total_less(b.score, a.score);
  });
  // The default cap is 12; an explicit count of 0 keeps nothing.
  const std::uint64_t cap = count.value_or(12);
  // The crowding distance is 8% of the diagonal, for example 400 pixels for a 5000-pixel diagonal.
  // Each target is compared only with those already kept, so a skipped target never blocks a later
  // one.
  const double near = 0.08 * whole_view(sizes).diag;
  std::vector<Target> kept;
  for (Target& t : found) {
    if (kept.size() >= cap) break;
    const bool crowded = std::any_of(kept.begin(), kept.end(), [&](const Target& k) {
      return std::hypot(k.x - t.x, k.y - t.y) < near;
    });
    if (!crowded) kept.push_back(std::move(t));
  }
  return kept;
}

// The plan orders targets as a round trip from the image centre, gives the top scorers longer
// holds, and emits an opening whole-image stop, then one or two stops per target, then a closing
// whole-image stop.
std::vector<PlannedStop> plan(double hold, double motion, double depth_span,
                              const std::vector<Target>& all, const Sizes& sizes) {
  const double motion_plus = mx(motion, 0.0);
  // Negative motion counts as 0, and the depth span is at least 1.
  const double span = mx(depth_span, 1.0);
  const View w = whole_view(sizes);
  const std::pair<double, double> centre{(sizes.width - 1.0) / 2.0, (sizes.height - 1.0) / 2.0};
  std::vector<Target> kept;
  for (const Target& t : all) {
    // Only targets that have a view are kept, so the later view_fraction dereference always has a
    // value.
    if (view_fraction(t.x, t.y, t.radius, sizes)) kept.push_back(t);
  }
  // Nearest neighbour from the image centre.
  std::vector<std::size_t> order;
  std::vector<char> used(kept.size(), 0);
  std::pair<double, double> at = centre;
  for (std::size_t n = 0; n < kept.size(); ++n) {
    std::size_t best = kept.size();
    double best_d = 0.0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (used[i]) continue;
      const double d = distance(at, {kept[i].x, kept[i].y});
      // The strict comparison sends ties to the lowest index.
      if (best == kept.size() || d < best_d) {
        best = i;
        best_d = d;
      }
    }
    used[best] = 1;
    order.push_back(best);
    at = {kept[best].x, kept[best].y};
  }
  // Reversals that shorten the round trip from and back to the centre.
  const auto point = [&](std::size_t pos) {
    return std::pair<double, double>{kept[order[pos]].x, kept[order[pos]].y};
  };
  // A 2-opt pass reverses order[i..j] whenever the edges p–b and a–n are shorter than p–a and b–n,
  // with the centre at both ends. The 1e-9 tolerance stops endless swaps between equal lengths.
  // Passes repeat until one makes no change.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < order.size(); ++i) {
      for (std::size_t j = i + 1; j < order.size(); ++j) {
        const auto p = i == 0 ? centre : point(i - 1);
        const auto a = point(i);
        const auto b = point(j);
        const auto n = j + 1 < order.size() ? point(j + 1) : centre;
        if (distance(p, b) + distance(a, n) < distance(p, a) + distance(b, n) - 1e-9) {
          std::reverse(order.begin() + static_cast<std::ptrdiff_t>(i),
                       order.begin() + static_cast<std::ptrdiff_t>(j) + 1);
          changed = true;
        }
      }
    }
  }
  // The three best-scored targets hold longer.
  std::vector<std::size_t> by_score(kept.size());
  std::iota(by_score.begin(), by_score.end(), std::size_t{0});
  std::stable_sort(by_score.begin(), by_score.end(), [&](std::size_t a, std::size_t b) {
    return quorb_base::total_less(kept[b].score, kept[a].score);
  });
  std::vector<double> holds(kept.size(), hold);
  // Ties keep the earlier index. With three or fewer targets, every target gets 1.5 × hold.
  for (std::size_t k = 0; k < by_score.size() && k < 3; ++k) holds[by_score[k]] = 1.5 * hold;

  std::vector<PlannedStop> stops{whole_stop(0.0, hold)};
  std::pair<double, double> previous_focus = centre;
  double previous_dolly = 0.0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Target& t = kept[order[k]];
    const double f = *view_fraction(t.x, t.y, t.radius, sizes);
    const double rho = t.relative_depth;
    double d = 0.0, z = 1.0;
    std::pair<double, double> focus;
    // A target counts as flat when its depth equals the background depth.
    const bool flat = std::abs(rho - 1.0) <= 1e-9;
    if (flat) {
      // For a flat target, zoom stays at 1 and the dolly alone brings the view scale (1 − d) / z
      // down to f.
      d = 1.0 - f;
      focus = fit_focus(t.x, t.y, (1.0 - d) / z, sizes, w);
    } else {
      // For other targets, d is tried from dmax down to 0 in 11 steps. Each zoom sets the target's
      // view to f at its depth, and the first focus lying within 0.4·f half-views of the target is
      // taken; otherwise d = 0 is used. With rho = 2 and f = 0.4, dmax = 0.88 and zi = 1.4; a span
      // of 3 then gives vi ≈ 0.505.
      const double dmax = mn((1.0 - f) * rho, 0.88);
      for (int i = 0; i <= 10; ++i) {
        const double di = dmax * (1.0 - i / 10.0);
        const double zi = mx(1.0, (rho - di) / (rho * f));
        const double vi = (span - di) / (span * zi);
        const auto fi = fit_focus(t.x, t.y, vi, sizes, w);
        d = di;
        z = zi;
        focus = fi;
        if (std::abs(fi.first - t.x) <= 0.4 * f * w.hw &&
            std::abs(fi.second - t.y) <= 0.4 * f * w.hv) {
          break;
        }
      }
    }
    const double v = (1.0 - d) / z;
    // p grows with the room beyond half a margin-scaled view: it is 0 at the edge and reaches 1 at
    // 1.5 × 1.25·v.
    const double p = clamp(room_of(t.x, t.y, sizes, w) / (1.25 * v) - 0.5, 0.0, 1.0);
    // The magnitudes cycle through 12, 6, 10, 14, 8 for k = 0 to 4 and then repeat; odd stops turn
    // the other way.
    double angle = static_cast<double>(((7 * k + 3) % 5) * 2 + 6);
    if (k % 2 == 1) angle = -angle;
    const double rotate = angle * motion_plus * (0.4 + 0.6 * p);
    const double pan = flat ? mn(0.3 * motion_plus * p, 1.0) : 1.0 - d;
    const double dist = distance(previous_focus, focus);
    // The travel is 3.5 plus 3 per view height of focus distance plus 1.5 per unit of dolly
    // change, clamped to [4, 9].
    const double travel =
        clamp(3.5 + 3.0 * dist / (2.0 * w.hv) + 1.5 * std::abs(d - previous_dolly), 4.0, 9.0);
    PlannedStop stop;
    stop.focus = focus;
    stop.depth = t.depth;
    stop.title = t.label;
    stop.name = t.label;
    stop.dolly = d;
    stop.zoom = z;
    stop.rotate_deg = rotate;
    stop.pan = pan;
    stop.travel = travel;
    stop.hold = holds[order[k]];
    // A far jump between two deep dollies gets a pull-back stop at the midpoint, with dolly 0.4 ×
    // the smaller dolly, half the travel and no hold; the target's own travel then becomes half
    // plus 1.
    if (dist <= 0.35 * w.diag || previous_dolly <= 0.5 || d <= 0.5) {
      stops.push_back(stop);
    } else {
      const double q = 0.4 * mn(previous_dolly, d);
      PlannedStop back = whole_stop(travel / 2.0, 0.0);
      back.focus = fit_focus((previous_focus.first + focus.first) / 2.0,
                             (previous_focus.second + focus.second) / 2.0, 1.0 - q, sizes, w);
      back.dolly = q;
      stops.push_back(back);
      stop.travel = travel / 2.0 + 1.0;
      stops.push_back(stop);
    }
    previous_focus = focus;
    previous_dolly = d;
  }
  const double last_dist = order.empty() ? 0.0 : distance(previous_focus, centre);
  // The closing stop's travel is 4 plus the focus distance in half-view heights, clamped to [4,
  // 8]; it holds three times as long.
  stops.push_back(whole_stop(clamp(4.0 + last_dist / w.hv, 4.0, 8.0), 3.0 * hold));
  return stops;
}

// Checks the request and the frame size, resolves and reads the object catalog, places its objects
// in the image, chooses targets, takes their depths from the scene when one is given, and plans
// the stops.
std::expected<PlannedTour, Error> plan_tour_in(
    const quorb::wcs::Wcs& wcs, std::uint32_t width, std::uint32_t height,
    const std::optional<std::filesystem::path>& objects, std::uint64_t frame_width,
    std::uint64_t frame_height, const pipeline::AutoTour& request, const scene::Scene* scene) {
  QUORB_TRY(request.check());
  QUORB_TRY(pipeline::check_frame(frame_width, frame_height));
  const std::string_view names[] = {"objects.bin"};
  QUORB_ASSIGN_OR_RETURN_MAPPED(
      const std::filesystem::path path,
      quorb::data_paths::resolve(objects, "object catalog", std::nullopt, std::nullopt, names,
                                 std::nullopt),
      [](const auto& e) {
        return Error::options(
            "planning a tour needs the object catalog (fetch it with quorb.fetch_catalogs): " +
            e.message());
      });
  std::vector<quorb::objects::PlacedObject> placed;
  {
    // Inside this block, the catalog is released once the placed objects have been read.
    QUORB_ASSIGN_OR_RETURN(const auto catalog, pipeline::open_objects(path));
    QUORB_ASSIGN_OR_RETURN_MAPPED(placed, catalog.objects_in_footprint(wcs, width, height),
                                  options_error);
  }
  const Sizes sizes{static_cast<double>(width), static_cast<double>(height),
                    static_cast<double>(frame_width), static_cast<double>(frame_height)};
  std::vector<Target> chosen = targets(placed, sizes, request.targets);
  double depth_span = 1.0;
  if (scene != nullptr) {
    const double background = scene->far_depth;
    for (Target& t : chosen) {
      const double depth = scene->plane_depth_at(t.x, t.y).value_or(background);
      // The depth is relative to the background: a plane at 200 against a background of 1000 gives
      // 0.2. t.depth is set only when a plane's depth differs from the background.
      t.relative_depth = depth / background;
      if (depth != background) t.depth = depth;
    }
    // Without a scene, depth_span stays 1.
    depth_span = mx(scene->star_depth, scene->far_star_depth) / background;
  }
  if (chosen.empty()) {
    return std::unexpected(
        Error::options("no catalogued objects in the field to tour: none has a view of its own"));
  }
  PlannedTour tour;
  tour.stops = plan(request.hold, request.motion, depth_span, chosen, sizes);
  // The focus name comes from the best-scored target, which is not necessarily the first one
  // visited.
  tour.focus_name = chosen.front().label;
  tour.focus = {chosen.front().x, chosen.front().y};
  return tour;
}

}  // namespace quorb_parallax::tour
