// The keyword reader of ParallaxVideo and reconfigure: value kinds, choice words, colours, frame
// sizes, automatic tours, tour stops (text and mapping forms) and labels.
#include "quorb_py/parallax_options.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorb_base/debug_text.hpp"
#include "quorb_base/text.hpp"
#include "quorb_parallax/encode/sinks.hpp"
#include "quorb_parallax/tour/stop_text.hpp"
#include "quorb_py/parallax_callbacks.hpp"

namespace quorb_py::parallax {
namespace {

using namespace binding;
using quorb_parallax::pipeline::AutoTour;
using quorb_parallax::pipeline::CustomLabel;
using quorb_parallax::pipeline::SceneOptions;
using quorb_parallax::pipeline::TourStop;
using quorb_parallax::pipeline::VideoOptions;

// Converts with the keyword's name passed as the argument name, so a refused value's message can
// name the keyword it came from.
template <typename T>
PyResult<T> get(PyObject* value, const std::string& name) {
  return convert_arg<T>(value, name.c_str());
}

// Builds the TypeError used for a value of the wrong kind; the message quotes the Python type name
// and the target, so an int given where a mapping is expected reads "'int' object cannot be
// converted to 'PyDict'".
std::unexpected<Raised> cannot_convert(PyObject* value, const char* target) {
  return raise(PyExc_TypeError,
               "'" + type_name(value) + "' object cannot be converted to '" + target + "'");
}

// A sequence of exactly two items, as borrowed-then-owned references.
PyResult<std::array<Ref, 2>> two_items(PyObject* value) {
  // Anything that is not a sequence fails as a TypeError before its length is asked for.
  if (!PySequence_Check(value)) return cannot_convert(value, "Sequence");
  const Py_ssize_t n = PySequence_Size(value);
  // A negative size means the length query itself raised; that exception is passed on unchanged.
  if (n < 0) return raised();
  // The length must be exactly two: (1, 2, 3) gives "expected a sequence of length 2 (got 3)", and
  // an empty sequence reports got 0.
  if (n != 2)
    return raise(PyExc_ValueError,
                 "expected a sequence of length 2 (got " + std::to_string(n) + ")");
  // PySequence_GetItem returns new references, so each item is owned by its Ref and stays valid
  // even if the sequence is dropped.
  QUORB_ASSIGN_OR_RETURN(Ref a, checked(PySequence_GetItem(value, 0)));
  QUORB_ASSIGN_OR_RETURN(Ref b, checked(PySequence_GetItem(value, 1)));
  return std::array<Ref, 2>{std::move(a), std::move(b)};
}

// --- tour stops ---------------------------------------------------------------------------

PyResult<TourStop> mapping_stop(PyObject* dict) {
  TourStop stop;
  // Fields the mapping does not name keep their TourStop defaults, except travel, which starts at
  // 5.0 here.
  stop.travel = 5.0;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // PyDict_Next hands out borrowed references; holding them keeps the key and value alive while
    // conversions run Python code that could change the dictionary.
    const Ref hold_key = Ref::borrow(key), hold_value = Ref::borrow(value);
    QUORB_ASSIGN_OR_RETURN(std::string k, FromPy<std::string>::convert(key));
    // A name entry is accepted and ignored, so a stop mapping may carry one for the caller's own
    // use.
    if (k == "name") continue;
    if (k == "focus") {
      // None clears the focus; any other value must be a pair of reals.
      if (value == Py_None) {
        stop.focus.reset();
      } else {
        QUORB_ASSIGN_OR_RETURN(auto p, pair(value));
        stop.focus = p;
      }
      continue;
    }
    if (k == "title") {
      if (value == Py_None) {
        stop.title.reset();
        continue;
      }
      QUORB_ASSIGN_OR_RETURN(std::string t, get<std::string>(value, k));
      // An empty title counts as no title, the same as None.
      if (t.empty())
        stop.title.reset();
      else
        stop.title = std::move(t);
      continue;
    }
    // Maps each numeric key to the field it sets; rotate_deg and spin_deg fill turn and spin. Any
    // other key leaves field null and is refused just below.
    double* field = k == "dolly"        ? &stop.dolly
                    : k == "zoom"       ? &stop.zoom
                    : k == "pan"        ? &stop.pan
                    : k == "travel"     ? &stop.travel
                    : k == "hold"       ? &stop.hold
                    : k == "push"       ? &stop.push
                    : k == "rotate_deg" ? &stop.turn
                    : k == "spin_deg"   ? &stop.spin
                                        : nullptr;
    if (!field)
      return raise(PyExc_ValueError, "unknown tour stop field " + quorb_base::debug_quoted(k));
    // The value is converted with the key as its argument name, so the error names the stop field.
    QUORB_ASSIGN_OR_RETURN(*field, get<double>(value, k));
  }
  return stop;
}

PyResult<std::vector<TourStop>> tour(PyObject* value) {
  // Any iterable is accepted and read one item at a time, so a generator is consumed in a single
  // pass.
  QUORB_ASSIGN_OR_RETURN(Ref it, checked(PyObject_GetIter(value)));
  std::vector<TourStop> stops;
  // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the loop
  // tells the two apart.
  while (PyObject* raw = PyIter_Next(it.get())) {
    const Ref item = Ref::steal(raw);
    // Text items go through the tour stop parser, and a parse failure is raised through
    // video_error.
    if (PyUnicode_Check(raw)) {
      QUORB_ASSIGN_OR_RETURN(std::string text, FromPy<std::string>::convert(raw));
      auto s = quorb_parallax::tour::parse_tour_stop(text);
      if (!s) return video_error(s.error());
      stops.push_back(std::move(*s));
    } else if (PyDict_Check(raw)) {
      QUORB_ASSIGN_OR_RETURN(TourStop s, mapping_stop(raw));
      stops.push_back(std::move(s));
    } else {
      // Only text and dict items are stop forms; anything else fails as a dict conversion.
      return cannot_convert(raw, "PyDict");
    }
  }
  // An empty iterable yields an empty vector of stops.
  if (PyErr_Occurred()) return raised();
  return stops;
}

// --- labels, colours, sizes, automatic tours ----------------------------------------------

PyResult<std::vector<CustomLabel>> labels(PyObject* value) {
  // One error text shared by every shape refusal below.
  constexpr const char* kShape = "a label is (x, y, text) or (x, y, radius, text)";
  QUORB_ASSIGN_OR_RETURN(Ref it, checked(PyObject_GetIter(value)));
  std::vector<CustomLabel> out;
  while (PyObject* raw = PyIter_Next(it.get())) {
    const Ref item = Ref::steal(raw);
    // A string is itself a sequence: without this check "abc" would become three one-character
    // items and pass the length test.
    if (PyUnicode_Check(raw)) return raise(PyExc_ValueError, kShape);
    // PySequence_List copies any iterable item into a list, so tuples, lists and other sequences
    // are indexed alike; the list owns the items read below.
    QUORB_ASSIGN_OR_RETURN(Ref list, checked(PySequence_List(raw)));
    const Py_ssize_t n = PyList_Size(list.get());
    // Three items are (x, y, text) and four add a radius in third place; the text is always the
    // last item, at n - 1.
    if (n != 3 && n != 4) return raise(PyExc_ValueError, kShape);
    CustomLabel label;
    QUORB_ASSIGN_OR_RETURN(label.x, get<double>(PyList_GetItem(list.get(), 0), "x"));
    QUORB_ASSIGN_OR_RETURN(label.y, get<double>(PyList_GetItem(list.get(), 1), "y"));
    // With three items the radius keeps the CustomLabel default.
    if (n == 4) {
      QUORB_ASSIGN_OR_RETURN(label.radius, get<double>(PyList_GetItem(list.get(), 2), "radius"));
    }
    // Example: (10, 20, 4, "core") gives x 10, y 20, radius 4 and text core; (10, 20, "core")
    // reads the same text from index 2.
    QUORB_ASSIGN_OR_RETURN(label.text, get<std::string>(PyList_GetItem(list.get(), n - 1), "text"));
    out.push_back(std::move(label));
  }
  if (PyErr_Occurred()) return raised();
  return out;
}

// The value of one hexadecimal digit in either letter case, or -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

PyResult<std::array<std::uint8_t, 3>> colour(PyObject* value, const std::string& name) {
  QUORB_ASSIGN_OR_RETURN(std::string text, get<std::string>(value, name));
  // Surrounding white space and any number of leading # signs are dropped, so " ##ff8000 " reads
  // like ff8000.
  std::string_view s = quorb_base::trim_unicode_white_space(text);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  std::array<std::uint8_t, 3> rgb{};
  // Exactly six digits are needed; a three-digit short form is refused.
  bool ok = s.size() == 6;
  for (std::size_t i = 0; ok && i < 3; ++i) {
    const int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    // Each byte is the high digit times 16 plus the low digit: #1a2B3c gives 26, 43 and 60.
    if (ok) rgb[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  // The message shows the text as given, before trimming.
  if (!ok) return raise(PyExc_ValueError, "expected a colour as #RRGGBB; got " + text);
  return rgb;
}

PyResult<std::pair<std::uint64_t, std::uint64_t>> frame_size(PyObject* value,
                                                             const std::string& name) {
  // A string is parsed by the encoder's frame-size parser, and its error text is raised as
  // ValueError; any other value must be a two-item sequence of width then height.
  if (PyUnicode_Check(value)) {
    QUORB_ASSIGN_OR_RETURN(std::string text, get<std::string>(value, name));
    auto size = quorb_parallax::encode::parse_frame_size(text);
    if (!size) return raise(PyExc_ValueError, size.error());
    return *size;
  }
  QUORB_ASSIGN_OR_RETURN(auto items, two_items(value));
  // Both items are converted as unsigned 64-bit integers under the keyword's name.
  QUORB_ASSIGN_OR_RETURN(std::uint64_t w, get<std::uint64_t>(items[0].get(), name));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t h, get<std::uint64_t>(items[1].get(), name));
  return std::pair{w, h};
}

// Tries a conversion; a refused value (an ordinary exception) is cleared and gives none.
template <typename T>
PyResult<std::optional<T>> attempt(PyObject* value) {
  auto r = FromPy<T>::convert(value);
  if (r) return std::optional<T>(*r);
  // Exceptions that must_propagate selects are passed on; only ordinary refusals are cleared, so
  // the next form can be tried.
  if (must_propagate()) return raised();
  PyErr_Clear();
  return std::optional<T>();
}

PyResult<std::optional<AutoTour>> auto_tour(PyObject* value) {
  AutoTour request;
  // All three forms below start from these defaults: hold 1.5 and motion 1.0, with targets as
  // AutoTour leaves it.
  request.hold = 1.5;
  request.motion = 1.0;
  // Forms are tried in order: a bool, then a count, then a mapping. The first form that converts
  // decides the result.
  QUORB_ASSIGN_OR_RETURN(std::optional<bool> flag, attempt<bool>(value));
  if (flag) {
    // False turns the automatic tour off as an empty optional; True asks for one with the
    // defaults.
    if (!*flag) return std::optional<AutoTour>();
    return std::optional<AutoTour>(request);
  }
  QUORB_ASSIGN_OR_RETURN(std::optional<std::uint64_t> count, attempt<std::uint64_t>(value));
  if (count) {
    // A count sets targets and keeps the default hold and motion.
    request.targets = *count;
    return std::optional<AutoTour>(request);
  }
  // Once the bool and count tries are refused, only a dict is accepted; other values fail as a
  // dict conversion.
  if (!PyDict_Check(value)) return cannot_convert(value, "PyDict");
  PyObject *key = nullptr, *item = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(value, &pos, &key, &item)) {
    const Ref hold_key = Ref::borrow(key), hold_item = Ref::borrow(item);
    QUORB_ASSIGN_OR_RETURN(std::string k, FromPy<std::string>::convert(key));
    if (k == "targets") {
      // targets is read as an optional count, so None is accepted here as well as a number.
      QUORB_ASSIGN_OR_RETURN(request.targets, get<std::optional<std::uint64_t>>(item, k));
    } else if (k == "hold") {
      QUORB_ASSIGN_OR_RETURN(request.hold, get<double>(item, k));
    } else if (k == "motion") {
      QUORB_ASSIGN_OR_RETURN(request.motion, get<double>(item, k));
    } else {
      // Any key other than targets, hold and motion is refused; accepted keys are applied in dict
      // order.
      return raise(PyExc_ValueError, "unknown auto_tour field " + quorb_base::debug_quoted(k));
    }
  }
  return std::optional<AutoTour>(request);
}

// Maps a keyword's text to one of two enumerated values. Matching is exact and case-sensitive, and
// the error lists both accepted words and quotes the given one.
template <typename E>
PyResult<E> choice(PyObject* value, const std::string& name, std::string_view first, E first_value,
                   std::string_view second, E second_value) {
  QUORB_ASSIGN_OR_RETURN(std::string text, get<std::string>(value, name));
  if (text == first) return first_value;
  if (text == second) return second_value;
  return raise(PyExc_ValueError, name + " must be one of " + std::string(first) + ", " +
                                     std::string(second) + "; got " +
                                     quorb_base::debug_quoted(text));
}

// The keywords read_keyword stores into SceneOptions. is_scene_option searches only this list, so
// a new scene keyword must be added both here and in read_keyword.
constexpr std::string_view kSceneKeywords[] = {"dust",
                                               "online",
                                               "objects",
                                               "max_stars",
                                               "gaia_cache",
                                               "distance_pc",
                                               "small_stars",
                                               "gaia_max_mag",
                                               "dust_opacity",
                                               "keep_galaxies",
                                               "distance_focus",
                                               "star_distances",
                                               "object_distances",
                                               "unmatched_distance_pc"};

// Reads one keyword into the records; false when the name is not a keyword.
PyResult<bool> read_keyword(const std::string& k, PyObject* v, SceneOptions& s, VideoOptions& o) {
  using Start = VideoOptions::Start;
  using Easing = VideoOptions::Easing;
  using Quality = VideoOptions::Quality;
  // Scene options.
  if (k == "distance_pc") {
    QUORB_ASSIGN_OR_RETURN(s.distance_pc, get<double>(v, k));
  } else if (k == "distance_focus") {
    QUORB_ASSIGN_OR_RETURN(s.distance_focus, pair(v));
  } else if (k == "unmatched_distance_pc") {
    QUORB_ASSIGN_OR_RETURN(s.unmatched_distance_pc, get<double>(v, k));
  } else if (k == "objects") {
    QUORB_ASSIGN_OR_RETURN(s.objects, get<std::filesystem::path>(v, k));
  } else if (k == "object_distances") {
    QUORB_ASSIGN_OR_RETURN(s.object_distances, get<std::filesystem::path>(v, k));
  } else if (k == "star_distances") {
    QUORB_ASSIGN_OR_RETURN(s.star_distances, get<std::filesystem::path>(v, k));
  } else if (k == "gaia_cache") {
    QUORB_ASSIGN_OR_RETURN(s.gaia_cache, get<std::filesystem::path>(v, k));
  } else if (k == "gaia_max_mag") {
    QUORB_ASSIGN_OR_RETURN(double m, get<double>(v, k));
    // The option is single precision, so the double read from Python is narrowed.
    s.gaia_max_mag = static_cast<float>(m);
  } else if (k == "online") {
    QUORB_ASSIGN_OR_RETURN(s.online, get<bool>(v, k));
  } else if (k == "max_stars") {
    QUORB_ASSIGN_OR_RETURN(s.max_stars, get<std::uint64_t>(v, k));
  } else if (k == "small_stars") {
    // small_stars takes drop, stored as true, or field, stored as false.
    QUORB_ASSIGN_OR_RETURN(s.small_stars, choice(v, k, "drop", true, "field", false));
  } else if (k == "keep_galaxies") {
    QUORB_ASSIGN_OR_RETURN(s.keep_galaxies, get<bool>(v, k));
  } else if (k == "dust") {
    QUORB_ASSIGN_OR_RETURN(s.dust, get<bool>(v, k));
  } else if (k == "dust_opacity") {
    QUORB_ASSIGN_OR_RETURN(double d, get<double>(v, k));
    s.dust_opacity = static_cast<float>(d);
    // Video options.
  } else if (k == "focus") {
    QUORB_ASSIGN_OR_RETURN(o.focus, pair(v));
  } else if (k == "start") {
    QUORB_ASSIGN_OR_RETURN(o.start, choice(v, k, "focus", Start::kFocus, "whole", Start::kWhole));
  } else if (k == "dolly") {
    QUORB_ASSIGN_OR_RETURN(o.dolly, get<double>(v, k));
  } else if (k == "truck") {
    QUORB_ASSIGN_OR_RETURN(o.truck, get<double>(v, k));
  } else if (k == "truck_angle_deg") {
    QUORB_ASSIGN_OR_RETURN(o.truck_angle_deg, get<double>(v, k));
  } else if (k == "pan") {
    QUORB_ASSIGN_OR_RETURN(o.pan, get<double>(v, k));
  } else if (k == "zoom") {
    QUORB_ASSIGN_OR_RETURN(o.zoom, get<double>(v, k));
  } else if (k == "zoom_end") {
    QUORB_ASSIGN_OR_RETURN(o.zoom_end, get<double>(v, k));
  } else if (k == "rotate_deg") {
    QUORB_ASSIGN_OR_RETURN(auto r, pair(v));
    // The pair is copied member by member into rotate_deg.
    o.rotate_deg = {r.first, r.second};
  } else if (k == "easing") {
    QUORB_ASSIGN_OR_RETURN(o.easing,
                           choice(v, k, "in_out", Easing::kInOut, "linear", Easing::kLinear));
  } else if (k == "quality") {
    QUORB_ASSIGN_OR_RETURN(o.quality,
                           choice(v, k, "standard", Quality::kStandard, "high", Quality::kHigh));
  } else if (k == "growth_limit") {
    QUORB_ASSIGN_OR_RETURN(o.growth_limit, get<double>(v, k));
  } else if (k == "fade_from") {
    QUORB_ASSIGN_OR_RETURN(o.fade_from, get<double>(v, k));
  } else if (k == "tour") {
    QUORB_ASSIGN_OR_RETURN(o.tour, tour(v));
  } else if (k == "auto_tour") {
    QUORB_ASSIGN_OR_RETURN(o.auto_tour, auto_tour(v));
  } else if (k == "tour_glide") {
    QUORB_ASSIGN_OR_RETURN(o.tour_glide, get<double>(v, k));
  } else if (k == "tour_titles") {
    QUORB_ASSIGN_OR_RETURN(o.tour_titles, get<bool>(v, k));
  } else if (k == "tour_loop") {
    QUORB_ASSIGN_OR_RETURN(o.tour_loop, get<bool>(v, k));
  } else if (k == "size") {
    // size sets width and height together, from a string or from a (width, height) pair.
    QUORB_ASSIGN_OR_RETURN(auto size, frame_size(v, k));
    o.width = size.first;
    o.height = size.second;
  } else if (k == "seconds") {
    // The keyword seconds fills move_seconds.
    QUORB_ASSIGN_OR_RETURN(o.move_seconds, get<double>(v, k));
  } else if (k == "fps") {
    QUORB_ASSIGN_OR_RETURN(o.fps, get<std::uint32_t>(v, k));
  } else if (k == "overlay") {
    QUORB_ASSIGN_OR_RETURN(o.overlay, get<bool>(v, k));
  } else if (k == "overlay_density") {
    QUORB_ASSIGN_OR_RETURN(o.overlay_density, get<double>(v, k));
  } else if (k == "labels") {
    QUORB_ASSIGN_OR_RETURN(o.labels, labels(v));
  } else if (k == "label_color") {
    QUORB_ASSIGN_OR_RETURN(o.label_color, colour(v, k));
  } else if (k == "watermark") {
    // True draws the fixed credit line, False removes any watermark, and a string is drawn as
    // given. None never reaches here, because options skips None values.
    if (v == Py_True) {
      o.watermark = kCreditLine;
    } else if (v == Py_False) {
      o.watermark.reset();
    } else {
      QUORB_ASSIGN_OR_RETURN(o.watermark, get<std::string>(v, k));
    }
  } else {
    // An unknown name reports false rather than raising, so the caller writes the error message.
    return false;
  }
  return true;
}

}  // namespace

