// The parallax video group: the classes ParallaxVideo and ParallaxFrames, then
// plan_parallax_tour.
#include "quorb_parallax/encode/sinks.hpp"
#include "quorb_parallax/tour/plan.hpp"
#include "quorb_py/astrometry.hpp"
#include "quorb_py/binding/binding.hpp"
#include "quorb_py/parallax_classes.hpp"
#include "quorb_py/registration.hpp"

namespace quorb_py::parallax {
namespace {

using namespace binding;

// This turns an optional point into None, or into a two-float tuple in the pair's order.
PyResult<Ref> point(const std::optional<std::pair<double, double>>& p) {
  if (!p) return none();
  return tuple_of({to_python(p->first), to_python(p->second)});
}

// This builds one planned stop as a new dict whose keys match the stop fields listed in the
// plan_parallax_tour docstring.
PyResult<Ref> stop_dict(const quorb_parallax::tour::PlannedStop& s) {
  QUORB_ASSIGN_OR_RETURN(Ref d, checked(PyDict_New()));
  QUORB_TRY(set_item(d.get(), "name", to_python(s.name)));
  QUORB_TRY(set_item(d.get(), "focus", point(s.focus)));
  QUORB_TRY(set_item(d.get(), "dolly", to_python(s.dolly)));
  QUORB_TRY(set_item(d.get(), "zoom", to_python(s.zoom)));
  QUORB_TRY(set_item(d.get(), "rotate_deg", to_python(s.rotate_deg)));
  QUORB_TRY(set_item(d.get(), "pan", to_python(s.pan)));
  QUORB_TRY(set_item(d.get(), "travel", to_python(s.travel)));
  QUORB_TRY(set_item(d.get(), "hold", to_python(s.hold)));
  QUORB_TRY(set_item(d.get(), "spin_deg", to_python(s.spin_deg)));
  QUORB_TRY(set_item(d.get(), "push", to_python(s.push)));
  QUORB_TRY(set_item(d.get(), "title", to_python(s.title)));
  return d;
}

// A frame-size text, a tuple of two non-negative ints, or None (1920 × 1080).
PyResult<std::pair<std::uint64_t, std::uint64_t>> tour_frame_size(PyObject* value) {
  // A null pointer means the argument was not passed at all, and it is treated like an explicit
  // None.
  if (!value || value == Py_None) return std::pair<std::uint64_t, std::uint64_t>{1920, 1080};
  // Strings go to parse_frame_size, and its error text becomes the ValueError message unchanged.
  if (PyUnicode_Check(value)) {
    QUORB_ASSIGN_OR_RETURN(std::string text, FromPy<std::string>::convert(value));
    auto size = quorb_parallax::encode::parse_frame_size(text);
    if (!size) return raise(PyExc_ValueError, size.error());
    return *size;
  }
  // Lists and other sequences are rejected; only a tuple or a string is accepted.
  if (!PyTuple_Check(value))
    return raise(PyExc_TypeError,
                 "'" + type_name(value) + "' object cannot be converted to 'PyTuple'");
  const Py_ssize_t n = PyTuple_Size(value);
  if (n != 2)
    return raise(PyExc_ValueError,
                 "expected tuple of length 2, but got tuple of length " + std::to_string(n));
  // Each element is converted by the uint64 converter, which raises if an element cannot be
  // converted.
  QUORB_ASSIGN_OR_RETURN(std::uint64_t w,
                         FromPy<std::uint64_t>::convert(PyTuple_GetItem(value, 0)));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t h,
                         FromPy<std::uint64_t>::convert(PyTuple_GetItem(value, 1)));
  return std::pair{w, h};
}

constexpr Param kPlanParams[] = {{"width"},
                                 {"height"},
                                 {"wcs"},
                                 {"objects", kOptional},
                                 {"size", kOptional},
                                 {"targets", kOptional},
                                 {"hold", kOptional},
                                 {"motion", kOptional}};
// width, height and wcs are required; the rest are optional.
constexpr Signature kPlanSig{"plan_parallax_tour", kPlanParams, 3};

// The function parses the arguments, then plans the tour with the lock released. It returns a dict
// of the stops as dicts, the focus point and the focus name, and raises RuntimeError with the
// planner's message if planning fails.
PyResult<Ref> plan_parallax_tour(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kPlanSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t width, a.get<std::uint32_t>(0));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t height, a.get<std::uint32_t>(1));
  QUORB_ASSIGN_OR_RETURN(quorb::wcs::Wcs wcs, a.get<quorb::wcs::Wcs>(2));
  QUORB_ASSIGN_OR_RETURN(std::optional<std::filesystem::path> objects,
                         a.get<std::optional<std::filesystem::path>>(3, std::nullopt));
  quorb_parallax::pipeline::AutoTour request;
  // Targets and motion settings are written straight into the request; when targets is omitted, it
  // stays nullopt.
  QUORB_ASSIGN_OR_RETURN(request.targets, a.get<std::optional<std::uint64_t>>(5, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(request.hold, a.get<double>(6, 1.5));
  QUORB_ASSIGN_OR_RETURN(request.motion, a.get<double>(7, 1.0));
  // The size is read as a raw object, which is null when omitted, so that a string, a tuple or
  // None can all be handled.
  QUORB_ASSIGN_OR_RETURN(auto frame, tour_frame_size(a.object(4)));
  // The planner reads wcs, objects, frame and request by reference from this frame while the lock
  // is released.
  auto planned = without_gil([&] {
    return quorb_parallax::tour::plan_tour_in(wcs, width, height, objects, frame.first,
                                              frame.second, request, nullptr);
  });
  if (!planned) return raise(PyExc_RuntimeError, planned.error().message());
  QUORB_ASSIGN_OR_RETURN(Ref result, checked(PyDict_New()));
  // list_of builds one dict per stop in the planner's order.
  QUORB_TRY(set_item(result.get(), "tour", list_of(planned->stops, stop_dict)));
  QUORB_TRY(set_item(result.get(), "focus", point(planned->focus)));
  QUORB_TRY(set_item(result.get(), "focus_name", to_python(planned->focus_name)));
  return result;
}

constexpr const char* kPlanDoc =
    "plan_parallax_tour(width, height, wcs, *, objects=None, size=None, targets=None, "
    "hold=1.5, motion=1.0)\n--\n\n"
    "Plan a tour of the catalogued objects in a `width` \xC3\x97 `height` image\n"
    "whose sky `wcs` gives, for frames of `size`, to edit before making the\n"
    "video: every target worth a visit (or the `targets` most worth it),\n"
    "visited in a short round from the whole image and back to a final\n"
    "drift, staying `hold` seconds at each and turning and panning as much\n"
    "as `motion` says. Returns a dict: `tour`, the stops as dicts (`name`,\n"
    "`focus`, `dolly`, `zoom`, `rotate_deg`, `pan`, `travel`, `hold`,\n"
    "`spin_deg`, `push`, and `title`, the target's name, which\n"
    "`tour_titles=True` shows), and `focus` with\n"
    "`focus_name`, the target most worth a visit, where the nebula's distance\n"
    "is best taken. Drop, move or change stops, then pass `tour=plan[\"tour\"],\n"
    "distance_focus=plan[\"focus\"]` to `ParallaxVideo`.";

// The docstring's first line, followed by "--", gives Python the call signature.
PyMethodDef kPlanDef = function_def<plan_parallax_tour>("plan_parallax_tour", kPlanDoc);

}  // namespace

// The video classes are added before plan_parallax_tour, and if adding the classes fails, the
// function is never added.
PyResult<void> register_parallax(PyObject* module) {
  QUORB_TRY(add_video_classes(module));
  return add_function(module, &kPlanDef);
}

}  // namespace quorb_py::parallax
