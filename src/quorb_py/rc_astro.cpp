// Python RC Astro tools: locating rc-astro, reading a tool's contract, running a tool on a file
// and splitting an in-memory image into starless and stars, with the callback machinery that
// parks the first exception of progress, cancel or a signal handler.
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorb_base/debug_text.hpp"
#include "quorb_base/utf8.hpp"
#include "quorb_py/arrays.hpp"
#include "quorb_py/arrays_color.hpp"
#include "quorb_py/binding/binding.hpp"
#include "quorb_py/registration.hpp"
#include "quorb_rcastro/cli.hpp"
#include "quorb_rcastro/process_image.hpp"
#include "quorb_rcastro/run.hpp"
#include "quorb_rcastro/schema.hpp"

namespace quorb_py::rc_astro {
namespace {

using namespace binding;
namespace fs = std::filesystem;
namespace rc = quorb_rcastro;

// The host name reported to the tool when the caller passes no host.
constexpr const char* kPythonHost = "quorb-py-0.29.0";
// The search skips relative and empty PATH entries on purpose (they stand for the working
// directory, where anyone may have put a program): the message says so, since a PATH that
// holds the program only that way finds nothing.
constexpr const char* kNotFound =
    "rc-astro was not found on PATH (relative and empty PATH entries are not searched)";

// ParameterBox, SchemaBox and RunBox hold engine values inside the Python objects of
// RcAstroParameter, RcAstroSchema and RcAstroRun; the getter tables below read through them.
struct ParameterBox {
  rc::ExternalToolParameter parameter;
};
struct SchemaBox {
  rc::ExternalToolSchema schema;
};
struct RunBox {
  rc::ExternalToolRun run;
  // The version from the schema read in the same call, kept beside the run for the cli_version
  // getter.
  std::string cli_version;
};

// Failures of the external tool surface as RuntimeError carrying the engine's message.
std::unexpected<Raised> raise_engine(const quorb_rcastro::Error& e) {
  return raise(PyExc_RuntimeError, e.message());
}

// --- the two callbacks ---------------------------------------------------------------------------

// The callables of one call, borrowed from the call's arguments (which outlive the engine call),
// and the first exception they raise.
struct Callbacks {
  // Mutable because report and the poll run through a const Callbacks; only the first exception
  // raised is kept.
  mutable FirstError error;
  PyObject* cancel = nullptr;
  PyObject* progress = nullptr;

  // None becomes null, so later code tests a single sentinel for an absent callable.
  Callbacks(PyObject* cancel_fn, PyObject* progress_fn)
      : cancel(cancel_fn == Py_None ? nullptr : cancel_fn),
        progress(progress_fn == Py_None ? nullptr : progress_fn) {}

  // Called from the engine while the lock is released. It takes the lock, calls progress with the
  // fraction as a float, and parks any failure from the float creation or from the call. The
  // callable's return value is dropped.
  void report(float fraction) const {
    if (progress == nullptr) return;
    const GilHeld held;
    const Ref arg = Ref::steal(PyFloat_FromDouble(static_cast<double>(fraction)));
    const Ref result =
        arg ? Ref::steal(PyObject_CallFunctionObjArgs(progress, arg.get(), nullptr)) : Ref();
    if (!result) error.park();
  }

