// Overlay planning (fades, priorities, quota, crowding, smoothing, title windows) and drawing.
#include "quorb_parallax/overlay/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "quorb_base/numeric_cast.hpp"
#include "quorb_parallax/overlay/missing.hpp"
#include "quorb_parallax/render/draw.hpp"

namespace quorb_parallax::overlay {

namespace {

using quorb_draw::Colour;
using quorb_draw::Face;
using FrameView = quorb_base::ImageView<std::uint8_t>;
using quorb_draw::Mask;

constexpr Colour kBlack{0, 0, 0};
constexpr Colour kCaptionColour{0xAE, 0xE8, 0xFF};
constexpr Colour kTitleColour{0xEC, 0xF0, 0xF4};
// Alphas below one 8-bit step are treated as invisible and are not drawn.
constexpr float kVisible = 1.0F / 255.0F;

double clamp(double v, double lo, double hi) {
  return std::min(std::max(v, lo), hi);
}

// std::round sends halves away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
double round_away(double v) {
  return std::round(v);
}

// Cubic ease 3t^2 - 2t^3 on t clamped to [0, 1]. It gives 0 for t <= 0, 1 for t >= 1 and 0.5 at t
// = 0.5, with zero slope at both ends.
double smoothstep(double t) {
  t = clamp(t, 0.0, 1.0);
  return 3.0 * t * t - 2.0 * t * t * t;
}

double roll_deg(const render::View& v) {
  return std::atan2(v.sin_roll, v.cos_roll) * 180.0 / std::numbers::pi;
}

// A frame rectangle widened by `pad`, rounded outward and clipped; none when empty.
std::optional<Mask> mask_over(double x0, double y0, double x1, double y1, double pad,
                              std::size_t width, std::size_t height) {
  // Example: x0 = 3.2, x1 = 10.7, pad = 4 gives left = floor(-0.8) = -1, clipped to 0, and right =
  // ceil(14.7) = 15. A rectangle wholly off the frame leaves right <= left and yields none.
  const double left = std::max(std::floor(x0 - pad), 0.0);
  const double top = std::max(std::floor(y0 - pad), 0.0);
  const double right = std::min(std::ceil(x1 + pad), static_cast<double>(width));
  const double bottom = std::min(std::ceil(y1 + pad), static_cast<double>(height));
  if (!(right > left && bottom > top)) return std::nullopt;
  const auto l = quorb_base::saturating_cast<std::int64_t>(left);
  const auto t = quorb_base::saturating_cast<std::int64_t>(top);
  return Mask::zeros(l, t, quorb_base::saturating_cast<std::size_t>(right - left),
                     quorb_base::saturating_cast<std::size_t>(bottom - top));
}

// The top of the line whose baseline is at `baseline`.
double line_top(double baseline, double size) {
  return baseline - 1984.0 * static_cast<double>(quorb_draw::font_scale(size));
}

struct EllipseShape {
  double rx, ry, angle_deg, cx, cy;
};
using Polyline = std::vector<std::array<double, 2>>;

void stroke_ellipse(Mask& mask, const EllipseShape& e, double width) {
  // One segment is used per two pixels of x radius, clamped to 48..720. k runs to n inclusive, so
  // the last point lands back on the first and closes the ring.
  const auto n = static_cast<std::uint64_t>(clamp(std::floor(e.rx / 2.0), 48.0, 720.0));
  const double a = e.angle_deg * std::numbers::pi / 180.0;
  const double ca = std::cos(a), sa = std::sin(a);
  double px = 0.0, py = 0.0;
  for (std::uint64_t k = 0; k <= n; ++k) {
    const double t = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    // The parametric ellipse point is rotated by the shape's angle and then moved to its centre.
    const double x = e.rx * std::cos(t) * ca - e.ry * std::sin(t) * sa + e.cx;
    const double y = e.rx * std::cos(t) * sa + e.ry * std::sin(t) * ca + e.cy;
    if (k > 0) mask.stroke(px, py, x, y, width);
    px = x;
    py = y;
  }
}

// A line with fewer than two points draws nothing, for example an outline whose points were all
// dropped in projection.
void stroke_polyline(Mask& mask, const Polyline& line, double width) {
  for (std::size_t k = 1; k < line.size(); ++k) {
    mask.stroke(line[k - 1][0], line[k - 1][1], line[k][0], line[k][1], width);
  }
}

}  // namespace

// e is the distance in front of the camera. A point closer than 0.1% of its own depth, at or
// behind the camera, is rejected; the negated comparison also rejects NaN. Scale grows as the
// camera approaches, since depth/e rises. The shift term is divided by e, so nearer points move
// more than far ones, which gives the parallax. The pan offset is subtracted after that.
std::optional<Projected> project(const render::View& v, double x, double y, double depth) noexcept {
  const double e = depth - v.camera_depth;
  if (!(e > 0.001 * depth)) return std::nullopt;
  const double s = v.scale * depth / (v.focal * e);
  const double u = (x - v.image_centre.x) * s - v.shift.x * v.scale / e - v.pan_offset.x;
  const double w = (y - v.image_centre.y) * s - v.shift.y * v.scale / e - v.pan_offset.y;
  // The offset (u, w) is rotated by the view's roll and then added to the frame centre.
  return Projected{v.frame_centre.x + u * v.cos_roll + w * v.sin_roll,
                   v.frame_centre.y + w * v.cos_roll - u * v.sin_roll, s, e};
}

std::pair<double, double> place_label(const Mark& mark, const Projected& p,
                                      const render::View& view, double m, double text_width,
                                      double width, double height) noexcept {
  double top = p.y;
  double offset = -0.5 * m;
  const double s = p.scale;
  if (const auto* e = std::get_if<EllipseMarker>(&mark.marker)) {
    // phi is the ellipse's on-screen angle, its angle minus the roll. The height above the anchor
    // mixes the two scaled semi-axes, each at least m, by sin and cos of phi. With no angle, phi
    // is 0 and the b axis alone sets it.
    const double phi = e->angle_deg ? *e->angle_deg * std::numbers::pi / 180.0 -
                                          std::atan2(view.sin_roll, view.cos_roll)
                                    : 0.0;
    top = p.y - std::hypot(std::max(mark.a * s, m) * std::sin(phi),
                           std::max(mark.b * s, m) * std::cos(phi));
  } else if (std::holds_alternative<OutlineMarker>(mark.marker)) {
    top = p.y - std::max(mark.b * s, m);
  } else if (std::holds_alternative<PlainMarker>(mark.marker)) {
    top = p.y - m;
  } else if (const auto* c = std::get_if<CircleMarker>(&mark.marker)) {
    if (c->radius > 0.0) {
      top = p.y - c->radius * s;
    } else {
      // A circle with no radius has nothing above the anchor, so the text goes below it, with its
      // baseline 0.35m under the point.
      offset = 0.35 * m;
    }
  }
  // The baseline is kept at least 1.1m from the top and 0.35m from the bottom. A frame too short
  // for that range centres it. With m = 14 and height 20, 20 - 4.9 = 15.1 <= 15.4, so the baseline
  // sits at 10.
  const double y =
      height - 0.35 * m <= 1.1 * m ? height / 2.0 : clamp(top + offset, 1.1 * m, height - 0.35 * m);
  const double half = text_width / 2.0;
  // The text centre keeps half the text width plus 0.25m from each side. Text too wide for that is
  // centred horizontally.
  const double x = 0.25 * m + half >= width / 2.0
                       ? width / 2.0
                       : clamp(p.x, 0.25 * m + half, width - half - 0.25 * m);
  return {x, y};
}

std::vector<std::vector<float>> smoothed(const std::vector<std::vector<float>>& in,
                                         std::uint64_t r) {
  // Each output is the mean over frames f-r..f+r, with out-of-range frames replaced by the first
  // or last frame, always divided by 2r + 1. For r = 1 and frames [0, 1, 1], frame 0 averages 0, 0
  // and 1 to get 1/3. Empty input gives empty output.
  if (in.empty()) return {};
  const std::size_t n = in.front().size();
  const auto frames = static_cast<std::int64_t>(in.size());
  // The explicit window is capped at frames + 1 per side. Every term beyond that is an end frame,
  // so the remaining r - ri terms per side are added once, multiplied by extra. A huge r therefore
  // costs no more than the frame count.
  const auto ri = static_cast<std::int64_t>(std::min<std::uint64_t>(r, in.size() + 1));
  const double count = 2.0 * static_cast<double>(r) + 1.0;
  std::vector<std::vector<float>> out(in.size(), std::vector<float>(n, 0.0F));
  for (std::int64_t f = 0; f < frames; ++f) {
    for (std::size_t j = 0; j < n; ++j) {
      double sum = 0.0;
      // Beyond min(r, frames + 1) every further term repeats an end frame.
      for (std::int64_t t = f - ri; t <= f + ri; ++t) {
        const auto& row = in[static_cast<std::size_t>(std::clamp<std::int64_t>(t, 0, frames - 1))];
        // The mark count comes from the first row. Rows shorter than that contribute zero for the
        // marks they lack.
        sum += j < row.size() ? static_cast<double>(row[j]) : 0.0;
      }
      const auto extra = static_cast<double>(r - static_cast<std::uint64_t>(ri));
      if (extra > 0.0) {
        const auto& first = in.front();
        const auto& last = in.back();
        sum += extra * ((j < first.size() ? static_cast<double>(first[j]) : 0.0) +
                        (j < last.size() ? static_cast<double>(last[j]) : 0.0));
      }
      out[static_cast<std::size_t>(f)][j] = static_cast<float>(sum / count);
    }
  }
  return out;
}

std::pair<std::vector<float>, std::vector<float>> Overlay::wanted(const render::Shot& shot,
                                                                  const render::View& view) const {
  const auto w = static_cast<double>(shot.width);
  const auto h = static_cast<double>(shot.height);
  const double diag = std::hypot(w, h);
  const double m = label_size;
  const std::size_t count = marks.size();
  std::vector<float> label(count, 0.0F);
  std::vector<float> inside(count, 0.0F);
  std::vector<double> priority(count, std::numeric_limits<double>::infinity());
  std::vector<std::optional<Projected>> seen(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Mark& mk = marks[i];
    seen[i] = project(view, mk.x, mk.y, mk.depth);
    if (!seen[i]) continue;
    const Projected& p = *seen[i];
    double fade = 1.0;
    if (mk.star) {
      // For stars, q is depth over distance from the camera and grows as the camera approaches.
      // Past shot.fade_from the fade falls linearly, reaching 0 at twice fade_from. With fade_from
      // 2 and q 3, the fade is 2 - 1.5 = 0.5.
      const double q = mk.depth / p.e;
      if (q > shot.fade_from) fade = std::max(2.0 - q / shot.fade_from, 0.0);
    }
    // A label fades over the last 5% of the frame's shorter side before any edge. Anchors outside
    // the frame have a negative edge distance and get zero.
    const double edge = std::min({p.x, (w - 1.0) - p.x, p.y, (h - 1.0) - p.y});
    const double e_fade = clamp(edge / (0.05 * std::min(w, h)), 0.0, 1.0);
    // z measures how much of the half-diagonal the object's scaled b axis fills. It is 0 below 0.7
    // and 1 above 1.0, eased by the cubic. The label fades out as the inside caption fades in, so
    // an object that fills the view is named by a caption instead.
    const double z = clamp((mk.b * p.scale / (diag / 2.0) - 0.7) / 0.3, 0.0, 1.0);
    const double zs = z * z * (3.0 - 2.0 * z);
    label[i] = static_cast<float>((1.0 - zs) * e_fade * fade);
    inside[i] = static_cast<float>(zs * fade);
    if (mk.object) {
      double q = 0.0;
      if (mk.object->major_axis_arcmin) {
        // Catalogued priority gives up to 0.65 for angular size against a scale g derived from the
        // visible half-diagonal and arcsec_per_pixel. It adds up to 0.3 for brightness: magnitude
        // 16 or fainter scores 0, magnitude 0 scores the full 0.3. A common name adds 0.05. Marks
        // without an object keep infinite priority and sort first.
        const double g = std::max((diag / 2.0) / p.scale * arcsec_per_pixel / 3600.0 * 120.0, 1e-9);
        q += 0.65 * (1.0 - std::exp(-2.0 * static_cast<double>(*mk.object->major_axis_arcmin) / g));
      }
      if (mk.object->magnitude) {
        q += 0.3 * clamp((16.0 - static_cast<double>(*mk.object->magnitude)) * 0.0625, 0.0, 1.0);
      }
      if (!mk.object->common_name.empty()) q += 0.05;
      priority[i] = clamp(q, 0.0, 1.0);
    }
  }
  // At most three inside captions, the smallest objects first.
  std::vector<std::size_t> in_list;
  for (std::size_t i = 0; i < count; ++i) {
    if (inside[i] > 0.0F) in_list.push_back(i);
  }
  // Beyond three inside captions, only the three smallest by b are kept. The stable sort keeps
  // mark order among ties.
  if (in_list.size() > 3) {
    std::stable_sort(in_list.begin(), in_list.end(),
                     [&](std::size_t a, std::size_t b) { return marks[a].b < marks[b].b; });
    for (std::size_t k = 3; k < in_list.size(); ++k) inside[in_list[k]] = 0.0F;
  }
  // Labels by priority, within the quota and without collisions.
  std::vector<std::size_t> order;
  std::size_t catalogued = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (label[i] > 0.0F) {
      order.push_back(i);
      if (marks[i].object) ++catalogued;
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return priority[a] > priority[b]; });
  // The quota always allows up to four catalogued labels, and density scales the rest. With 10
  // catalogued and density 0.5, m0 = 4 and the quota is round(6 × 0.5 + 4) = 7. Caller marks never
  // count against it.
  const auto k = static_cast<double>(catalogued);
  const double m0 = std::min(k, 4.0);
  const double quota = std::max(m0, round_away((k - m0) * density + m0));
  double taken = 0.0;
  struct Box {
    double x, y, half;
  };
  std::vector<Box> placed;
  for (const std::size_t i : order) {
    if (marks[i].object) {
      // The quota is spent before the collision test, so a catalogued label dropped for colliding
      // still uses a place in it.
      if (taken >= quota) {
        label[i] = 0.0F;
        continue;
      }
      taken += 1.0;
    }
    const double half = widths[i] / 2.0;
    const auto [x, y] = place_label(marks[i], *seen[i], view, m, widths[i], w, h);
    // Labels collide when their baselines are within 1.3m and their horizontal extents overlap.
    // Labels are tried in priority order, so the earlier one keeps its place.
    const bool collides = std::any_of(placed.begin(), placed.end(), [&](const Box& b) {
      return std::abs(b.y - y) < 1.3 * m && std::abs(b.x - x) < b.half + half;
    });
    if (collides) {
      label[i] = 0.0F;
    } else {
      placed.push_back({x, y, half});
    }
  }
  return {std::move(label), std::move(inside)};
}

