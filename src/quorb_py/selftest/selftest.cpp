// Test-only module `_quorb_selftest`: exposes the binding layer, the NumPy helpers and the shared
// statistics to pytest, so they can be checked against NumPy and ERFA. Never installed.
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorb/minor_bodies.hpp"
#include "quorb_imgproc/components.hpp"
#include "quorb_py/arrays.hpp"
#include "quorb_py/arrays_u8.hpp"
#include "quorb_py/binding/binding.hpp"
#include "quorb_py/binding/ndarray.hpp"
#include "quorb_py/selftest/color_calibration.hpp"
#include "quorb_py/selftest/parallax.hpp"
#include "quorb_py/selftest/drizzle.hpp"
#include "quorb_stats/stats.hpp"

namespace quorb_py::selftest {
namespace {

using namespace binding;

// An empty optional becomes None, and otherwise the value goes through to_python.
template <typename T>
PyResult<Ref> optional_to_python(const std::optional<T>& v) {
  if (!v) return none();
  return to_python(*v);
}

// Converts each element with to_python and appends it. A failed conversion or append returns at
// once, and the partly built list is dropped.
template <typename T>
PyResult<Ref> list_of(const std::vector<T>& values) {
  QUORB_ASSIGN_OR_RETURN(Ref list, checked(PyList_New(0)));
  for (const T& v : values) {
    QUORB_ASSIGN_OR_RETURN(Ref item, to_python(v));
    if (PyList_Append(list.get(), item.get()) != 0) return raised();
  }
  return list;
}

// --- statistics -------------------------------------------------------------------------------

constexpr Param kValues[] = {{"values"}};
// Only values is taken, by position or by keyword.
constexpr Signature kMedianF64{"median_f64", kValues, 1};
PyResult<Ref> median_f64(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kMedianF64, args, kw));
  QUORB_ASSIGN_OR_RETURN(auto values, a.get<std::vector<double>>(0));
  // Returns None whenever quorb_stats::median_f64 yields an empty optional.
  return optional_to_python(quorb_stats::median_f64(values));
}

constexpr Signature kMedianInPlace{"median_in_place", kValues, 1};
PyResult<Ref> median_in_place(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kMedianInPlace, args, kw));
  QUORB_ASSIGN_OR_RETURN(auto values, a.get<std::vector<float>>(0));
  // The vector is a local copy of the input, which median_in_place may reorder.
  auto m = quorb_stats::median_in_place(values);
  // Returns the median together with the vector as the call left it, so the in-place side effect
  // can be inspected.
  return tuple_of({optional_to_python(m), list_of(values)});
}

// Both values and centre are required and may be given positionally.
constexpr Param kValuesCentre[] = {{"values"}, {"centre"}};
constexpr Signature kSigmaF64{"robust_sigma_f64", kValuesCentre, 2};
PyResult<Ref> robust_sigma_f64(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSigmaF64, args, kw));
  QUORB_ASSIGN_OR_RETURN(auto values, a.get<std::vector<double>>(0));
  QUORB_ASSIGN_OR_RETURN(double centre, a.get<double>(1));
  // An empty optional from the engine comes back as None.
  return optional_to_python(quorb_stats::robust_sigma_f64(values, centre));
}

constexpr Signature kSigmaInPlace{"robust_sigma_in_place", kValuesCentre, 2};
PyResult<Ref> robust_sigma_in_place(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSigmaInPlace, args, kw));
  QUORB_ASSIGN_OR_RETURN(auto values, a.get<std::vector<float>>(0));
  // centre is read as float to match the float vector that robust_sigma_in_place works on.
  QUORB_ASSIGN_OR_RETURN(float centre, a.get<float>(1));
  auto s = quorb_stats::robust_sigma_in_place(values, centre);
  // Like median_in_place, pairs the result with the vector after the call, exposing any
  // reordering.
  return tuple_of({optional_to_python(s), list_of(values)});
}

constexpr Param kDate[] = {{"year"}, {"month"}, {"day"}};
constexpr Signature kJulianDate{"julian_date", kDate, 3};
PyResult<Ref> julian_date(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kJulianDate, args, kw));
  QUORB_ASSIGN_OR_RETURN(std::int32_t year, a.get<std::int32_t>(0));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t month, a.get<std::uint32_t>(1));
  QUORB_ASSIGN_OR_RETURN(double day, a.get<double>(2));
  // year, month and day are passed to quorb::minor_bodies::julian_date unchanged, and its double
  // is returned.
  return to_python(quorb::minor_bodies::julian_date(year, month, day));
}