  // The closures capture this, so the Callbacks must outlive every poll and report built from it.
  // Each function below declares them in the same scope as their use.
  [[nodiscard]] rc::CancelPoll cancel_poll() const {
    return [this] { return stop_requested(cancel, error); };
  }
  [[nodiscard]] rc::ProgressReport progress_report() const {
    return [this](float f) { report(f); };
  }
};

// --- conversions ---------------------------------------------------------------------------------

PyResult<rc::RcAstroCli> cli(const std::optional<fs::path>& executable,
                             const std::optional<std::string>& host) {
  // An explicit executable is used without a PATH search; otherwise, when the search finds
  // nothing, FileNotFoundError is raised with kNotFound.
  rc::RcAstroCli runner;
  if (executable) {
    runner = rc::RcAstroCli::create(*executable);
  } else {
    std::optional<rc::RcAstroCli> found = rc::RcAstroCli::locate();
    if (!found) return raise(PyExc_FileNotFoundError, kNotFound);
    runner = *std::move(found);
  }
  runner.host = host.value_or(kPythonHost);
  return runner;
}

// One value of `parameters`: a bool, else a 64-bit integer, else a real number.
PyResult<rc::ExternalParameterValue> parameter_value(const std::string& name, PyObject* value) {
  // Conversions are tried in order: bool, then 64-bit integer, then real. Each refused try is
  // cleared unless must_propagate says its exception must go on.
  if (auto b = FromPy<bool>::convert(value)) return rc::ExternalParameterValue(*b);
  if (must_propagate()) return raised();
  PyErr_Clear();
  if (auto i = FromPy<std::int64_t>::convert(value)) return rc::ExternalParameterValue(*i);
  if (must_propagate()) return raised();
  PyErr_Clear();
  const double x = PyFloat_AsDouble(value);
  // PyFloat_AsDouble signals failure as -1.0 with an exception set, so a genuine -1.0 with no
  // exception is still accepted.
  if (!(x == -1.0 && PyErr_Occurred())) return rc::ExternalParameterValue(x);
  if (must_propagate()) return raised();
  PyErr_Clear();
  // All three tries were refused, so the message names the parameter.
  return raise(PyExc_ValueError,
               "parameter " + quorb_base::debug_quoted(name) + " must be a bool, int, or float");
}

PyResult<std::vector<std::pair<std::string, rc::ExternalParameterValue>>> parameter_values(
    PyObject* dict) {
  std::vector<std::pair<std::string, rc::ExternalParameterValue>> out;
  // No parameters dict gives an empty list; entries otherwise keep the dict's iteration order.
  if (dict == nullptr) return out;
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    Ref k = Ref::borrow(key), v = Ref::borrow(value);  // kept alive across conversions
    QUORB_ASSIGN_OR_RETURN(std::string name, FromPy<std::string>::convert(k.get()));
    QUORB_ASSIGN_OR_RETURN(rc::ExternalParameterValue x, parameter_value(name, v.get()));
    out.emplace_back(std::move(name), x);
  }
  return out;
}

// `parameters=`: None or a dict (borrowed); anything else fails as a dict conversion.
PyResult<PyObject*> dict_arg(const Args& a, std::size_t i) {
  // Absent and None both mean no parameters.
  if (!a.has(i) || a.object(i) == Py_None) return static_cast<PyObject*>(nullptr);
  PyObject* o = a.object(i);
  if (!PyDict_Check(o)) {
    // The TypeError text matches the other dict refusals; prefix_type_error then adds the
    // argument's name to it.
    raise(PyExc_TypeError, "'" + type_name(o) + "' object cannot be converted to 'PyDict'");
    prefix_type_error(a.name(i));
    return raised();
  }
  return o;
}

// An absent callable reads as None, which Callbacks turns into null.
PyObject* callable_arg(const Args& a, std::size_t i) {
  return a.has(i) ? a.object(i) : Py_None;
}

// --- RcAstroParameter ----------------------------------------------------------------------------

const rc::ExternalToolParameter& param_of(PyObject* self) {
  return value_of<ParameterBox>(self).parameter;
}

PyResult<Ref> parameter_type(PyObject* self) {
  // Parameter kinds are float, int and bool; any kind that is neither float nor int is reported as
  // bool.
  const auto& kind = param_of(self).kind;
  if (std::holds_alternative<rc::FloatKind>(kind)) return to_python("float");
  if (std::holds_alternative<rc::IntKind>(kind)) return to_python("int");
  return to_python("bool");
}

PyResult<Ref> parameter_default(PyObject* self) {
  const auto& kind = param_of(self).kind;
  if (const auto* f = std::get_if<rc::FloatKind>(&kind)) return to_python(f->default_value);
  if (const auto* i = std::get_if<rc::IntKind>(&kind))
    return to_python(static_cast<long long>(i->default_value));
  return to_python(std::get<rc::BoolKind>(kind).default_value);
}

// A bound as a float; None for a missing bound (an infinity, or an integer extreme).
PyResult<Ref> parameter_bound(PyObject* self, bool upper) {
  // Example: a float range from 0 to infinity gives min 0.0 and max None, and an int max of 100
  // gives 100.0. Bool parameters have no bounds and give None.
  const auto& kind = param_of(self).kind;
  if (const auto* f = std::get_if<rc::FloatKind>(&kind)) {
    const double b = upper ? f->max : f->min;
    if (!std::isfinite(b)) return none();
    return to_python(b);
  }
  if (const auto* i = std::get_if<rc::IntKind>(&kind)) {
    const std::int64_t b = upper ? i->max : i->min;
    // An int64 extreme stands for an open end on that side.
    if (b == (upper ? std::numeric_limits<std::int64_t>::max()
                    : std::numeric_limits<std::int64_t>::min()))
      return none();
    return to_python(static_cast<double>(b));
  }
  return none();
}
PyResult<Ref> parameter_min(PyObject* self) {
  return parameter_bound(self, false);
}
PyResult<Ref> parameter_max(PyObject* self) {
  return parameter_bound(self, true);
}

using P = rc::ExternalToolParameter;
// member_row entries expose fields of the boxed parameter directly; getter_row entries compute
// type, default and bounds from the kind.
PyGetSetDef kParameterGetSet[] = {
    member_row<&ParameterBox::parameter, &P::name>("name"),
    member_row<&ParameterBox::parameter, &P::flag>("flag"),
    member_row<&ParameterBox::parameter, &P::label>("label"),
    member_row<&ParameterBox::parameter, &P::description>("description"),
    getter_row<parameter_type>("type"),
    getter_row<parameter_default>("default"),
    getter_row<parameter_min>("min"),
    getter_row<parameter_max>("max"),
    kGetSetEnd,
};

// Built once on first use and returned by reference for class_type.
const ClassSpec& parameter_spec() {
  static const ClassSpec spec{
      "quorb.RcAstroParameter",
      "One schema parameter: its request name, CLI flag (absent for GUI-only\n"
      "parameters), display strings, type (\"float\", \"bool\", or \"int\"), default,\n"
      "and range.",
      nullptr, kParameterGetSet};
  return spec;
}

// --- RcAstroSchema -------------------------------------------------------------------------------

PyResult<Ref> schema_parameters(PyObject* self) {
  // Each access builds a new list, wrapping a copy of each parameter in its own RcAstroParameter.
  return list_of(value_of<SchemaBox>(self).schema.parameters,
                 [](const rc::ExternalToolParameter& p) { return wrap<ParameterBox>({p}); });
}

PyResult<Ref> schema_ml_version(PyObject* self) {
  const auto& v = value_of<SchemaBox>(self).schema.ml_version;
  // An absent ml_version reads as None.
  if (!v) return none();
  return to_python(static_cast<long long>(*v));
}

using S = rc::ExternalToolSchema;
// contract_version exposes the schema's schema_version field under another name.
PyGetSetDef kSchemaGetSet[] = {
    member_row<&SchemaBox::schema, &S::schema_version>("contract_version"),
    member_row<&SchemaBox::schema, &S::cli_version>("cli_version"),
    member_row<&SchemaBox::schema, &S::key>("key"),
    member_row<&SchemaBox::schema, &S::name>("name"),
    getter_row<schema_ml_version>("ml_version"),
    getter_row<schema_parameters>("parameters"),
    kGetSetEnd,
};

const ClassSpec& schema_spec() {
  static const ClassSpec spec{
      "quorb.RcAstroSchema",
      "One tool's live contract, read from `rc-astro <tool> --json`: its versions\n"
      "and its parameters. `cli_version` and `ml_version` belong in any cache key a\n"
      "caller builds \xe2\x80\x94 an upgrade changes the output for identical inputs.",
      nullptr, kSchemaGetSet};
  return spec;
}

// --- RcAstroRun ----------------------------------------------------------------------------------

PyResult<Ref> run_primary(PyObject* self) {
  // The output path is returned as a path object, and so is each sidecar.
  return path_object(value_of<RunBox>(self).run.output);
}
PyResult<Ref> run_sidecars(PyObject* self) {
  return list_of(value_of<RunBox>(self).run.sidecars, path_object);
}
PyResult<Ref> run_warnings(PyObject* self) {
  return list_of(value_of<RunBox>(self).run.warnings,
                 [](const std::string& w) { return to_python(w); });
}

using R = rc::ExternalToolRun;
PyGetSetDef kRunGetSet[] = {
    getter_row<run_primary>("primary"),
    getter_row<run_sidecars>("sidecars"),
    member_row<&RunBox::run, &R::device>("device"),
    getter_row<run_warnings>("warnings"),
    member_row<&RunBox::cli_version>("cli_version"),
    kGetSetEnd,
};

const ClassSpec& run_spec() {
  static const ClassSpec spec{
      "quorb.RcAstroRun",
      "What a run wrote: the requested output, any sidecars (StarXTerminator's\n"
      "stars image), the compute device the tool reported, and its warnings.",
      nullptr, kRunGetSet};
  return spec;
}

// --- functions -----------------------------------------------------------------------------------

PyResult<Ref> rc_astro_locate(PyObject*, PyObject*) {
  // Returns None when nothing is found, rather than raising as the other functions do through cli.
  std::optional<rc::RcAstroCli> found = rc::RcAstroCli::locate();
  if (!found) return none();
  // The executable's native path passes through utf8_lossy before it becomes a Python str.
  return to_python(quorb_base::utf8_lossy(found->executable.native()));
}

// Wraps the call through entry for the kFunctions entry that takes no arguments.
PyObject* locate_entry(PyObject* self, PyObject* unused) noexcept {
  return entry([&] { return rc_astro_locate(self, unused); });
}

constexpr Param kSchemaParams[] = {{"tool"}, {"executable", kOptional}};
// tool is the one positional parameter; executable is keyword-only.
constexpr Signature kSchemaSig{"rc_astro_tool_schema", kSchemaParams, 1};
PyResult<Ref> rc_astro_tool_schema(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSchemaSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(std::string tool, a.get<std::string>(0));
  QUORB_ASSIGN_OR_RETURN(auto executable, a.get<std::optional<fs::path>>(1, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(rc::RcAstroCli runner, cli(executable, std::nullopt));
  // No callables: the poll still turns Ctrl-C into KeyboardInterrupt and stops the request.
  const Callbacks callbacks(nullptr, nullptr);
  const rc::CancelPoll poll = callbacks.cancel_poll();
  // The schema is read with the lock released, and the poll can stop it.
  auto schema = without_gil([&] { return runner.tool_schema(tool, poll); });
  // A parked exception, such as KeyboardInterrupt from the poll, is raised before the engine's own
  // error.
  QUORB_TRY(callbacks.error.restore());
  if (!schema) return raise_engine(schema.error());
  return wrap<SchemaBox>({*std::move(schema)});
}

constexpr Param kProcessParams[] = {{"tool"},
                                    {"input"},
                                    {"output"},
                                    {"parameters", kOptional},
                                    {"device", kOptional},
                                    {"executable", kOptional},
                                    {"host", kOptional},
                                    {"progress", kOptional},
                                    {"cancel", kOptional}};
// tool, input and output may be given positionally; the rest are keyword-only.
constexpr Signature kProcessSig{"rc_astro_process_file", kProcessParams, 3};
PyResult<Ref> rc_astro_process_file(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kProcessSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(std::string tool, a.get<std::string>(0));
  QUORB_ASSIGN_OR_RETURN(fs::path input, a.get<fs::path>(1));
  QUORB_ASSIGN_OR_RETURN(fs::path output, a.get<fs::path>(2));
  QUORB_ASSIGN_OR_RETURN(PyObject * parameters, dict_arg(a, 3));
  QUORB_ASSIGN_OR_RETURN(auto device, a.get<std::optional<std::string>>(4, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(auto executable, a.get<std::optional<fs::path>>(5, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(auto host, a.get<std::optional<std::string>>(6, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(rc::RcAstroCli runner, cli(executable, host));
  rc::ExternalToolRequest request{tool, {}, std::move(device)};
  // Parameter values are converted while the lock is still held, since the conversion calls into
  // Python.
  QUORB_ASSIGN_OR_RETURN(request.parameters, parameter_values(parameters));

  // Indices 8 and 7 are cancel and progress, in the order the Callbacks constructor takes them.
  const Callbacks callbacks(callable_arg(a, 8), callable_arg(a, 7));
  const rc::CancelPoll poll = callbacks.cancel_poll();
  const rc::ProgressReport report = callbacks.progress_report();
  std::string cli_version;
  // The schema is read fresh in the same lock-free section, so the run uses the tool's live
  // contract and its cli_version is recorded for RunBox; a schema failure ends the call before
  // anything runs.
  auto run = without_gil([&]() -> std::expected<rc::ExternalToolRun, quorb_rcastro::Error> {
    auto schema = runner.tool_schema(tool, poll);
    if (!schema) return std::unexpected(std::move(schema).error());
    cli_version = schema->cli_version;
    return runner.run_on_file(*schema, request, input, output, poll, report);
  });
  // As in the schema call, a callback exception is raised before the engine error.
  QUORB_TRY(callbacks.error.restore());
  if (!run) return raise_engine(run.error());
  return wrap<RunBox>({*std::move(run), std::move(cli_version)});
}

constexpr Param kSplitParams[] = {{"image"},
                                  {"executable", kOptional},
                                  {"host", kOptional},
                                  {"progress", kOptional},
                                  {"cancel", kOptional}};
constexpr Signature kSplitSig{"rc_astro_split_stars", kSplitParams, 1};
PyResult<Ref> rc_astro_split_stars(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSplitSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array array, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(auto executable, a.get<std::optional<fs::path>>(1, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(auto host, a.get<std::optional<std::string>>(2, std::nullopt));
  // A second reference to the array is kept because linear_image consumes the F32Array.
  const Ref given = array.array;  // for the colour rule, checked after the general image rule
  QUORB_ASSIGN_OR_RETURN(auto image, arrays::linear_image(std::move(array)));
  // Because this check runs after linear_image, an image that breaks both rules reports the
  // general image error.
  QUORB_TRY(arrays::color_array(given.get(), "the image", arrays::ColorTypes::kFloat32));
  QUORB_ASSIGN_OR_RETURN(rc::RcAstroCli runner, cli(executable, host));

  const Callbacks callbacks(callable_arg(a, 4), callable_arg(a, 3));
  const rc::CancelPoll poll = callbacks.cancel_poll();
  const rc::ProgressReport report = callbacks.progress_report();
  // The split always reads the schema of the fixed tool name sxt and runs the request from
  // split_stars_request; the caller passes no tool parameters.
  auto processed = without_gil([&]() -> std::expected<rc::ProcessedImage, quorb_rcastro::Error> {
    auto schema = runner.tool_schema("sxt", poll);
    if (!schema) return std::unexpected(std::move(schema).error());
    return runner.process_image(*schema, image, rc::split_stars_request(), poll, report);
  });
  QUORB_TRY(callbacks.error.restore());
  if (!processed) return raise_engine(processed.error());
  // A run that succeeds but returns no stars image is still an error, since both outputs are
  // needed.
  if (!processed->stars)
    return raise(PyExc_RuntimeError,
                 "external tool sxt: the stars image was requested but the tool wrote none");
  // The tuple holds the processed image first and the stars second, each as a float array.
  return tuple_of({arrays::float_array(std::move(processed->image)),
                   arrays::float_array(std::move(*processed->stars))});
}

// The function table that register_rc_astro adds; locate goes through locate_entry, and the rest
// through function_def.
PyMethodDef kFunctions[] = {
    PyMethodDef{"rc_astro_locate", as_cfunction(&locate_entry), METH_NOARGS,
                "rc_astro_locate()\n--\n\n"
                "The path of the `rc-astro` executable on `PATH`, or `None` when the CLI is\n"
                "not installed. Only absolute `PATH` entries are searched: an empty or\n"
                "relative entry stands for the working directory and is skipped, so a\n"
                "program placed there is never started."},
    function_def<rc_astro_tool_schema>(
        "rc_astro_tool_schema",
        "rc_astro_tool_schema(tool, *, executable=None)\n--\n\n"
        "Read one tool's live contract: `rc-astro <tool> --json`. `tool` is \"bxt\",\n"
        "\"sxt\", or \"nxt\"; `executable` overrides the `PATH` search."),
    function_def<rc_astro_process_file>(
        "rc_astro_process_file",
        "rc_astro_process_file(tool, input, output, *, parameters=None, device=None, "
        "executable=None, host=None, progress=None, cancel=None)\n--\n\n"
        "Run one RC-Astro tool on an image file (FITS, XISF, or TIFF \xe2\x80\x94 whatever the\n"
        "installed CLI accepts), writing `output` and possibly sidecars beside it.\n"
        "`parameters` maps schema names to values (bools for switches \xe2\x80\x94 `False`\n"
        "emits the CLI's `--no-` negation, overriding a true default \xe2\x80\x94 and numbers\n"
        "for the rest; whole numbers are fine for float parameters and vice versa).\n"
        "`progress` is called with a fraction in 0..1 as the tool reports it. Ctrl-C\n"
        "cancels within half a second, as does `cancel` returning true; a child\n"
        "completely silent for ten minutes is killed \xe2\x80\x94 a first run downloads ML\n"
        "models, which `rc-astro download-models` handles ahead of time.\n"
        "StarXTerminator's \"stars\" parameter puts the stars image in `sidecars`."),
    function_def<rc_astro_split_stars>(
        "rc_astro_split_stars",
        "rc_astro_split_stars(image, *, executable=None, host=None, progress=None, "
        "cancel=None)\n--\n\n"
        "Split a stretched image with StarXTerminator into its starless image and\n"
        "unscreened stars, so that screening the stars over the starless image gives\n"
        "back the original: the inputs `quorb.ParallaxVideo` takes. `image` is a\n"
        "float32 array of shape (height, width, 3) from 0 to 1; the two results have\n"
        "the same shape.\n\n"
        "`progress` and `cancel` work as for `rc_astro_process_file`."),
};

}  // namespace

// The three classes are added before the functions; the first failure stops registration and is
// returned.
binding::PyResult<void> register_rc_astro(PyObject* module) {
  QUORB_TRY(add_class(module, class_type<ParameterBox>(parameter_spec())));
  QUORB_TRY(add_class(module, class_type<SchemaBox>(schema_spec())));
  QUORB_TRY(add_class(module, class_type<RunBox>(run_spec())));
  for (PyMethodDef& def : kFunctions) QUORB_TRY(add_function(module, &def));
  return {};
}

}  // namespace quorb_py::rc_astro