bool Overlay::plan(const render::Shot& shot, const scene::Scene& scene,
                   const std::function<bool()>& stop, double fps) {
  const render::Geometry geometry = render::geometry_of(scene);
  std::vector<std::vector<float>> labels;
  std::vector<std::vector<float>> insides;
  for (std::uint64_t i = 0; i < shot.frames; ++i) {
    // The stop callback is polled every 64 frames, starting at frame 0. Returning here leaves the
    // stored alpha lists untouched.
    if (i % 64 == 0 && stop && stop()) return false;
    auto [l, n] = wanted(shot, shot.view(geometry, i));
    labels.push_back(std::move(l));
    insides.push_back(std::move(n));
  }
  // The smoothing radius is a quarter of fps in frames. At 30 fps, round(7.5) = 8, which gives a
  // 17-frame window.
  const auto r = quorb_base::saturating_cast<std::uint64_t>(round_away(fps / 4.0));
  label_alpha = smoothed(labels, r);
  inside_alpha = smoothed(insides, r);
  title_alpha.clear();
  const std::size_t stops = shot.stops.size();
  const bool any_title =
      std::any_of(titles.begin(), titles.end(), [](const auto& t) { return t.has_value(); });
  // Titles are planned only with exactly one entry per stop and at least one title set. Otherwise
  // title_alpha stays empty.
  if (stops == 0 || titles.size() != stops || !any_title) return true;
  const auto times = render::tour_times(shot.stops);
  const double t_end = times.back().second;
  const std::size_t last = stops - 1;
  const bool looping = shot.looping && stops >= 2;
  // pre and post widen a stop's title window into the gap before and after it by a third of that
  // gap, at most 0.5. The first stop gets no pre and the last no post.
  const auto pre = [&](std::size_t j) {
    return j == 0 ? 0.0 : std::min((times[j].first - times[j - 1].second) / 3.0, 0.5);
  };
  const auto post = [&](std::size_t j) {
    return j == last ? 0.0 : std::min((times[j + 1].first - times[j].second) / 3.0, 0.5);
  };
  const auto alpha = [](double start, double end, double t) {
    // Alpha ramps up over rho after start and down over rho before end. rho is a third of the
    // window, capped at 0.8 and kept above zero so the division never fails.
    const double rho = clamp((end - start) / 3.0, 1e-9, 0.8);
    return std::min(smoothstep((end - t) / rho), smoothstep((t - start) / rho));
  };
  // In a looping tour a single title spans the wrap from the last stop into the first. The first
  // stop's title is used, else the last's.
  std::optional<std::size_t> shared;
  if (looping) {
    if (titles[0]) {
      shared = 0;
    } else if (titles[last]) {
      shared = last;
    }
  }
  for (std::uint64_t i = 0; i < shot.frames; ++i) {
    // Frame time is clamped to 1 and scaled to tour time.
    const double t = std::min(shot.frame_time(i), 1.0) * t_end;
    std::vector<std::pair<std::size_t, float>> shown;
    const auto add = [&](std::size_t j, double a) {
      if (a >= 1.0 / 255.0) shown.emplace_back(j, static_cast<float>(a));
    };
    if (shared && *shared == 0) {
      // The shared window starts the tour length before the last stop's start, so it runs across
      // time 0. Evaluating it at t and at t minus the tour length shows it both at the beginning
      // and from the last stop on.
      const double start = times[last].first - pre(last) - times[last].second;
      const double end = times[0].second + post(0);
      add(0, std::max(alpha(start, end, t), alpha(start, end, t - times[last].second)));
    }
    // When looping, the first and last stops belong to the shared window, so only the stops
    // between them are walked here.
    for (std::size_t j = looping ? 1 : 0; j < (looping ? last : stops); ++j) {
      if (!titles[j]) continue;
      add(j, alpha(times[j].first - pre(j), times[j].second + post(j), t));
    }
    if (shared && *shared == last) {
      const double start = times[last].first - pre(last) - times[last].second;
      const double end = times[0].second + post(0);
      add(last, std::max(alpha(start, end, t), alpha(start, end, t - times[last].second)));
    }
    title_alpha.push_back(std::move(shown));
  }
  return true;
}