// --- arrays -----------------------------------------------------------------------------------

constexpr Param kImage[] = {{"image"}};
constexpr Signature kViewInfo{"view_info", kImage, 1};
// Returns (width, height, channels, sample count, sum of samples), so a test can compare the view
// with NumPy's shape and sum.
PyResult<Ref> view_info(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kViewInfo, args, kw));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array arr, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(arrays::FloatImageView v, arrays::float_image_view(arr));
  // The samples are read with the lock released. arr stays alive in this frame, which keeps the
  // viewed memory valid. The sum is accumulated in double.
  double sum = without_gil([&] {
    double s = 0;
    for (float x : v.samples()) s += x;
    return s;
  });
  return tuple_of({to_python(static_cast<unsigned long long>(v.width)),
                   to_python(static_cast<unsigned long long>(v.height)),
                   to_python(static_cast<unsigned long long>(v.channels)),
                   to_python(static_cast<unsigned long long>(v.samples().size())), to_python(sum)});
}

// Accepts a single image argument.
constexpr Signature kLinearImage{"linear_image_roundtrip", kImage, 1};
// Copies an array into a LinearImage and hands its samples back through float_array.
PyResult<Ref> linear_image_roundtrip(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kLinearImage, args, kw));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array arr, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(auto image, arrays::linear_image(std::move(arr)));
  // The shape is read before into_samples moves the samples out of image. After that the image is
  // spent.
  const auto w = image.width(), h = image.height(), c = image.channels();
  return arrays::float_array(w, h, c, std::move(image).into_samples());
}

constexpr Param kShape[] = {{"width"}, {"height"}, {"channels"}, {"count"}};
constexpr Signature kMakeFloat{"make_float_array", kShape, 4};
// Fills the buffer with 0, 1, …, count−1 regardless of the shape, so a count that disagrees with
// width × height × channels is passed straight to float_array.
PyResult<Ref> make_float_array(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kMakeFloat, args, kw));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t w, a.get<std::uint64_t>(0));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t h, a.get<std::uint64_t>(1));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t c, a.get<std::uint64_t>(2));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t n, a.get<std::uint64_t>(3));
  // The cap is 2^24 = 16,777,216. Floats hold every integer up to that value exactly, so every
  // sample equals its index.
  if (n > (1u << 24)) return raise(PyExc_ValueError, "count too large for a test");
  std::vector<float> samples(n);
  for (std::uint64_t i = 0; i < n; ++i) samples[i] = static_cast<float>(i);
  return arrays::float_array(w, h, c, std::move(samples));
}

constexpr Signature kMakeU32{"make_u32_array", kShape, 4};
PyResult<Ref> make_u32_array(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kMakeU32, args, kw));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t w, a.get<std::uint64_t>(0));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t h, a.get<std::uint64_t>(1));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t c, a.get<std::uint64_t>(2));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t n, a.get<std::uint64_t>(3));
  if (n > (1u << 24)) return raise(PyExc_ValueError, "count too large for a test");
  std::vector<std::uint32_t> samples(n);
  // Each sample is 7·i. At the cap, 16,777,216 × 7 = 117,440,512, which still fits in uint32.
  for (std::uint64_t i = 0; i < n; ++i) samples[i] = static_cast<std::uint32_t>(i * 7);
  // This call takes the samples first and then width, height and channels, unlike float_array.
  return arrays::u32_array(samples, w, h, c);
}

// --- connected components -------------------------------------------------------------------

