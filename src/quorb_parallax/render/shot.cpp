// The camera pose along a single move or a tour of stops.
#include "quorb_parallax/render/shot.hpp"

#include <algorithm>
#include <cmath>

namespace quorb_parallax::render {
namespace {

using Key = std::array<double, 6>;  // x, y, ln remaining, ln zoom, turn, pan
// Indices into Key, in the order given by the using declaration above.
constexpr int kX = 0, kY = 1, kDolly = 2, kZoom = 3, kTurn = 4, kPan = 5;
// Equals ln(1 - 0.99), so a dolly at the 0.99 cap gives the same key as the log would.
constexpr double kLnHundredth = -4.605170185988091;

// A not-a-number passes through unchanged, because both comparisons fail.
double clamp01(double v) {
  return std::min(std::max(v, 0.0), 1.0);
}
// The dolly is clamped to [0, 0.99] and the result is ln(1 - d): dolly 0.5 gives about -0.693.
// Keys hold this log, so interpolating them changes the remaining distance by a constant factor
// per step.
double ln_remaining(double dolly) {
  const double d = std::min(std::max(dolly, 0.0), 0.99);
  return d >= 0.99 ? kLnHundredth : std::log(1.0 - d);
}

// The centre of a pixel grid: width 4000 gives 1999.5.
Vec2 image_centre(const Geometry& g) {
  return {(g.width - 1.0) / 2.0, (g.height - 1.0) / 2.0};
}

// A stop's place as the camera aims at it: nearer or farther places are moved so they are
// centred once the camera has moved in.
Vec2 aimed_place(const Geometry& g, const ShotStop& s, Vec2 f0) {
  const double rho = s.depth_ratio;
  // A ratio within 1e-9 of 1, or a not-a-number, keeps the place as given.
  if (!(std::abs(rho - 1.0) >= 1e-9)) return {s.x, s.y};
  // m is the remaining fraction and e is how far short of the place the camera ends, as a share of
  // D. With rho 0.5 and dolly 0.49: m = 0.51, e = 0.01, which is below 0.025, so the place is kept
  // as given.
  const double m = 1.0 - std::min(std::max(s.dolly, 0.0), 0.99);
  const double e = rho - (1.0 - m);
  if (!(e > 0.05 * rho)) return {s.x, s.y};
  const double p = clamp01(s.pan);
  // n is 1 at pan 0 and e / m at pan 1.
  const double n = p * e / m + (1.0 - p);
  const Vec2 o = image_centre(g);
  // With rho 0.5, dolly 0.3 and pan 0: n = 1 and x' = 0.5 * 1000.5 - 0.2 * (-999.5) + 0.7 *
  // (-999.5) + 1999.5 = 2000.
  return {(rho * (s.x - o.x) - e * (f0.x - o.x)) / n + m * (f0.x - o.x) + o.x,
          (rho * (s.y - o.y) - e * (f0.y - o.y)) / n + m * (f0.y - o.y) + o.y};
}

// Needs at least one stop, since front() is read. Zoom is floored at 1e-6 before its log, and
// every place is aimed relative to the first stop.
std::vector<Key> tour_keys(const Geometry& g, const std::vector<ShotStop>& stops) {
  std::vector<Key> keys;
  keys.reserve(stops.size());
  const Vec2 f0{stops.front().x, stops.front().y};
  for (const ShotStop& s : stops) {
    const Vec2 p = aimed_place(g, s, f0);
    keys.push_back({p.x, p.y, ln_remaining(s.dolly), std::log(std::max(s.zoom, 1e-6)), s.turn,
                    clamp01(s.pan)});
  }
  return keys;
}

// Each channel's rate is a difference quotient, from the previous stop's leave time to the next
// stop's arrival. At non-looping ends prev or next is the stop itself, so the quotient is
// one-sided. For x = 1000, 3000, 2000 with times (0,2), (6,8), (11,12), stop 1 gets (2000 - 1000)
// / (11 - 2).
Key rate_at(const std::vector<Key>& keys, const std::vector<std::pair<double, double>>& times,
            bool looping, std::size_t i) {
  const std::size_t last = keys.size() - 1;
  Key out{};
  // Looping ends treat the last and first stops as one place across the seam. The quotient sums
  // both legs next to the seam over their combined times. A span under 1e-6 yields a zero rate.
  if (looping && (i == 0 || i == last)) {
    const double delta = times[last].second - times[last - 1].second + times[1].first;
    if (delta < 1e-6) return out;
    for (int c = 0; c < 6; ++c) {
      out[c] = (keys[1][c] - keys[last - 1][c] + keys[last][c] - keys[0][c]) / delta;
    }
    return out;
  }
  const std::size_t prev = i == 0 ? 0 : i - 1;
  const std::size_t next = std::min(i + 1, last);
  const double delta = times[next].first - times[prev].second;
  if (delta < 1e-6) return out;
  for (int c = 0; c < 6; ++c) out[c] = (keys[next][c] - keys[prev][c]) / delta;
  return out;
}

// What the camera does around one stop: its keys on arriving and departing, its drift rate
// (also its travel tangent) and the push term of its hold.
struct StopMotion {
  Key arrive{}, depart{}, rate{};
  double push = 0.0;
};

std::vector<StopMotion> stop_motions(const Shot& shot, const std::vector<Key>& keys,
                                     const std::vector<std::pair<double, double>>& times) {
  const std::size_t n = keys.size();
  const std::size_t last = n - 1;
  const bool looping = shot.looping;
  const double glide = std::max(shot.glide, 0.0);
  std::vector<StopMotion> out(n);
  for (std::size_t j = 0; j < n; ++j) {
    const ShotStop& s = shot.stops[j];
    StopMotion& m = out[j];
    double h = std::max(s.hold, 0.0);
    const Key rate = rate_at(keys, times, looping, j);
    const bool end = j == 0 || j == last;
    // A stop without a hold is a single key. At non-looping ends its rate stays zero, so the tour
    // starts and ends at rest.
    if (h <= 0.0) {
      m.arrive = m.depart = keys[j];
      if (looping || !end) m.rate = rate;
      continue;
    }
    const double r = std::exp(keys[j][kDolly]);
    // r = 1 (no dolly) gives share 0, and r ≤ 0.5 gives full share. Turn and pan drift only once
    // the camera has moved in.
    const double turn_share = std::min(std::max(2.0 * (1.0 - r), 0.0), 1.0);
    // Both loop ends use the seam rate at half glide, so the drift matches across the seam. The
    // dolly drift is capped at -ln(r0) per the longer end hold, and zoom drifts in at no less than
    // 0.02 per second.
    if (looping && end) {
      const Key seam = rate_at(keys, times, true, 0);
      const double r0 = std::exp(keys[0][kDolly]);
      const double seam_share = std::min(std::max(2.0 * (1.0 - r0), 0.0), 1.0);
      for (int c = 0; c < 6; ++c) m.rate[c] = seam[c] * glide / 2.0;
      m.rate[kTurn] *= seam_share;
      m.rate[kPan] *= seam_share;
      const double bound = std::max(-std::log(r0), 0.0) /
                           std::max({shot.stops[0].hold, shot.stops[last].hold, 1e-9});
      m.rate[kDolly] = std::min(std::max(m.rate[kDolly], -bound), bound);
      m.rate[kZoom] = std::max(m.rate[kZoom], 0.02);
    } else if (s.spin == 0.0) {
      for (int c = 0; c < 6; ++c) m.rate[c] = rate[c] * glide;
      m.rate[kTurn] *= turn_share;
      m.rate[kPan] *= turn_share;
      // The push is clamped to [0, 0.95]: 0.97 becomes ln 0.05, and from dolly 0 that leaves the
      // camera at depth 950 of 1000.
      m.push = std::log(1.0 - std::min(std::max(s.push, 0.0), 0.95));
    } else {
      m.push = std::log(1.0 - std::min(std::max(s.push, 0.0), 0.95));
    }
    // w places the key within the hold: at its start for stop 0, its middle for inner stops and
    // its end for the last. The non-looping last stop halves h because view() decelerates there
    // and covers only rate * span / 2.
    double w = 0.5;
    if (j == 0) w = 0.0;
    if (j == last) {
      w = 1.0;
      if (!looping) h /= 2.0;
    }
    for (int c = 0; c < 6; ++c) {
      m.arrive[c] = keys[j][c] - w * m.rate[c] * h;
      m.depart[c] = m.arrive[c] + m.rate[c] * h;
    }
    m.depart[kDolly] += m.push;
    // When the place is not at the far depth, pan is scaled by the remaining distance relative to
    // the key's own r.
    if (!(std::abs(s.depth_ratio - 1.0) <= 1e-9)) {
      m.arrive[kPan] = clamp01(std::exp(m.arrive[kDolly]) * keys[j][kPan] / r);
      m.depart[kPan] = clamp01(std::exp(m.depart[kDolly]) * keys[j][kPan] / r);
    }
  }
  return out;
}

}  // namespace

double ramp(double tau, double length) noexcept {
  // A zero, negative or not-a-number length gives a step: 1 once tau reaches length, otherwise 0.
  if (!(length > 0.0)) return tau >= length ? 1.0 : 0.0;
  // The rise and the fall each take rr = min(length / 4, 1), with a straight middle. For length 8:
  // rr = 1 and denom = 14, so tau 0.5 gives 0.25 / 14 and tau 4 gives 3.5 / 7.
  const double rr = std::min(0.25 * length, 1.0);
  const double t = std::min(std::max(tau, 0.0), length);
  const double denom = 2.0 * rr * (length - rr);
  if (t < rr) return t * t / denom;
  if (t <= length - rr) return (t - rr / 2.0) / (length - rr);
  return 1.0 - (length - t) * (length - t) / denom;
}

std::vector<std::pair<double, double>> tour_times(const std::vector<ShotStop>& stops) {
  std::vector<std::pair<double, double>> out;
  out.reserve(stops.size());
  for (std::size_t j = 0; j < stops.size(); ++j) {
    // The first stop arrives at 0 whatever its travel, and negative travel or hold counts as 0.
    // Travels 0, 4, 3 with holds 2, 2, 1 give (0,2), (6,8), (11,12).
    const double arrive = j == 0 ? 0.0 : out.back().second + std::max(stops[j].travel, 0.0);
    out.emplace_back(arrive, arrive + std::max(stops[j].hold, 0.0));
  }
  return out;
}

std::optional<PlaneMap> View::plane_map(double depth) const noexcept {
  const double e = depth - camera_depth;
  // The plane is refused when it lies no more than a thousandth of its depth ahead: camera 990 and
  // depth 990.5 give 0.5 ≤ 0.9905.
  if (0.001 * depth >= e) return std::nullopt;
  // to_image is affine in p, so the origin and the two unit steps give the whole map.
  const Vec2 o = to_image({0.0, 0.0}, depth);
  const Vec2 px = to_image({1.0, 0.0}, depth);
  const Vec2 py = to_image({0.0, 1.0}, depth);
  return PlaneMap{o, {px.x - o.x, px.y - o.y}, {py.x - o.x, py.y - o.y}};
}

Vec2 View::to_image(Vec2 p, double depth) const noexcept {
  const double e = depth - camera_depth;
  const double s = scale * depth / (focal * e);
  const double dx = p.x - frame_centre.x;
  const double dy = p.y - frame_centre.y;
  const double rx = dx * cos_roll - dy * sin_roll;
  const double ry = dx * sin_roll + dy * cos_roll;
  return {image_centre.x + (rx + pan_offset.x + (scale / e) * shift.x) / s,
          image_centre.y + (ry + pan_offset.y + (scale / e) * shift.y) / s};
}

double Shot::frame_time(std::uint64_t frame) const noexcept {
  const auto i = static_cast<double>(frame);
  // A looping tour divides by frames, so the last frame sits at (frames - 1) / frames, for example
  // 0.99, and does not repeat frame 0's pose. A frame count of 0 is guarded.
  if (is_tour() && looping) return i / static_cast<double>(frames == 0 ? 1 : frames);
  if (frames >= 2) return i / static_cast<double>(frames - 1);
  return 0.0;
}

StartView Shot::start_on(const Geometry& g, Vec2 f) const noexcept {
  const double z = std::max(zoom, 1.0);
  // Half extents are the distance from f to the nearer image edge, at least 1. For f = (1200, 900)
  // on 4000 x 3000: min(2400 / 1920, 1800 / 1080) = 1.25.
  const double hx = std::max(std::min(f.x, g.width - 1.0 - f.x), 1.0);
  const double hy = std::max(std::min(f.y, g.height - 1.0 - f.y), 1.0);
  const double x =
      std::min(2.0 * hx / static_cast<double>(width), 2.0 * hy / static_cast<double>(height)) / z;
  return {f, x};
}

View Shot::place(std::uint64_t width, std::uint64_t height, const Geometry& g,
                 const StartView& start, const Pose& pose) {
  const Vec2 o = image_centre(g);
  const double p = clamp01(pose.pan);
  const double r = pose.remaining;
  const Vec2 c0 = start.centre;
  // q is how far the target lies from where the start centre ends after scaling by r about the
  // image centre. The camera shift takes the (1 - p) share of it and the pan offset the p share.
  const Vec2 q{pose.target.x - ((c0.x - o.x) * r + o.x), pose.target.y - ((c0.y - o.y) * r + o.y)};
  View v;
  v.image_centre = o;
  v.shift = {g.far_depth * (1.0 - p) * q.x / g.focal + pose.truck.x,
             g.far_depth * (1.0 - p) * q.y / g.focal + pose.truck.y};
  const double k = pose.zoom / start.scale;
  v.pan_offset = {k * ((c0.x - o.x) + p * q.x / r), k * ((c0.y - o.y) + p * q.y / r)};
  v.camera_depth = (1.0 - r) * g.far_depth;
  v.scale = g.focal * pose.zoom / start.scale;
  v.focal = g.focal;
  v.frame_centre = {(static_cast<double>(width) - 1.0) / 2.0,
                    (static_cast<double>(height) - 1.0) / 2.0};
  v.cos_roll = std::cos(pose.roll);
  v.sin_roll = std::sin(pose.roll);
  return v;
}

std::array<double, 6> Shot::tour_path(const Geometry& g, std::size_t i) const {
  // Keys and times are rebuilt on every call.
  const auto keys = tour_keys(g, stops);
  return rate_at(keys, tour_times(stops), looping && is_tour(), i);
}

View Shot::view(const Geometry& g, std::uint64_t frame) const {
  const double u = frame_time(frame);
  if (!is_tour()) {
    double p = std::min(u, 1.0);
    // Smoothstep easing, which leaves p = 0.5 unchanged.
    if (in_out) p = p * p * (3.0 - 2.0 * p);
    const double d = std::min(std::max(dolly, 0.0), 0.99);
    const double l = std::min(std::max(lead, 0.0), 1.0);
    const double r = 1.0 - d * p;
    const double k = ((1.0 - l) / r + l) * (1.0 - p);
    StartView start;
    // Frames the whole image. The centre is clamped so the view's edges stay inside the image when
    // the view fits, and falls back to the image centre when it does not.
    if (start_whole) {
      const double cx = (g.width - 1.0) / 2.0, cy = (g.height - 1.0) / 2.0;
      const double hx = std::max(cx, 1.0), hy = std::max(cy, 1.0);
      const double x =
          std::min(2.0 * hx / static_cast<double>(width), 2.0 * hy / static_cast<double>(height)) /
          std::max(zoom, 1.0);
      const double ex = (static_cast<double>(width) - 1.0) * x / 2.0;
      const double ey = (static_cast<double>(height) - 1.0) * x / 2.0;
      start.scale = x;
      start.centre.x =
          ex <= g.width - 1.0 - ex ? std::min(std::max(ex, focus.x), g.width - 1.0 - ex) : cx;
      start.centre.y =
          ey <= g.height - 1.0 - ey ? std::min(std::max(ey, focus.y), g.height - 1.0 - ey) : cy;
    } else {
      start = start_on(g, focus);
    }
    Pose pose;
    pose.target = {focus.x - r * k * (focus.x - start.centre.x),
                   focus.y - r * k * (focus.y - start.centre.y)};
    // 4p(1 - p) peaks at p = 0.5, giving a full D times truck halfway and 0 at both ends.
    const double excursion = 4.0 * p * (1.0 - p) * g.far_depth;
    pose.truck = {excursion * truck.x, excursion * truck.y};
    pose.remaining = r;
    pose.pan = pan;
    pose.zoom = std::pow(std::max(zoom_end, 1.0), p);
    pose.roll = roll_first + (roll_last - roll_first) * p;
    return place(width, height, g, start, pose);
  }

  const bool loop = looping;
  const auto times = tour_times(stops);
  const auto keys = tour_keys(g, stops);
  const auto motions = stop_motions(*this, keys, times);
  const std::size_t last = stops.size() - 1;
  const double t_end = times[last].second;
  const double t = std::min(u, 1.0) * t_end;

  std::size_t i = 0;
  while (i < last && !(times[i].second >= t)) ++i;
  Key now{};
  if (times[i].first <= t || i == 0) {
    const StopMotion& m = motions[i];
    const double span = times[i].second - times[i].first;
    const double tau = std::min(std::max(t - times[i].first, 0.0), std::max(span, 0.0));
    double tau2 = tau;
    // On the last non-looping hold the drift slows linearly to rest; tau2 reaches span / 2 at the
    // end.
    if (i == last && !loop && span > 0.0) tau2 = tau - tau * tau / (2.0 * span);
    for (int c = 0; c < 6; ++c) now[c] = m.arrive[c] + m.rate[c] * tau2;
    now[kDolly] += m.push * ramp(tau, span);
    if (!(std::abs(stops[i].depth_ratio - 1.0) <= 1e-9)) {
      now[kPan] = clamp01(std::exp(now[kDolly]) * keys[i][kPan] / std::exp(keys[i][kDolly]));
    }
  } else {
    const StopMotion& a = motions[i - 1];
    const StopMotion& b = motions[i];
    // Zero travel is floored at 1e-9, so the leg jumps straight to the next stop.
    const double dt = std::max(times[i].first - times[i - 1].second, 1e-9);
    const double s = std::min(std::max((t - times[i - 1].second) / dt, 0.0), 1.0);
    const auto h00 = [](double v) { return 2 * v * v * v - 3 * v * v + 1; };
    const auto h01 = [](double v) { return 3 * v * v - 2 * v * v * v; };
    const double h10 = (s * s * s - 2 * s * s + s) * dt;
    const double h11 = (s * s * s - s * s) * dt;
    double s2 = s;
    // A falling log-remaining means the camera is moving in: s² makes turn and pan late, so
    // halfway along gives h01(0.25). Pulling back uses the early curve and gives h01(0.75).
    if (b.arrive[kDolly] < a.depart[kDolly]) {
      s2 = s * s;
    } else if (b.arrive[kDolly] > a.depart[kDolly]) {
      s2 = 1.0 - (1.0 - s) * (1.0 - s);
    }
    for (int c = 0; c < 6; ++c) {
      const double e = (c == kTurn || c == kPan) ? s2 : s;
      // A cubic Hermite from a's depart key with tangent a.rate to b's arrive key with tangent
      // b.rate.
      now[c] = h00(e) * a.depart[c] + h10 * a.rate[c] + h01(e) * b.arrive[c] + h11 * b.rate[c];
    }
    if (!(std::abs(stops[i - 1].depth_ratio - 1.0) <= 1e-9) ||
        !(std::abs(stops[i].depth_ratio - 1.0) <= 1e-9)) {
      now[kPan] =
          clamp01(std::exp(now[kDolly]) * (h00(s) * a.depart[kPan] / std::exp(a.depart[kDolly]) +
                                           h01(s) * b.arrive[kPan] / std::exp(b.arrive[kDolly])));
    }
  }
  double spun = 0.0;
  for (std::size_t j = 0; j <= last; ++j) {
    const ShotStop& s = stops[j];
    if (s.spin == 0.0 || !(s.hold > 0.0)) continue;
    // Each spin's window opens up to a second before arrival, or at the middle of the incoming
    // travel if that is sooner, and closes likewise after leaving. With travel 4 it opens 1 s
    // early. Spins from different stops add up.
    const double before =
        j == 0 ? 0.0 : std::min((times[j].first - times[j - 1].second) / 2.0, 1.0);
    const double after =
        j == last ? 0.0 : std::min((times[j + 1].first - times[j].second) / 2.0, 1.0);
    const double from = times[j].first - before;
    spun += s.spin * ramp(t - from, times[j].second + after - from);
  }
  Pose pose;
  pose.target = {now[kX], now[kY]};
  pose.truck = {0.0, 0.0};
  // The remaining fraction is clamped to [0.01, 1]: 0.1 * 0.05 is raised to 0.01.
  pose.remaining = std::min(std::max(std::exp(now[kDolly]), 0.01), 1.0);
  pose.pan = now[kPan];
  pose.zoom = std::exp(now[kZoom]);
  pose.roll = now[kTurn] + spun;
  return place(width, height, g, start_on(g, {stops[0].x, stops[0].y}), pose);
}

}  // namespace quorb_parallax::render
