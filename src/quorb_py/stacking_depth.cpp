// Depth readings of a live stack: SnrSample, LiveStacker.measure_depth and checkpoint_depths.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quorb_base/float_format.hpp"
#include "quorb_py/stacking_values.hpp"
#include "quorb_stacking/stack/depth.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"

namespace quorb_py::stacking {

using namespace binding;
namespace st = quorb_stacking::stack;

namespace {

// Noise of zero or less gives 0.0 instead of a division. For example, a signal of 12.0 over a
// noise of 0.5 gives 24.0.
double snr_of(const st::DepthSample& d) {
  return d.noise > 0 ? d.signal / d.noise : 0.0;
}

// SNR is not a stored field; it is computed on each access from the stored signal and noise.
PyResult<Ref> sample_snr(PyObject* self) {
  return to_python(snr_of(value_of<st::DepthSample>(self)));
}
// Builds a fresh list on each access, with one float per channel.
PyResult<Ref> sample_channel_noise(PyObject* self) {
  return list_of(value_of<st::DepthSample>(self).channel_noise,
                 [](double v) { return to_python(v); });
}

// Noise and signal print with four decimals and SNR with two, so a signal of 12.0 over a noise of
// 0.5 shows snr=24.00.
PyObject* sample_repr(PyObject* self) {
  return entry([&] {
    const st::DepthSample& d = value_of<st::DepthSample>(self);
    using quorb_base::format_fixed;
    return to_python(
        "SnrSample(frames=" + std::to_string(d.frames) + ", noise=" + format_fixed(d.noise, 4) +
        ", signal=" + format_fixed(d.signal, 4) + ", snr=" + format_fixed(snr_of(d), 2) + ")");
  });
}

// Stored fields are read in place. channel_noise needs a list and snr is derived, so both go
// through getters.
PyGetSetDef kSampleGetSet[] = {
    member_row<&st::DepthSample::frames>(
        "frames", "Frames the accumulator had taken when this was measured."),
    member_row<&st::DepthSample::noise>(
        "noise", "Pixel-scale noise of the integration, averaged across channels."),
    member_row<&st::DepthSample::background>("background",
                                             "Median sample, averaged across channels."),
    member_row<&st::DepthSample::signal>(
        "signal", "How far the brightest one percent sits above the background."),
    getter_row<sample_channel_noise>(
        "channel_noise", "Per-channel noise: one entry for mono, three for a debayered stack."),
    getter_row<sample_snr>(
        "snr",
        "This reading's signal against its own noise.\n\nCorrect for one depth. To compare "
        "depths, divide one signal \xe2\x80\x94 normally\nthe deepest measured one \xe2\x80\x94 "
        "by each depth's noise instead. The\nbrightest-percent statistic is itself lifted by "
        "noise where a stack is\nshallow, so reading each depth against its own signal flatters "
        "the\nearly frames."),
    kGetSetEnd,
};

// Built once on the first call. The class supplies no methods and no constructor, only repr.
const ClassSpec& sample_spec() {
  static const ClassSpec spec{
      "quorb.SnrSample",
      "One reading of an accumulator, in the stack's own units. Only ratios\nbetween readings "
      "of the same stack mean anything.",
      nullptr,
      kSampleGetSet,
      nullptr,
      {{Py_tp_repr, reinterpret_cast<void*>(&sample_repr)}}};
  return spec;
}

constexpr Param kTotalParams[] = {{"total"}};
constexpr Signature kCheckpointSig{"checkpoint_depths", kTotalParams, 1};

// Parses total as an unsigned 64-bit count and returns the engine's depths as a list of Python
// ints.
PyResult<Ref> checkpoint_depths(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kCheckpointSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t total, a.get<std::uint64_t>(0));
  return list_of(st::checkpoint_depths(total), [](std::uint64_t v) { return to_python(v); });
}

PyMethodDef kCheckpointDepths = function_def<checkpoint_depths>(
    "checkpoint_depths",
    "checkpoint_depths(total)\n--\n\n"
    "The depths a build of ``total`` frames should measure at: the doubling\nladder, and the "
    "full set.\n\nDoubling keeps the count of measurements logarithmic, so a five-hundred\nframe "
    "stack is interrupted nine times rather than five hundred, and the\npoints still spread "
    "evenly on a log axis.");

}  // namespace

const char* const kMeasureDepthDoc =
    "measure_depth($self)\n--\n\n"
    "Read how deep this stack is, without copying the accumulator.\n\nReturns ``None`` when "
    "the frame is too small or too little of it is\ncovered to measure \xe2\x80\x94 an ordinary "
    "answer early in a build, not an error.\nCall it at the depths :func:`checkpoint_depths` "
    "names.";

// Parsed against a signature with no parameters, so any argument is refused before the stack is
// read.
PyResult<Ref> measure_depth(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Signature kSig{"measure_depth", {}, 0};
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSig, args, kwargs));
  // read_live_stack holds a shared borrow and raises if the stack is finished. The measurement
  // runs without the GIL, and an empty result becomes None rather than an error.
  return read_live_stack(self, [](const st::LiveStacker& s) -> PyResult<Ref> {
    std::optional<st::DepthSample> d = without_gil([&] { return st::measure_depth(s); });
    if (!d) return none();
    return wrap<st::DepthSample>(std::move(*d));
  });
}

// Registers the engine's DepthSample directly as SnrSample, with no wrapper struct in between.
PyResult<void> add_snr_sample(PyObject* module) {
  return add_class(module, class_type<st::DepthSample>(sample_spec()));
}

PyResult<void> add_checkpoint_depths(PyObject* module) {
  return add_function(module, &kCheckpointDepths);
}

}  // namespace quorb_py::stacking
