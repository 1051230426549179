// Master frame building: build_bias, build_dark and build_flat with MasterResult.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorb_base/debug_text.hpp"
#include "quorb_py/stacking_values.hpp"
#include "quorb_stacking/master/master_file.hpp"

namespace quorb_py::stacking {

using namespace binding;
namespace fs = std::filesystem;
namespace master = quorb_stacking::master;
using quorb_stacking::Error;

namespace {

// --- MasterResult
// ---------------------------------------------------------------------------------

struct MasterBox {
  // Path the master was written to; the Python output attribute reaches it through master_output,
  // not through a member row.
  fs::path output;
  std::string kind;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;
  std::uint64_t input_frames = 0;
  std::uint64_t accepted_samples = 0;
  std::uint64_t rejected_samples = 0;
  std::uint64_t fallback_pixels = 0;
  bool bias_subtracted = false;
  bool dark_subtracted = false;
  bool normalized = false;
  std::optional<double> exposure_seconds;
  // One (accepted, rejected) pair per entry of the engine's input_statistics, kept in the engine's
  // order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> input_statistics;
};

// Copies the counts, flags and dimensions of a finished MasterFrame into a plain value for the
// Python object; of the image, only its width, height and channel count are kept, never its
// pixels.
MasterBox box_of(fs::path output, const master::MasterFrame& m) {
  MasterBox b;
  b.output = std::move(output);
  // kind is kept as the text that kind_name gives for the enum, so Python reads it as a string.
  b.kind = std::string(master::kind_name(m.kind));
  b.width = m.image.width();
  b.height = m.image.height();
  b.channels = m.image.channels();
  b.input_frames = m.input_frames;
  b.accepted_samples = m.accepted_samples;
  b.rejected_samples = m.rejected_samples;
  b.fallback_pixels = m.fallback_pixels;
  b.bias_subtracted = m.bias_subtracted;
  b.dark_subtracted = m.dark_subtracted;
  b.normalized = m.normalized;
  b.exposure_seconds = m.exposure_seconds;
  for (const master::InputStatistics& s : m.input_statistics)
    b.input_statistics.emplace_back(s.accepted, s.rejected);
  return b;
}

// output needs path_object to become a Python value, which is why it is a getter row and not a
// member row.
PyResult<Ref> master_output(PyObject* self) {
  return path_object(value_of<MasterBox>(self).output);
}
PyResult<Ref> master_statistics(PyObject* self) {
  // Builds a fresh list on each access, with one 2-tuple per pair: stored pairs (10, 2) and (12,
  // 0) come out as [(10, 2), (12, 0)].
  return list_of(value_of<MasterBox>(self).input_statistics, [](const auto& s) {
    return tuple_of({to_python(s.first), to_python(s.second)});
  });
}

// The repr shows only kind, output, input_frames and rejected_samples; debug_quoted quotes the
// kind and the path string.
PyObject* master_repr(PyObject* self) {
  return entry([&] {
    const MasterBox& b = value_of<MasterBox>(self);
    return to_python("MasterResult(kind=" + quorb_base::debug_quoted(b.kind) +
                     ", output=" + quorb_base::debug_quoted(b.output.string()) +
                     ", input_frames=" + std::to_string(b.input_frames) +
                     ", rejected_samples=" + std::to_string(b.rejected_samples) + ")");
  });
}

// Rows are read until the kGetSetEnd sentinel, and each name is a Python attribute; only output
// and input_statistics need a getter to convert their value.
PyGetSetDef kMasterGetSet[] = {
    getter_row<master_output>("output"),
    member_row<&MasterBox::kind>("kind"),
    member_row<&MasterBox::width>("width"),
    member_row<&MasterBox::height>("height"),
    member_row<&MasterBox::channels>("channels"),
    member_row<&MasterBox::input_frames>("input_frames"),
    member_row<&MasterBox::accepted_samples>("accepted_samples"),
    member_row<&MasterBox::rejected_samples>("rejected_samples"),
    member_row<&MasterBox::fallback_pixels>("fallback_pixels"),
    member_row<&MasterBox::bias_subtracted>("bias_subtracted"),
    member_row<&MasterBox::dark_subtracted>("dark_subtracted"),
    member_row<&MasterBox::normalized>("normalized"),
    member_row<&MasterBox::exposure_seconds>("exposure_seconds"),
    getter_row<master_statistics>("input_statistics"),
    kGetSetEnd,
};

// The function-local static builds the spec once, on the first call, and every later call returns
// that same object.
const ClassSpec& master_spec() {
  static const ClassSpec spec{
      "quorb.MasterResult", nullptr, nullptr,
      kMasterGetSet,        nullptr, {{Py_tp_repr, reinterpret_cast<void*>(&master_repr)}}};
  return spec;
}

// --- the three builders
// ---------------------------------------------------------------------------

using OptPath = std::optional<fs::path>;

// The shared body: path checks with the lock held, then the whole build without it, polling
// `cancel` (and pending signals) through the hook; an exception raised there wins over the
// engine's own result.
PyResult<Ref> build(master::MasterFileRequest q, PyObject* cancel) {
  // Every file the build reads goes into one list, images first, then bias and dark when given, so
  // the output check covers the calibration files as well as the images.
  std::vector<fs::path> inputs = q.images;
  for (const OptPath* m : {&q.bias, &q.dark})
    if (*m) inputs.push_back(**m);
  // A failing check returns its error here, before any work runs without the lock.
  QUORB_TRY(check_inputs_against_output(q.output, inputs));
  Callback hook(cancel);
  // hook is captured by reference, and build_master_file returns before hook leaves scope at the
  // end of build.
  q.cancel = [&hook] { return hook.poll_cancel(); };
  auto built = without_gil([&] { return master::build_master_file(q); });
  QUORB_TRY(hook.restore_error());
  // An engine failure becomes a Python exception through stack_error; a success is boxed below.
  if (!built) return stack_error(built.error());
  return wrap<MasterBox>(box_of(q.output, *built));
}

// Arguments common to the three: images, output, the sigmas and cancel at the given indices.
PyResult<master::MasterFileRequest> common(const Args& a, master::MasterKind kind,
                                           std::size_t sigma_low) {
  master::MasterFileRequest q;
  q.kind = kind;
  // A single str for images raises TypeError here, before a.get tries to convert argument 0.
  if (PyUnicode_Check(a.object(0)))
    return raise(PyExc_TypeError, "argument 'images': Can't extract `str` to `Vec`");
  QUORB_ASSIGN_OR_RETURN(q.images, a.get<std::vector<fs::path>>(0));
  QUORB_ASSIGN_OR_RETURN(q.output, a.get<fs::path>(1));
  // sigma_low is the index of the sigma_low parameter, and sigma_high sits right after it: bias
  // passes 2 (indices 2 and 3), dark passes 4 (4 and 5) and flat passes 6 (6 and 7), matching
  // their Param tables; both default to 3.0 and are narrowed to float.
  QUORB_ASSIGN_OR_RETURN(double low, a.get<double>(sigma_low, 3.0));
  QUORB_ASSIGN_OR_RETURN(double high, a.get<double>(sigma_low + 1, 3.0));
  q.sigma_low = static_cast<float>(low);
  q.sigma_high = static_cast<float>(high);
  return q;
}

// Each builder reads its arguments by position in this table, so cancel is index 4 here, the index
// build_bias hands to build.
constexpr Param kBiasParams[] = {{"images"},
                                 {"output"},
                                 {"sigma_low", kOptional},
                                 {"sigma_high", kOptional},
                                 {"cancel", kOptional}};
constexpr Signature kBiasSig{"build_bias", kBiasParams, 2};

// The module argument is unused, and build_bias sets no bias or dark field, so only the images are
// checked against output.
PyResult<Ref> build_bias(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kBiasSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(master::MasterFileRequest q, common(a, master::MasterKind::kBias, 2));
  return build(std::move(q), a.object(4));
}

constexpr Param kDarkParams[] = {{"images"},
                                 {"output"},
                                 {"bias", kOptional},
                                 {"exposure_seconds", kOptional},
                                 {"sigma_low", kOptional},
                                 {"sigma_high", kOptional},
                                 {"cancel", kOptional}};
constexpr Signature kDarkSig{"build_dark", kDarkParams, 2};

PyResult<Ref> build_dark(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kDarkSig, args, kwargs));
  // The sigmas sit at indices 4 and 5 here, after bias (2) and exposure_seconds (3); cancel is 6.
  QUORB_ASSIGN_OR_RETURN(master::MasterFileRequest q, common(a, master::MasterKind::kDark, 4));
  // A bias given here is also added to the inputs that build checks against output.
  QUORB_ASSIGN_OR_RETURN(q.bias, a.get<OptPath>(2, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(q.exposure, a.get<std::optional<double>>(3, std::nullopt));
  return build(std::move(q), a.object(6));
}

constexpr Param kFlatParams[] = {{"images"},
                                 {"output"},
                                 {"bias", kOptional},
                                 {"dark_flat", kOptional},
                                 {"dark_flat_exposure_seconds", kOptional},
                                 {"exposure_seconds", kOptional},
                                 {"sigma_low", kOptional},
                                 {"sigma_high", kOptional},
                                 {"cancel", kOptional}};
constexpr Signature kFlatSig{"build_flat", kFlatParams, 2};

PyResult<Ref> build_flat(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kFlatSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(master::MasterFileRequest q, common(a, master::MasterKind::kFlat, 6));
  QUORB_ASSIGN_OR_RETURN(q.bias, a.get<OptPath>(2, std::nullopt));
  // dark_flat fills the request's dark field, so build checks it against output along with the
  // images and bias.
  QUORB_ASSIGN_OR_RETURN(q.dark, a.get<OptPath>(3, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(q.dark_exposure, a.get<std::optional<double>>(4, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(q.exposure, a.get<std::optional<double>>(5, std::nullopt));
  // An exposure for the dark flat without the dark flat itself is a ValueError; a dark flat
  // without its exposure is accepted.
  if (q.dark_exposure && !q.dark)
    return raise(PyExc_ValueError, "dark_flat_exposure_seconds requires dark_flat");
  return build(std::move(q), a.object(8));
}

// Each docstring is only a signature line followed by a -- line and a blank line, which CPython
// reads as the function's text signature.
PyMethodDef kBuildBias = function_def<build_bias>(
    "build_bias",
    "build_bias(images, output, *, sigma_low=3.0, sigma_high=3.0, cancel=None)\n--\n\n");
PyMethodDef kBuildDark = function_def<build_dark>(
    "build_dark",
    "build_dark(images, output, *, bias=None, exposure_seconds=None, sigma_low=3.0, "
    "sigma_high=3.0, cancel=None)\n--\n\n");
PyMethodDef kBuildFlat = function_def<build_flat>(
    "build_flat",
    "build_flat(images, output, *, bias=None, dark_flat=None, dark_flat_exposure_seconds=None, "
    "exposure_seconds=None, sigma_low=3.0, sigma_high=3.0, cancel=None)\n--\n\n");

}  // namespace

// Registers the MasterResult class, built from master_spec, on module.
PyResult<void> add_master_result(PyObject* module) {
  return add_class(module, class_type<MasterBox>(master_spec()));
}

PyResult<void> add_master_builders(PyObject* module) {
  // QUORB_TRY returns at the first failure, so no later builder is added after one fails.
  QUORB_TRY(add_function(module, &kBuildBias));
  QUORB_TRY(add_function(module, &kBuildDark));
  return add_function(module, &kBuildFlat);
}

}  // namespace quorb_py::stacking
