// Rules of the video options, the stops of a (looping) tour and the video's length.
#include "quorb_parallax/video_options.hpp"

#include <algorithm>
#include <cmath>

#include "quorb_base/float_format.hpp"

namespace quorb_parallax::pipeline {
namespace {

// Each test fails for NaN and for the infinities where a finite number is asked for.
bool finite(double v) {
  // Each finiteness test fails for NaN and both infinities, so callers need no separate NaN check.
  return std::isfinite(v);
}
bool at_least_0(double v) {
  return finite(v) && v >= 0.0;
}
bool above_0(double v) {
  return finite(v) && v > 0.0;
}
// NaN fails both comparisons and either infinity falls outside the range, so this pair needs no
// finiteness test.
bool unit_open(double v) {
  return v >= 0.0 && v < 1.0;
}
bool unit_closed(double v) {
  return v >= 0.0 && v <= 1.0;
}

std::unexpected<Error> fail(const char* text) {
  return std::unexpected(Error::options(text));
}

std::string point_text(const Point& p) {
  return "(" + quorb_base::format_float_debug(p.first) + ", " +
         quorb_base::format_float_debug(p.second) + ")";
}

// Two stops without a focus both mean the whole image and match, while one with a focus never
// matches one without. Points compare exactly, so a NaN coordinate never matches.
bool same_place(const TourStop& a, const TourStop& b) {
  if (!a.focus || !b.focus) return !a.focus && !b.focus;
  return a.focus->first == b.focus->first && a.focus->second == b.focus->second;
}

}  // namespace

std::expected<void, Error> AutoTour::check() const {
  // An absent target count is allowed; only an explicit count of 0 is refused.
  if ((targets && *targets == 0) || !at_least_0(hold) || !at_least_0(motion)) {
    return fail("an automatic tour needs a target, and a hold and motion of at least 0");
  }
  return {};
}

std::expected<void, Error> check_frame(std::uint64_t width, std::uint64_t height) {
  // A side of 16386 passes this even-and-minimum test and is caught by the limit test below.
  if (width < 16 || height < 16 || width % 2 != 0 || height % 2 != 0) {
    return fail("the frame's sides must be even and at least 16");
  }
  if (width > kMaxFrameSide || height > kMaxFrameSide) {
    return fail("the frame's sides must be at most 16384");
  }
  return {};
}

// Rules are tested in a fixed order and only the first failure is returned, so reordering the
// tests changes which message a set with several broken options reports.
std::expected<void, Error> VideoOptions::check() const {
  if (!unit_open(dolly)) return fail("the dolly must be at least 0 and below 1");
  if (!unit_closed(pan)) return fail("the pan must be from 0 to 1");
  if (!unit_closed(overlay_density)) return fail("the overlay density must be from 0 to 1");
  if (!finite(rotate_deg[0]) || !finite(rotate_deg[1])) {
    return fail("the rotation must be numbers of degrees");
  }
  if (!(finite(zoom) && zoom >= 1.0 && finite(zoom_end) && zoom_end >= 1.0)) {
    return fail("the zoom and the end zoom must be at least 1");
  }
  if (!finite(truck) || !finite(truck_angle_deg)) return fail("the truck must be a number");
  if (!(finite(growth_limit) && growth_limit >= 1.0)) {
    return fail("the growth limit must be at least 1");
  }
  if (!above_0(fade_from)) return fail("stars must start fading at a positive growth");
  // A length of -0.0 fails here too, since -0.0 > 0.0 is false.
  if (!above_0(move_seconds) || fps == 0) return fail("the length and frame rate must be positive");
  if (auto ok = check_frame(width, height); !ok) return ok;
  if (focus && (!finite(focus->first) || !finite(focus->second))) {
    return fail("the focus must be a point");
  }
  for (const CustomLabel& l : labels) {
    if (!finite(l.x) || !finite(l.y) || !finite(l.radius)) {
      return fail("a label's place and radius must be numbers");
    }
  }
  if (tour.size() == 1) return fail("a tour needs at least two stops");
  for (const TourStop& s : tour) {
    if (s.focus && (!finite(s.focus->first) || !finite(s.focus->second))) {
      return fail("a stop's focus must be a point");
    }
    if (!unit_open(s.dolly) || !unit_closed(s.pan) || !unit_open(s.push)) {
      return fail("a stop's dolly and push must be from 0 to below 1, and its pan 0 to 1");
    }
    if (!above_0(s.zoom) || !finite(s.turn) || !finite(s.spin)) {
      return fail("a stop's zoom must be positive, and its turn and spin numbers");
    }
    if (!at_least_0(s.travel) || !at_least_0(s.hold)) {
      return fail("a stop's travel and hold must be at least 0 seconds");
    }
    if (s.depth && !above_0(*s.depth)) {
      return fail("a stop's depth must be a positive number of parsecs");
    }
  }
  if (auto_tour) {
    if (auto ok = auto_tour->check(); !ok) return ok;
  }
  if (!at_least_0(tour_glide)) return fail("a tour's glide must be at least 0");
  // With an automatic tour the stops are planned later, so titles and a loop are accepted while
  // the tour is still empty.
  if (!auto_tour && tour.empty() && (tour_titles || tour_loop)) {
    return fail("tour titles and a looping tour need a tour");
  }
  // The length comes from stops(), so an open looping tour already includes its return stop here.
  const double length = seconds();
  if (!tour.empty() && !(length > 0.0)) return fail("a tour must take some time");
  // Example: 86400 seconds at 57 fps is 4,924,800 frames and passes, but at 58 fps it is 5,011,200
  // and fails.
  if (!(length <= 86400.0 && static_cast<double>(fps) * length <= 5'000'000.0)) {
    return fail("the video must be under a day long and five million frames");
  }
  return {};
}

// A loop counts as closed when the last stop has the first stop's place, dolly, zoom and pan;
// turn, spin and push are not compared. An open loop gets a return stop copied from the first.
// Either way the last stop's turn is set so that, with the spin done at holding stops, the tour
// ends on the first stop's turn, shifted by the multiple of 360 degrees nearest the last stop's
// own turn.
std::vector<TourStop> VideoOptions::stops() const {
  std::vector<TourStop> out = tour;
  if (!tour_loop || out.empty()) return out;
  // first is a copy and previous_turn is read before push_back, which may reallocate and leave the
  // reference last dangling.
  const TourStop first = out.front();
  const TourStop& last = out.back();
  const bool closed = same_place(first, last) && first.dolly == last.dolly &&
                      first.zoom == last.zoom && first.pan == last.pan;
  double previous_turn = last.turn;
  if (!closed) {
    TourStop back = first;
    // The first stop's travel is never spent, so the return stop takes the mean travel of stops 2
    // to n: travels 0, 3 and 5 give 4. A single stop gives 5 seconds.
    double travel = 5.0;
    if (out.size() > 1) {
      double sum = 0.0;
      for (std::size_t i = 1; i < out.size(); ++i) sum += out[i].travel;
      travel = sum / static_cast<double>(out.size() - 1);
    }
    back.travel = travel;
    // A first hold of 2 gives 6 seconds, one of 0.5 gives the 3-second floor.
    back.hold = std::max(3.0 * first.hold, 3.0);
    back.spin = 0.0;
    back.push = 0.0;
    out.push_back(back);
  }
  // Spin counts only at stops that hold; the return stop's spin was zeroed above.
  double spun = 0.0;
  for (const TourStop& s : out) {
    if (s.hold > 0.0) spun += s.spin;
  }
  const double a = first.turn - spun;
  TourStop& adjusted = out.back();
  // Example: first turn 10, spin 90 at a holding stop, last turn 400: a = -80, and (400 + 80) /
  // 360 rounds to 1, giving 280. A half turn rounds away from zero.
  adjusted.turn = a + 360.0 * std::round((previous_turn - a) / 360.0);
  adjusted.push = 0.0;
  return out;
}

// The video starts at the first stop, so its travel is never counted; each later stop adds its
// travel and its hold.
double VideoOptions::seconds() const {
  if (tour.empty()) return move_seconds;
  const std::vector<TourStop> list = stops();
  double total = list.front().hold;
  for (std::size_t i = 1; i < list.size(); ++i) total += list[i].travel + list[i].hold;
  return total;
}

// Places must lie in [0, width) and [0, height): for a 4000-wide image x = 3999.5 is inside and x
// = 4000 outside. A NaN coordinate fails every comparison and is reported as outside.
std::expected<void, Error> check_places(const VideoOptions& options, std::uint64_t image_width,
                                        std::uint64_t image_height) {
  const auto w = static_cast<double>(image_width);
  const auto h = static_cast<double>(image_height);
  const auto inside = [&](const Point& p) {
    return p.first >= 0.0 && p.first < w && p.second >= 0.0 && p.second < h;
  };
  const std::string size = std::to_string(image_width) + "x" + std::to_string(image_height);
  if (options.focus && !inside(*options.focus)) {
    return std::unexpected(Error::options("the focus point " + point_text(*options.focus) +
                                          " is outside the " + size + " image"));
  }
  for (std::size_t i = 0; i < options.tour.size(); ++i) {
    const auto& f = options.tour[i].focus;
    if (f && !inside(*f)) {
      // Stops are numbered from 1 in the message.
      return std::unexpected(Error::options("tour stop " + std::to_string(i + 1) + "'s place " +
                                            point_text(*f) + " is outside the " + size + " image"));
    }
  }
  return {};
}

}  // namespace quorb_parallax::pipeline