constexpr Param kMask[] = {{"mask"}};
constexpr Signature kComponents{"connected_components", kMask, 1};
// The 8-connected components of a 2-D uint8 mask as (pixels, (min_x, max_x, min_y, max_y),
// (centroid_x, centroid_y), elongation) tuples, in the engine's order.
PyResult<Ref> connected_components(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kComponents, args, kw));
  QUORB_ASSIGN_OR_RETURN(arrays::U8Array mask, a.get<arrays::U8Array>(0));
  // The array is checked here because the engine call below reads raw bytes in row-major order.
  const binding::ArrayFacts f = binding::facts_of(mask.array);
  if (f.ndim != 2 || !f.c_contiguous)
    return raise(PyExc_ValueError, "mask must be a C-contiguous 2-D array");
  // In C order, dims[0] is the number of rows (height) and dims[1] the number of columns (width).
  const auto height = static_cast<std::size_t>(f.dims[0]);
  const auto width = static_cast<std::size_t>(f.dims[1]);
  // The span points into the array's own memory. mask keeps that memory alive while the lock is
  // released.
  std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(f.data), f.size);
  auto comps = without_gil(
      [&] { return quorb_imgproc::components::connected_components(bytes, width, height); });
  QUORB_ASSIGN_OR_RETURN(Ref out, checked(PyList_New(0)));
  for (const auto& c : comps) {
    // The engine's pixel entries are widened to unsigned long long before being turned into a
    // list.
    QUORB_ASSIGN_OR_RETURN(
        Ref pixels, list_of(std::vector<unsigned long long>(c.pixels.begin(), c.pixels.end())));
    QUORB_ASSIGN_OR_RETURN(
        Ref item, tuple_of({Ref(pixels),
                            tuple_of({to_python(static_cast<unsigned long long>(c.min_x)),
                                      to_python(static_cast<unsigned long long>(c.max_x)),
                                      to_python(static_cast<unsigned long long>(c.min_y)),
                                      to_python(static_cast<unsigned long long>(c.max_y))}),
                            tuple_of({to_python(c.centroid[0]), to_python(c.centroid[1])}),
                            to_python(c.elongation)}));
    // A failed append returns at once, and the partial list is dropped.
    if (PyList_Append(out.get(), item.get()) != 0) return raised();
  }
  return out;
}

// --- argument parsing, faults, callbacks ------------------------------------------------------

constexpr Param kProbeParams[] = {
    {"a"}, {"b", kOptional}, {"flag"}, {"count", kOptional}, {"name", kOptional}};
// Only a and b may be positional. flag is a required keyword, while b, count and name fall back to
// the defaults passed to get below.
constexpr Signature kProbe{"probe", kProbeParams, 2};
PyResult<Ref> probe(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kProbe, args, kw));
  QUORB_ASSIGN_OR_RETURN(double av, a.get<double>(0));
  QUORB_ASSIGN_OR_RETURN(double bv, a.get<double>(1, 2.0));
  QUORB_ASSIGN_OR_RETURN(bool flag, a.get<bool>(2));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t count, a.get<std::uint32_t>(3, 0u));
  // A missing name or an explicit None both end up as nullopt and come back as None.
  QUORB_ASSIGN_OR_RETURN(auto name, a.get<std::optional<std::string>>(4, std::nullopt));
  return tuple_of(
      {to_python(av), to_python(bv), to_python(flag), to_python(count), optional_to_python(name)});
}

// A signature with no parameters at all, so any argument is rejected.
constexpr Signature kNoArgs{"make_sealed", {}, 0};

// Throws the C++ exception `kind` names, as an engine call would.
[[noreturn]] void throw_kind(const std::string& kind) {
  if (kind == "bad_alloc") throw std::bad_alloc();
  if (kind == "length") {
    std::vector<float> v;
    // Asking for more than max_size() makes std::vector::reserve throw std::length_error.
    v.reserve(v.max_size() + 1);  // the library's own refusal of an impossible size
  }
  // An int is thrown so that the path for exceptions not derived from std::exception can be
  // exercised.
  if (kind == "other") throw 42;
  throw std::logic_error("deliberate fault");
}

constexpr Param kFaultParams[] = {{"kind", kOptional}};
constexpr Signature kFault{"fault", kFaultParams, 1};
// Throws from inside an engine call with the lock released.
PyResult<Ref> fault(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kFault, args, kw));
  // kind defaults to "logic", which reaches the final std::logic_error.
  QUORB_ASSIGN_OR_RETURN(std::string kind, a.get<std::string>(0, std::string("logic")));
  // throw_kind never returns, so how without_gil lets the exception out decides what Python sees.
  // The following line is reached only if that exception does not escape.
  without_gil([&] { throw_kind(kind); });
  return none();
}