void Overlay::caption(FrameView frame, std::string_view text, Colour colour, double x, double y,
                      double size, float opacity) const {
  const double w = fonts.measure(Face::kRegular, text, size, 0.0);
  const double halo = std::max(0.09 * label_size, 1.5);
  // The mask spans from one size above the baseline to 0.3 size below it. It is padded by line
  // width, halo and 2 px so the dilated halo fits inside.
  auto mask = mask_over(x, y - size, x + w, y + 0.3 * size, line_width + halo + 2.0, frame.width(),
                        frame.height());
  if (!mask) return;
  fonts.draw_text(*mask, Face::kRegular, text, size, 0.0, x, line_top(y, size));
  // The black halo is composited first at 75% of the opacity, then the text in colour on top.
  mask->dilated(halo).composite(frame, kBlack, 0.75F * opacity);
  mask->composite(frame, colour, opacity);
}

void Overlay::draw(std::uint64_t index, const render::View& view, FrameView frame) const {
  const auto w = static_cast<double>(frame.width());
  const auto h = static_cast<double>(frame.height());
  const double m = label_size;
  const double halo = std::max(0.09 * m, 1.5);
  const double pad = line_width + halo + 2.0;
  if (index < label_alpha.size()) {
    const auto& alphas = label_alpha[index];
    const double rho = roll_deg(view);
    for (std::size_t i = 0; i < marks.size() && i < alphas.size(); ++i) {
      const float a = alphas[i];
      if (!(a >= kVisible)) continue;
      const Mark& mk = marks[i];
      const auto p = project(view, mk.x, mk.y, mk.depth);
      if (!p) continue;
      const double s = p->scale;
      const double cx = p->x + 0.5, cy = p->y + 0.5;
      std::vector<EllipseShape> ellipses;
      std::vector<Polyline> lines;
      if (const auto* e = std::get_if<EllipseMarker>(&mk.marker)) {
        const double rx = std::max(e->a * s, m);
        // With no angle the ellipse is drawn as a circle of the a radius. Both radii are at least
        // m, so small objects still get a visible ring.
        const double ry = e->angle_deg ? std::max(e->b * s, m) : rx;
        // Subtracting the roll turns the image-space angle into the on-screen angle.
        ellipses.push_back({rx, ry, e->angle_deg.value_or(0.0) - rho, cx, cy});
      } else if (const auto* o = std::get_if<OutlineMarker>(&mk.marker)) {
        for (const auto& line : o->polylines) {
          Polyline out;
          for (const auto& [x, y] : line) {
            // Outline points behind the camera are dropped from their polyline.
            if (auto q = project(view, x, y, mk.depth)) out.push_back({q->x + 0.5, q->y + 0.5});
          }
          lines.push_back(std::move(out));
        }
      } else if (std::holds_alternative<PlainMarker>(mk.marker)) {
        // A plain marker is two horizontal ticks, from m to m/3 either side of the anchor, leaving
        // a gap at the point itself.
        lines.push_back({{cx - m, cy}, {cx - m / 3.0, cy}});
        lines.push_back({{cx + m / 3.0, cy}, {cx + m, cy}});
      } else if (const auto* c = std::get_if<CircleMarker>(&mk.marker); c && c->radius > 0.0) {
        ellipses.push_back({c->radius * s, c->radius * s, 0.0, cx, cy});
      }
      const double tw = i < widths.size() ? widths[i] : 0.0;
      const auto [lx, ly] = place_label(mk, *p, view, m, tw, w, h);
      // The mask bounds the label text and every marker shape, so both share one mask and one
      // halo.
      double x0 = lx - tw / 2.0, x1 = lx + tw / 2.0, y0 = ly - m, y1 = ly + 0.3 * m;
      for (const auto& e : ellipses) {
        const double r = std::max(e.rx, e.ry);
        x0 = std::min(x0, e.cx - r);
        x1 = std::max(x1, e.cx + r);
        y0 = std::min(y0, e.cy - r);
        y1 = std::max(y1, e.cy + r);
      }
      for (const auto& line : lines) {
        for (const auto& [x, y] : line) {
          x0 = std::min(x0, x);
          x1 = std::max(x1, x);
          y0 = std::min(y0, y);
          y1 = std::max(y1, y);
        }
      }
      // Marks whose whole area falls off the frame are skipped.
      auto mask = mask_over(x0, y0, x1, y1, pad, frame.width(), frame.height());
      if (!mask) continue;
      for (const auto& e : ellipses) stroke_ellipse(*mask, e, line_width);
      for (const auto& line : lines) stroke_polyline(*mask, line, line_width);
      fonts.draw_text(*mask, Face::kRegular, mk.text, m, 0.0, lx - tw / 2.0, line_top(ly, m));
      mask->dilated(halo).composite(frame, kBlack, 0.75F * a);
      mask->composite(frame, mk.colour, a);
    }
  }
  if (index < inside_alpha.size()) {
    const auto& alphas = inside_alpha[index];
    std::vector<std::size_t> shown;
    for (std::size_t i = 0; i < marks.size() && i < alphas.size(); ++i) {
      if (alphas[i] >= kVisible) shown.push_back(i);
    }
    std::stable_sort(shown.begin(), shown.end(),
                     [&](std::size_t a, std::size_t b) { return marks[a].b < marks[b].b; });
    for (std::size_t t = 0; t < shown.size(); ++t) {
      const std::size_t i = shown[t];
      // Inside captions stack upward from the bottom left, the smallest object lowest, one line
      // every 1.4m.
      caption(frame, "Field within: " + marks[i].text, kCaptionColour, m,
              h - m - 1.4 * m * static_cast<double>(t), m, alphas[i]);
    }
  }
  if (index < title_alpha.size()) {
    const double side = std::min(w, h);
    // The title size is a twentieth of the shorter side, at least 20 px. The left margin is 7% of
    // that side.
    const double big = std::max(side / 20.0, 20.0);
    const double margin = std::round(0.07 * side);
    const double lw = std::max(0.06 * big, 1.5);
    for (const auto& [stop, a] : title_alpha[index]) {
      if (stop >= titles.size() || !titles[stop]) continue;
      const std::string& title = *titles[stop];
      // As a title fades in, its baseline rises by up to a quarter of its size to rest at 86% of
      // the height.
      const double base = 0.86 * h + (1.0 - static_cast<double>(a)) * 0.25 * big;
      const double rule_y = base - 1.2 * big;
      const double tw = fonts.measure(Face::kSemibold, title, big, 0.01 * big);
      const auto rect = [&] {
        return mask_over(margin - 2.0 * lw, base - 1.3 * big - 2.0 * lw,
                         margin + std::max(tw, 1.4 * big) + 2.0 * lw, base + 0.3 * big + 2.0 * lw,
                         pad, frame.width(), frame.height());
      };
      // The rule and the text get separate masks over the same box, so each is haloed and coloured
      // on its own.
      auto rule = rect();
      if (!rule) continue;
      auto text = rect();
      rule->stroke(margin, rule_y, margin + 1.4 * big, rule_y, lw);
      fonts.draw_text(*text, Face::kSemibold, title, big, 0.01 * big, margin, line_top(base, big));
      rule->dilated(lw).composite(frame, kBlack, 0.6F * a);
      rule->composite(frame, kCaptionColour, a);
      text->dilated(lw).composite(frame, kBlack, 0.6F * a);
      text->composite(frame, kTitleColour, a);
    }
  }
  if (watermark) {
    const double tw = fonts.measure(Face::kRegular, *watermark, 0.8 * m, 0.0);
    // The watermark is right-aligned m from the right edge, with its baseline m above the bottom,
    // at 80% size and opacity.
    caption(frame, *watermark, kTitleColour, w - m - tw, h - m, 0.8 * m, 0.8F);
  }
}

// Catalogue marks are left out. Only texts of the caller's marks, the titles and the watermark are
// checked.
std::vector<char32_t> Overlay::missing_glyphs() const {
  std::vector<std::string> texts;
  for (const Mark& mk : marks) {
    if (!mk.object) texts.push_back(mk.text);
  }
  for (const auto& t : titles) {
    if (t) texts.push_back(*t);
  }
  if (watermark) texts.push_back(*watermark);
  return overlay::missing_glyphs(fonts, texts);
}

}  // namespace quorb_parallax::overlay