// A linear search of the fourteen scene keywords; the answer depends only on the name.
bool is_scene_option(std::string_view name) noexcept {
  for (std::string_view k : kSceneKeywords)
    if (k == name) return true;
  return false;
}

// Used for focus, distance_focus, rotate_deg and the focus of a tour stop; both items are
// converted to doubles without an argument name.
PyResult<std::pair<double, double>> pair(PyObject* value) {
  QUORB_ASSIGN_OR_RETURN(auto items, two_items(value));
  QUORB_ASSIGN_OR_RETURN(double a, FromPy<double>::convert(items[0].get()));
  QUORB_ASSIGN_OR_RETURN(double b, FromPy<double>::convert(items[1].get()));
  return std::pair{a, b};
}

PyResult<std::pair<SceneOptions, VideoOptions>> options(PyObject* keywords) {
  std::pair<SceneOptions, VideoOptions> out;
  // A null dictionary means no keywords were given, so both records keep their defaults.
  if (!keywords) return out;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(keywords, &pos, &key, &value)) {
    const Ref hold_key = Ref::borrow(key), hold_value = Ref::borrow(value);
    // A keyword given as None is skipped, so it keeps its default just as if it were left out.
    if (value == Py_None) continue;
    QUORB_ASSIGN_OR_RETURN(std::string name, FromPy<std::string>::convert(key));
    // Each keyword fills whichever record it belongs to; the first conversion error stops the loop
    // and raises, and no partial result is returned.
    QUORB_ASSIGN_OR_RETURN(bool known, read_keyword(name, value, out.first, out.second));
    if (!known)
      return raise(PyExc_ValueError,
                   "unknown parallax video option " + quorb_base::debug_quoted(name));
  }
  return out;
}

}  // namespace quorb_py::parallax