constexpr Param kNotifyParams[] = {{"callback"}, {"kind", kOptional}, {"worker", kOptional}};
constexpr Signature kNotify{"notify", kNotifyParams, 2};
// Invokes `callback(1)` with the lock released, on the calling thread or a worker, with an
// argument builder that throws `kind` ("none": builds the arguments); returns whether the
// invocation succeeded, or raises what was stored.
PyResult<Ref> notify(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kNotify, args, kw));
  // The Callback is built while the lock is still held.
  Callback callback(a.object(0));
  QUORB_ASSIGN_OR_RETURN(std::string kind, a.get<std::string>(1, std::string("none")));
  QUORB_ASSIGN_OR_RETURN(bool on_worker, a.get<bool>(2, false));
  const bool ok = without_gil([&] {
    bool result = false;
    auto call = [&] {
      // When kind is not "none", the argument builder throws before any Python object is made.
      // With "none" it builds the tuple (1,).
      result = callback.invoke([&]() -> PyResult<Ref> {
        if (kind != "none") throw_kind(kind);
        return tuple_of({to_python(1)});
      });
    };
    if (on_worker) {
      // The jthread joins when this block ends, so the worker's write to result finishes before
      // result is returned.
      std::jthread worker(call);
    } else {
      call();
    }
    return result;
  });
  // Any error stored during the invocation is raised here, after the lock is held again. Otherwise
  // the boolean outcome is returned.
  QUORB_TRY(callback.restore_error());
  return to_python(ok);
}

constexpr Param kPollParams[] = {
    {"cancel", kOptional}, {"polls", kOptional}, {"worker", kOptional}};
// All three parameters are optional, and worker can only be given as a keyword.
constexpr Signature kPoll{"poll", kPollParams, 2};
// Polls `cancel` with the lock released, on the calling thread or on a worker thread, as
// long-running engine calls do; returns the polls made before cancellation, or raises what the
// callback (or a pending signal) raised.
PyResult<Ref> poll(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kPoll, args, kw));
  Callback cancel(a.object(0));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t polls, a.get<std::uint32_t>(1, 5u));
  QUORB_ASSIGN_OR_RETURN(bool on_worker, a.get<bool>(2, false));
  std::uint32_t done = without_gil([&] {
    std::uint32_t n = 0;
    auto loop = [&] {
      // Stops after polls polls, or sooner if poll_cancel returns true. With polls = 5 and a
      // callback that first returns true on its third call, n ends at 2. When polls is reached
      // first, the short-circuit skips a sixth poll.
      while (n < polls && !cancel.poll_cancel()) {
        ++n;
        // A 1 ms pause between polls spaces them out in time.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    if (on_worker) {
      // The worker joins at the end of this block, so n is final before it is returned.
      std::jthread worker(loop);
    } else {
      loop();
    }
    return n;
  });
  // Whatever the cancel callback raised is raised again here, with the lock held, before the count
  // is returned.
  QUORB_TRY(cancel.restore_error());
  return to_python(done);
}

// --- classes ----------------------------------------------------------------------------------

struct Counter {
  // The counter's value. hold increments it under an exclusive borrow, and read reads it under a
  // shared borrow.
  long long value = 0;
};

constexpr Param kCounterParams[] = {{"start", kOptional}};
constexpr Signature kCounterNew{"Counter", kCounterParams, 1};
PyResult<Ref> counter_new(PyTypeObject* type, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kCounterNew, args, kw));
  // start defaults to 0.
  QUORB_ASSIGN_OR_RETURN(std::int64_t start, a.get<std::int64_t>(0, 0));
  return wrap_as<Counter>(type, Counter{start});
}

constexpr Param kHoldParams[] = {{"seconds"}};
constexpr Signature kHold{"hold", kHoldParams, 1};
// A mutating call that keeps its exclusive borrow while the lock is released.
PyResult<Ref> counter_hold(PyObject* self, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kHold, args, kw));
  QUORB_ASSIGN_OR_RETURN(double seconds, a.get<double>(0));
  // The exclusive borrow is held until the function returns, sleep included. Any other call on the
  // same object during that time finds the borrow already taken.
  QUORB_ASSIGN_OR_RETURN(auto borrow, instance_of<Counter>(self).borrow.exclusive());
  Counter& c = value_of<Counter>(self);
  without_gil([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    ++c.value;
  });
  // c.value is read back with the lock held and while the borrow is still active.
  return to_python(c.value);
}

constexpr Signature kRead{"read", kHoldParams, 1};
// A reading call that keeps its shared borrow while the lock is released.
PyResult<Ref> counter_read(PyObject* self, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kRead, args, kw));
  QUORB_ASSIGN_OR_RETURN(double seconds, a.get<double>(0));
  // A shared borrow lets several reads overlap, but not a concurrent hold.
  QUORB_ASSIGN_OR_RETURN(auto borrow, instance_of<Counter>(self).borrow.shared());
  const Counter& c = value_of<Counter>(self);
  long long v = without_gil([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return c.value;
  });
  return to_python(v);
}

// The null entry ends the method table.
PyMethodDef kCounterMethods[] = {
    {"hold", as_cfunction(&function_entry<counter_hold>), METH_VARARGS | METH_KEYWORDS,
     "hold(seconds)\n--\n\nIncrement after sleeping with an exclusive borrow."},
    {"read", as_cfunction(&function_entry<counter_read>), METH_VARARGS | METH_KEYWORDS,
     "read(seconds)\n--\n\nRead after sleeping with a shared borrow."},
    {nullptr, nullptr, 0, nullptr},
};

// Has no fields. The class is registered without a constructor.
struct Sealed {};

// Since Sealed has no constructor, this function is how Python obtains an instance.
PyResult<Ref> make_sealed(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kNoArgs, args, kw));
  (void)a;
  return wrap<Sealed>(Sealed{});
}

PyMethodDef kFunctions[] = {
    function_def<median_f64>("median_f64", "median_f64(values)\n--\n\n"),
    function_def<median_in_place>("median_in_place", "median_in_place(values)\n--\n\n"),
    function_def<robust_sigma_f64>("robust_sigma_f64", "robust_sigma_f64(values, centre)\n--\n\n"),
    function_def<robust_sigma_in_place>("robust_sigma_in_place",
                                        "robust_sigma_in_place(values, centre)\n--\n\n"),
    function_def<julian_date>("julian_date", "julian_date(year, month, day)\n--\n\n"),
    function_def<view_info>("view_info", "view_info(image)\n--\n\n"),
    function_def<linear_image_roundtrip>("linear_image_roundtrip",
                                         "linear_image_roundtrip(image)\n--\n\n"),
    function_def<make_float_array>("make_float_array",
                                   "make_float_array(width, height, channels, count)\n--\n\n"),
    function_def<make_u32_array>("make_u32_array",
                                 "make_u32_array(width, height, channels, count)\n--\n\n"),
    function_def<connected_components>("connected_components",
                                       "connected_components(mask)\n--\n\n"),
    function_def<probe>("probe", "probe(a, b=2.0, *, flag, count=0, name=None)\n--\n\n"),
    function_def<fault>("fault", "fault(kind=\"logic\")\n--\n\n"),
    function_def<notify>("notify", "notify(callback, kind=\"none\", *, worker=False)\n--\n\n"),
    function_def<poll>("poll", "poll(cancel=None, polls=5, *, worker=False)\n--\n\n"),
    function_def<make_sealed>("make_sealed", "make_sealed()\n--\n\n"),
};

// Registration happens in a fixed order: the plain functions, the two classes, InternalFault, then
// the color-calibration, parallax and drizzle groups. The first failure stops the rest.
PyResult<void> body(PyObject* m) {
  for (PyMethodDef& def : kFunctions) QUORB_TRY(add_function(m, &def));
  static const ClassSpec counter{"_quorb_selftest.Counter",
                                 "Counter(start=0)\n--\n\nA mutable test object.", kCounterMethods,
                                 nullptr, &new_entry<counter_new>};
  QUORB_TRY(add_class(m, class_type<Counter>(counter)));
  static const ClassSpec sealed{"_quorb_selftest.Sealed", "A class without a constructor."};
  QUORB_TRY(add_class(m, class_type<Sealed>(sealed)));
  // Exposes the binding layer's internal fault type by borrowed reference, so Python can catch it.
  QUORB_TRY(add(m, "InternalFault", Ref::borrow(internal_fault_type())));
  QUORB_TRY(add_color_calibration(m));
  QUORB_TRY(add_parallax(m));
  QUORB_TRY(add_drizzle(m));
  return {};
}

// The definition lists no methods. Every function is added in body once the module exists.
PyModuleDef kDef = {
    PyModuleDef_HEAD_INIT, "_quorb_selftest", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quorb_py::selftest

PyMODINIT_FUNC PyInit__quorb_selftest() {
  using namespace quorb_py::binding;
  // If body fails, m is dropped with the pending error, and the import fails instead of producing
  // a partly filled module.
  return entry([]() -> PyResult<Ref> {
    QUORB_ASSIGN_OR_RETURN(Ref m, checked(PyModule_Create(&quorb_py::selftest::kDef)));
    QUORB_TRY(quorb_py::selftest::body(m.get()));
    return m;
  });
}
