// The LiveStacker class: construction, feeding, snapshots and finishing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "quorb_base/debug_text.hpp"
#include "quorb_base/paths.hpp"
#include "quorb_py/arrays.hpp"
#include "quorb_py/stacking_live.hpp"
#include "quorb_py/stacking_values.hpp"
#include "quorb_stacking/calibration.hpp"
#include "quorb_stacking/context/live.hpp"
#include "quorb_stacking/fits.hpp"
#include "quorb_stacking/fits_metadata.hpp"
#include "quorb_stacking/pipeline/pipeline.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"
#include "quorb_stacking/stack/open_reference.hpp"
#include "quorb_stacking/stack_inputs.hpp"

namespace quorb_py::stacking {

using namespace binding;
namespace st = quorb_stacking::stack;
namespace fs = std::filesystem;
using quorb_stacking::Error;

namespace {

// Wraps text as a kStacking Error. Each file has its own copy because both sit in an unnamed
// namespace.
Error stacking_error(std::string text) {
  return Error::with_message(Error::Kind::kStacking, std::move(text));
}

// A prepared-only stack refused by a file push: from Python, push is what feeds such a stack.
Error prepared_only_error() {
  return stacking_error(
      "this stack was started from prepared pixels; use push for every later frame");
}

// Shorthand for the instance, giving access to both its borrow flag and its value.
Instance<LiveBox>& live(PyObject* self) {
  return instance_of<LiveBox>(self);
}

// --- construction
// ---------------------------------------------------------------------------------

constexpr const char* kLiveDoc =
    "LiveStacker(reference, *, options=None, bias=None, dark=None, flat=None, "
    "dark_exposure_seconds=None)\n--\n\n";

// Only reference is positional, matching the 1 in kLiveSig. Every other argument is keyword-only.
constexpr Param kLiveParams[] = {{"reference"},       {"options", kOptional},
                                 {"bias", kOptional}, {"dark", kOptional},
                                 {"flat", kOptional}, {"dark_exposure_seconds", kOptional}};
constexpr Signature kLiveSig{"LiveStacker", kLiveParams, 1};

using OptPath = std::optional<fs::path>;

// Validates the arguments with the GIL held. Without the GIL it then loads the masters, opens the
// reference, builds the stacker and records the inputs it read. The result is wrapped as an
// instance of type, the class Python asked to construct.
PyResult<Ref> live_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kLiveSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(fs::path reference, a.get<fs::path>(0));
  QUORB_ASSIGN_OR_RETURN(st::StackOptions options, options_arg(a, 1));
  QUORB_ASSIGN_OR_RETURN(OptPath bias, a.get<OptPath>(2, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(OptPath dark, a.get<OptPath>(3, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(OptPath flat, a.get<OptPath>(4, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(std::optional<double> exposure,
                         a.get<std::optional<double>>(5, std::nullopt));
  // dark_exposure_seconds without dark is refused before any file is read.
  if (exposure && !dark) return raise(PyExc_ValueError, "dark_exposure_seconds requires dark");
  // The reference is copied into an optional so it can sit in the same list as the optional
  // masters.
  const OptPath ref_opt = reference;
  QUORB_TRY(validate_distinct_paths({&ref_opt, &bias, &dark, &flat}));
  auto built = without_gil([&]() -> std::expected<st::LiveStacker, Error> {
    const OptPath inputs[] = {ref_opt, bias, dark, flat};
    // Repeats the distinctness check without the GIL and keeps its list of paths, which are
    // recorded on the stacker below.
    QUORB_ASSIGN_OR_RETURN(std::vector<fs::path> ids, st::distinct_input_paths(inputs));
    QUORB_ASSIGN_OR_RETURN(auto masters,
                           quorb_stacking::calibration::CalibrationMasters::from_fits_paths(
                               bias, dark, flat, exposure));
    QUORB_ASSIGN_OR_RETURN(auto frame, quorb_stacking::fits::FitsFrame::open(reference));
    QUORB_ASSIGN_OR_RETURN(st::LiveStacker s,
                           st::LiveStacker::create(std::move(frame), std::move(masters), options));
    // Recording the reference and the masters as inputs lets push_fits refuse them later as
    // already used.
    for (const fs::path& id : ids) s.record_input_path(id);
    // Stores in the stack's ledger which masters and which exposure the stack was built with.
    s.ledger().set_current_calibration(
        st::CalibrationRecord::from_paths(bias, dark, flat, exposure));
    return s;
  });
  if (!built) return stack_error(built.error());
  return wrap_as<LiveBox>(type, LiveBox{std::move(*built)});
}

constexpr Param kFromArrayParams[] = {{"reference"}, {"options", kOptional}};
constexpr Signature kFromArraySig{"from_array", kFromArrayParams, 1};

// Builds a stack straight from a NumPy reference: no files, no calibration masters, metadata built
// from no headers, and the stack's own alignment. No input path is recorded. The file pushes check
// input_mode and refuse a stack that is in prepared-only mode.
PyResult<Ref> from_array(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kFromArraySig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array array, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(auto image, arrays::linear_image(std::move(array)));
  QUORB_ASSIGN_OR_RETURN(st::StackOptions options, options_arg(a, 1));
  auto built = without_gil([&]() -> std::expected<st::LiveStacker, Error> {
    auto metadata =
        quorb_stacking::fits::metadata_from_headers({}, std::nullopt, std::nullopt, std::nullopt);
    return st::LiveStacker::from_prepared(
        std::move(image), {}, std::move(metadata), {}, options, true,
        st::ReferenceAlignment{st::ReferenceAlignment::Own{std::nullopt}});
  });
  if (!built) return stack_error(built.error());
  // Unlike live_new, this wraps as plain LiveStacker, since a static method has no type argument
  // to follow.
  return wrap<LiveBox>(LiveBox{std::move(*built)});
}

// --- opening against a reference image -----------------------------------------------------------

struct SelectionBox {
  // Index into the candidate list the caller passed.
  std::uint64_t index = 0;
  fs::path path;
  // One (index, path, reason) entry for each candidate that was tried and skipped before the
  // chosen one.
  std::vector<std::tuple<std::uint64_t, fs::path, std::string>> skipped;
};

PyResult<Ref> selection_index(PyObject* self) {
  return to_python(value_of<SelectionBox>(self).index);
}
PyResult<Ref> selection_path(PyObject* self) {
  return path_object(value_of<SelectionBox>(self).path);
}
// Each tuple becomes a Python tuple of int, path and str, in a fresh list on each access.
PyResult<Ref> selection_skipped(PyObject* self) {
  return list_of(value_of<SelectionBox>(self).skipped, [](const auto& t) {
    return tuple_of(
        {to_python(std::get<0>(t)), path_object(std::get<1>(t)), to_python(std::get<2>(t))});
  });
}

// Shows only how many candidates were skipped, not their reasons.
PyObject* selection_repr(PyObject* self) {
  return entry([&] {
    const SelectionBox& b = value_of<SelectionBox>(self);
    return to_python("ChannelReferenceSelection(index=" + std::to_string(b.index) +
                     ", path=" + quorb_base::debug_quoted(b.path.string()) +
                     ", skipped=" + std::to_string(b.skipped.size()) + ")");
  });
}

PyGetSetDef kSelectionGetSet[] = {
    getter_row<selection_index>("index", "Its index in the list given."),
    getter_row<selection_path>("path", "Its path."),
    getter_row<selection_skipped>(
        "skipped", "``(index, path, reason)`` for each earlier light that did not align."),
    kGetSetEnd,
};

const ClassSpec& selection_spec() {
  static const ClassSpec spec{
      "quorb.ChannelReferenceSelection",
      "The channel reference\n:meth:`LiveStacker.open_fits_with_reference_image_candidates` used.",
      nullptr,
      kSelectionGetSet,
      nullptr,
      {{Py_tp_repr, reinterpret_cast<void*>(&selection_repr)}}};
  return spec;
}

constexpr Param kOpenSingleParams[] = {{"reference_image"},
                                       {"channel_reference"},
                                       {"options", kOptional},
                                       {"bias", kOptional},
                                       {"dark", kOptional},
                                       {"flat", kOptional},
                                       {"dark_exposure_seconds", kOptional}};
// Both forms take reference_image and the channel reference (or list of them) positionally. The
// remaining five parameters are keyword-only.
constexpr Signature kOpenSingleSig{"open_fits_with_reference_image", kOpenSingleParams, 2};
constexpr Param kOpenListParams[] = {{"reference_image"},
                                     {"channel_references"},
                                     {"options", kOptional},
                                     {"bias", kOptional},
                                     {"dark", kOptional},
                                     {"flat", kOptional},
                                     {"dark_exposure_seconds", kOptional}};
constexpr Signature kOpenListSig{"open_fits_with_reference_image_candidates", kOpenListParams, 2};

// Shared body of the two open methods. list_form picks the signature, how the second argument is
// read, and whether a selection is returned. Validation runs with the GIL held and opening runs
// without it; the stack is wrapped before the selection.
PyResult<Ref> open_with_reference(PyObject* args, PyObject* kwargs, bool list_form) {
  QUORB_ASSIGN_OR_RETURN(Args a,
                         parse_args(list_form ? kOpenListSig : kOpenSingleSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(fs::path reference_image, a.get<fs::path>(0));
  std::vector<fs::path> candidates;
  if (list_form) {
    // A str is refused up front with a TypeError instead of being passed to the list conversion.
    if (PyUnicode_Check(a.object(1)))
      return raise(PyExc_TypeError, "argument 'channel_references': Can't extract `str` to `Vec`");
    QUORB_ASSIGN_OR_RETURN(candidates, a.get<std::vector<fs::path>>(1));
  } else {
    // The single form wraps its one path in a list, so both forms share the rest of the code.
    QUORB_ASSIGN_OR_RETURN(fs::path one, a.get<fs::path>(1));
    candidates.push_back(std::move(one));
  }
  QUORB_ASSIGN_OR_RETURN(st::StackOptions options, options_arg(a, 2));
  QUORB_ASSIGN_OR_RETURN(OptPath bias, a.get<OptPath>(3, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(OptPath dark, a.get<OptPath>(4, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(OptPath flat, a.get<OptPath>(5, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(std::optional<double> exposure,
                         a.get<std::optional<double>>(6, std::nullopt));
  // Only the list form can reach this, and only with an empty list.
  if (candidates.empty())
    return raise(PyExc_ValueError, "at least one channel reference is required");
  if (exposure && !dark) return raise(PyExc_ValueError, "dark_exposure_seconds requires dark");
  // The reference image and each candidate are checked separately against the masters. Candidates
  // are not compared with each other or with the reference image.
  const OptPath ref_opt = reference_image;
  QUORB_TRY(validate_distinct_paths({&ref_opt, &bias, &dark, &flat}));
  for (const fs::path& c : candidates) {
    const OptPath c_opt = c;
    QUORB_TRY(validate_distinct_paths({&c_opt, &bias, &dark, &flat}));
  }
  // The same distinctness checks run again without the GIL. Their path lists are discarded here.
  auto built = without_gil([&]() -> std::expected<st::OpenedOnReference, Error> {
    const OptPath with_ref[] = {ref_opt, bias, dark, flat};
    QUORB_TRY(st::distinct_input_paths(with_ref));
    for (const fs::path& c : candidates) {
      const OptPath with_light[] = {c, bias, dark, flat};
      QUORB_TRY(st::distinct_input_paths(with_light));
    }
    QUORB_ASSIGN_OR_RETURN(auto masters,
                           quorb_stacking::calibration::CalibrationMasters::from_fits_paths(
                               bias, dark, flat, exposure));
    QUORB_ASSIGN_OR_RETURN(
        st::OpenedOnReference opened,
        st::open_on_reference_image(reference_image, candidates, masters, options));
    // Only the masters are recorded as used inputs. The channel reference is left unrecorded, so
    // pushing it with push_fits, as the method's docs ask, is not refused as a repeat.
    const OptPath master_paths[] = {bias, dark, flat};
    QUORB_ASSIGN_OR_RETURN(std::vector<fs::path> ids, st::distinct_input_paths(master_paths));
    for (const fs::path& id : ids) opened.stacker.record_input_path(id);
    // The reference image is stored as a path identity, separately from the input list.
    opened.stacker.set_reference_image_path(quorb_base::paths::path_identity(reference_image));
    opened.stacker.ledger().set_current_calibration(
        st::CalibrationRecord::from_paths(bias, dark, flat, exposure));
    return opened;
  });
  if (!built) return stack_error(built.error());
  // The stack is wrapped first, and the single form returns it alone.
  QUORB_ASSIGN_OR_RETURN(Ref stack, wrap<LiveBox>(LiveBox{std::move(built->stacker)}));
  if (!list_form) return stack;
  // built->index and each skipped index count within candidates, so they map straight to the
  // caller's paths.
  SelectionBox selection{built->index, candidates[built->index], {}};
  for (const auto& [i, reason] : built->skipped)
    selection.skipped.emplace_back(i, candidates[i], reason);
  return tuple_of({std::move(stack), wrap<SelectionBox>(std::move(selection))});
}

PyResult<Ref> open_single(PyObject*, PyObject* args, PyObject* kwargs) {
  return open_with_reference(args, kwargs, false);
}
PyResult<Ref> open_candidates(PyObject*, PyObject* args, PyObject* kwargs) {
  return open_with_reference(args, kwargs, true);
}

// --- getters and repr
// -----------------------------------------------------------------------------

template <typename Fn>
PyResult<Ref> read_live(PyObject* self, Fn&& fn) {
  QUORB_ASSIGN_OR_RETURN(auto borrow, live(self).borrow.shared());
  const auto& s = live(self).value().stacker;
  if (!s) return raise(PyExc_RuntimeError, kFinished);
  return fn(*s);
}

PyResult<Ref> get_accepted(PyObject* self) {
  return read_live(self, [](const st::LiveStacker& s) { return to_python(s.accepted_frames()); });
}
PyResult<Ref> get_rejected(PyObject* self) {
  return read_live(self, [](const st::LiveStacker& s) { return to_python(s.rejected_frames()); });
}
// True unless the stack is aligned to an external reference image.
PyResult<Ref> get_reference_integrated(PyObject* self) {
  return read_live(self,
                   [](const st::LiveStacker& s) { return to_python(!s.external_reference()); });
}

// A failed borrow propagates through entry. A finished stack prints finished=True instead of its
// shape and counts.
PyObject* live_repr(PyObject* self) {
  return entry([&]() -> PyResult<Ref> {
    QUORB_ASSIGN_OR_RETURN(auto borrow, live(self).borrow.shared());
    const auto& s = live(self).value().stacker;
    if (!s) return to_python("LiveStacker(finished=True)");
    const auto& ref = s->reference();
    return to_python("LiveStacker(shape=" + std::to_string(ref.width()) + "x" +
                     std::to_string(ref.height()) + "x" + std::to_string(ref.channels()) +
                     ", accepted_frames=" + std::to_string(s->accepted_frames()) +
                     ", rejected_frames=" + std::to_string(s->rejected_frames()) + ")");
  });
}

// --- feeding
// --------------------------------------------------------------------------------------

constexpr Param kImageParams[] = {{"image"}};
constexpr Signature kPushSig{"push", kImageParams, 1};

// Holds an exclusive borrow for the whole push, and converts the array while the GIL is held. The
// finished check runs inside the GIL-free section, so a finished stack fails through stack_error
// rather than with the RuntimeError that push_fits raises.
PyResult<Ref> push(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(auto borrow, live(self).borrow.exclusive());
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kPushSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array array, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(auto image, arrays::linear_image(std::move(array)));
  auto& slot = live(self).value().stacker;
  auto done = without_gil([&]() -> std::expected<DispositionBox, Error> {
    if (!slot) return std::unexpected(stacking_error(kFinished));
    QUORB_ASSIGN_OR_RETURN(st::FrameDisposition d, slot->push_linear(std::move(image)));
    // A pushed array has no path, so its disposition carries none.
    return from_engine(std::nullopt, std::move(d));
  });
  if (!done) return stack_error(done.error());
  return disposition_object(std::move(*done));
}

constexpr Param kPathParams[] = {{"path"}};
constexpr Signature kPushFitsSig{"push_fits", kPathParams, 1};

// Refuses a file this stack has already used, comparing it by file identity with every recorded
// input path before any file is read.
PyResult<Ref> push_fits(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(auto borrow, live(self).borrow.exclusive());
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kPushFitsSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(fs::path path, a.get<fs::path>(0));
  auto& slot = live(self).value().stacker;
  if (!slot) return raise(PyExc_RuntimeError, kFinished);
  for (const fs::path& used : slot->input_paths()) {
    if (quorb_base::paths::paths_refer_to_same_file(path, used))
      return raise(PyExc_ValueError,
                   "FITS frame " + path.string() + " has already been used by this stack");
  }
  auto done = without_gil([&]() -> std::expected<DispositionBox, Error> {
    // Checked without the GIL but before the file is opened, so a prepared-only stack never reads
    // the file.
    if (slot->input_mode() == st::FrameInputMode::kPreparedOnly)
      return std::unexpected(prepared_only_error());
    QUORB_ASSIGN_OR_RETURN(auto frame, quorb_stacking::fits::FitsFrame::open(path));
    QUORB_ASSIGN_OR_RETURN(st::FrameDisposition d, slot->push(std::move(frame)));
    // The path is recorded only after push returns a disposition, whether accepted or rejected. A
    // failed open or push leaves it unrecorded, so it can be pushed again.
    slot->record_input_path(path);
    return from_engine(path, std::move(d));
  });
  if (!done) return stack_error(done.error());
  return disposition_object(std::move(*done));
}

constexpr Param kPipelinedParams[] = {{"paths"},
                                      {"workers", kOptional},
                                      {"max_in_flight_bytes", kOptional},
                                      {"normalized_full_scale", kOptional}};
// All four parameters are positional, matching the text signature, which has no star.
constexpr Signature kPipelinedSig{"push_fits_pipelined", kPipelinedParams, 4};

// The pipelined run's outcomes in input order and its counts, or the error that ended it.
struct PipelineRun {
  // One disposition per path in the order given, including paths that failed to read.
  std::vector<DispositionBox> outcomes;
  ReportBox report;
};

// Runs the engine's pipelined push with two callbacks. collect turns each outcome into a
// disposition and checks for Ctrl-C; the stop callback reports whether interrupt has recorded a
// failure.
std::expected<PipelineRun, Error> run_pipelined(st::LiveStacker& s,
                                                const std::vector<fs::path>& paths,
                                                const quorb_stacking::pipeline::PipelineOptions& o,
                                                FirstError& interrupt) {
  PipelineRun run;
  auto collect = [&](const fs::path& given, std::variant<st::FrameDisposition, Error> outcome) {
    // An Error for one frame becomes a failed outcome carrying its message, so the run carries on
    // to the next path.
    if (auto* e = std::get_if<Error>(&outcome)) {
      run.outcomes.push_back(failed_outcome(given, e->message()));
    } else {
      run.outcomes.push_back(
          from_engine(given, std::get<st::FrameDisposition>(std::move(outcome))));
    }
    // Ctrl-C between frames on the integrating thread (the caller's): once a signal handler
    // raised, no further frame is read.
    if (!interrupt.failed()) {
      // The run happens without the GIL, so the GIL is taken back only for the signal check. The
      // check's result is ignored here because interrupt records it and the stop callback reads
      // it.
      const GilHeld held;
      (void)interrupt.check_signals();
    }
  };
  QUORB_ASSIGN_OR_RETURN(
      quorb_stacking::pipeline::PipelineSummary summary,
      s.push_fits_pipelined(paths, o, collect, [&] { return interrupt.failed(); }));
  // The counts come from the engine's summary, not from counting the outcomes.
  run.report = ReportBox{summary.integrated, summary.rejected, summary.failed};
  return run;
}

// Holds an exclusive borrow, parses the options, runs the pipeline without the GIL and returns a
// (dispositions, report) tuple.
PyResult<Ref> push_fits_pipelined(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(auto borrow, live(self).borrow.exclusive());
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kPipelinedSig, args, kwargs));
  if (PyUnicode_Check(a.object(0)))
    return raise(PyExc_TypeError, "argument 'paths': Can't extract `str` to `Vec`");
  QUORB_ASSIGN_OR_RETURN(std::vector<fs::path> paths, a.get<std::vector<fs::path>>(0));
  quorb_stacking::pipeline::PipelineOptions o;
  QUORB_ASSIGN_OR_RETURN(std::optional<std::uint64_t> workers,
                         a.get<std::optional<std::uint64_t>>(1, std::nullopt));
  // Unset workers and budget leave the PipelineOptions defaults in place.
  if (workers) o.workers = static_cast<std::size_t>(*workers);
  QUORB_ASSIGN_OR_RETURN(std::optional<std::uint64_t> budget,
                         a.get<std::optional<std::uint64_t>>(2, std::nullopt));
  if (budget) o.max_in_flight_bytes = *budget;
  // Passed through as an optional. None keeps samples exactly as stored, as the method's docs say.
  QUORB_ASSIGN_OR_RETURN(o.normalized_full_scale, a.get<std::optional<float>>(3, std::nullopt));
  auto& slot = live(self).value().stacker;
  FirstError interrupt;
  // The finished and prepared-only checks run inside this section, so both fail through
  // stack_error as Errors.
  auto done = without_gil([&]() -> std::expected<PipelineRun, Error> {
    if (!slot) return std::unexpected(stacking_error(kFinished));
    if (slot->input_mode() == st::FrameInputMode::kPreparedOnly)
      return std::unexpected(prepared_only_error());
    return run_pipelined(*slot, paths, o, interrupt);
  });
  // interrupt is consulted before the run's own result, so a failure it reports returns first and
  // the dispositions are dropped.
  QUORB_TRY(interrupt.restore());
  if (!done) return stack_error(done.error());
  QUORB_ASSIGN_OR_RETURN(Ref list, list_of(done->outcomes, [](const DispositionBox& d) {
                           return disposition_object(d);
                         }));
  QUORB_ASSIGN_OR_RETURN(Ref report, wrap<ReportBox>(done->report));
  return tuple_of({std::move(list), std::move(report)});
}

// --- the context file ------------------------------------------------------------------------

constexpr Param kPathParam[] = {{"path"}};

// Takes a shared borrow because saving only reads the stack. A finished stack fails inside the
// GIL-free section through stack_error.
PyResult<Ref> save_context(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(auto borrow, live(self).borrow.shared());
  static constexpr Signature kSig{"save_context", kPathParam, 1};
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(fs::path path, a.get<fs::path>(0));
  const auto& slot = live(self).value().stacker;
  auto saved = without_gil([&]() -> std::expected<void, Error> {
    if (!slot) return std::unexpected(stacking_error(kFinished));
    return quorb_stacking::context::save_live_stack(path, *slot);
  });
  if (!saved) return stack_error(saved.error());
  return none();
}

// A static method that builds a new stack from a context file. No existing instance is touched, so
// no borrow is taken.
PyResult<Ref> open_context(PyObject*, PyObject* args, PyObject* kwargs) {
  static constexpr Signature kSig{"open_context", kPathParam, 1};
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(fs::path path, a.get<fs::path>(0));
  auto opened = without_gil([&] { return quorb_stacking::context::open_live_stack(path); });
  if (!opened) return stack_error(opened.error());
  return wrap<LiveBox>(LiveBox{std::move(*opened)});
}

// --- snapshots and finishing
// ----------------------------------------------------------------------

PyResult<Ref> snapshot(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Takes a shared borrow. The snapshot is taken from a live stack that stays usable afterwards,
  // unlike with finish.
  QUORB_ASSIGN_OR_RETURN(auto borrow, live(self).borrow.shared());
  static constexpr Signature kSig{"snapshot", {}, 0};
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSig, args, kwargs));
  const auto& slot = live(self).value().stacker;
  if (!slot) return raise(PyExc_RuntimeError, kFinished);
  auto snap = without_gil([&] { return slot->snapshot(); });
  if (!snap) return stack_error(snap.error());
  return snapshot_object(std::move(*snap));
}

constexpr Param kFinishParams[] = {{"output", kOptional}};
constexpr Signature kFinishSig{"finish", kFinishParams, 1};

// Holds an exclusive borrow. Without output, it consumes the stack into a snapshot at once. With
// output, it first refuses protected paths, then writes from the mean plane, and consumes the
// stack only after the write succeeds.
PyResult<Ref> finish(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(auto borrow, live(self).borrow.exclusive());
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kFinishSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(OptPath output, a.get<OptPath>(0, std::nullopt));
  auto& slot = live(self).value().stacker;
  if (!slot) return raise(PyExc_RuntimeError, kFinished);
  // The stacker is moved out and the slot emptied before the snapshot is built, so the object
  // reads as finished even if into_snapshot fails.
  if (!output) {
    st::LiveStacker stacker = std::move(*slot);
    slot.reset();
    auto snap = without_gil([&] { return st::LiveStacker::into_snapshot(std::move(stacker)); });
    if (!snap) return stack_error(snap.error());
    return snapshot_object(std::move(*snap));
  }
  // An output that is the same file as any protected path raises before anything is written, and
  // the stack is left untouched.
  for (const fs::path& p : slot->protected_paths()) {
    if (quorb_base::paths::paths_refer_to_same_file(*output, p))
      return raise(PyExc_ValueError,
                   "output path must not refer to a stack input or calibration master");
  }
  // The file is written straight from the stack's own mean plane, which is given back as it was:
  // a failed write leaves the stack usable, and no plane is copied for it.
  auto written = without_gil([&]() -> std::expected<void, Error> {
    // A const view of the same stacker, used inside the writer callback for the dimensions, counts
    // and headers.
    const st::LiveStacker& s = *slot;
    return slot->write_finished_mean([&](std::span<const float> mean) {
      return quorb_stacking::fits::write_stack_image_fits_f32(
          *output, s.reference().width(), s.reference().height(), s.reference().channels(), mean,
          s.accepted_frames(), s.rejected_frames(), s.reference_headers());
    });
  });
  // A failed write returns here with the slot still filled, so finish can be called again with
  // another path.
  if (!written) return stack_error(written.error());
  // The stack is consumed only after a successful write; from here on the object reads as
  // finished.
  st::LiveStacker stacker = std::move(*slot);
  slot.reset();
  auto snap = without_gil([&] { return st::LiveStacker::into_snapshot(std::move(stacker)); });
  if (!snap) return stack_error(snap.error());
  return snapshot_object(std::move(*snap));
}

// from_array, the two open methods and open_context are static and build new stacks; the other
// methods act on an existing stack.
PyMethodDef kLiveMethods[] = {
    static_method_def<from_array>("from_array", "from_array(reference, *, options=None)\n--\n\n"),
    static_method_def<open_single>(
        "open_fits_with_reference_image",
        "open_fits_with_reference_image(reference_image, channel_reference, *, options=None, "
        "bias=None, dark=None, flat=None, dark_exposure_seconds=None)\n--\n\n"
        "Open a stack aligned to ``reference_image``, an image shared by the\n"
        "stacks of several filters so their outputs share one pixel grid and\n"
        "WCS. ``channel_reference``, one of this filter's lights, sets\n"
        "normalization and noise weighting. The stack starts empty: push the\n"
        "channel reference like every other light. The reference image adds no\n"
        "pixels unless it is pushed as well, and outputs may not replace it."),
    static_method_def<open_candidates>(
        "open_fits_with_reference_image_candidates",
        "open_fits_with_reference_image_candidates(reference_image, channel_references, *, "
        "options=None, bias=None, dark=None, flat=None, dark_exposure_seconds=None)\n--\n\n"
        ":meth:`open_fits_with_reference_image` with ``channel_references``,\n"
        "this filter's lights best first, tried in turn until one aligns to\n"
        "the reference image, which is read and prepared once. For an\n"
        "automatic choice, pass the first few paths of\n"
        ":func:`choose_reference`'s ``ranking``. A light that cannot be read or\n"
        "calibrated, or whose channel count differs from the reference\n"
        "image's, raises at once, since the next light would fail the same way.\n\n"
        "Returns the stack and a :class:`ChannelReferenceSelection` naming the\n"
        "light it used and why each earlier one was skipped. Push every light,\n"
        "the channel reference included."),
    function_def<push_fits>("push_fits", "push_fits($self, path)\n--\n\n"),
    function_def<push_fits_pipelined>(
        "push_fits_pipelined",
        "push_fits_pipelined($self, paths, workers=None, max_in_flight_bytes=None, "
        "normalized_full_scale=None)\n--\n\n"
        "Stack many paths at once, preparing several frames in parallel.\n\n"
        "Reads, calibration, registration and normalization overlap across\n"
        "frames while integration stays in the order given, so the result is\n"
        "identical to pushing the same paths one at a time \xe2\x80\x94 measured 2.0x\n"
        "faster on local storage and 3.0x with a 300ms read latency.\n\n"
        "Returns the per-frame dispositions in order and a summary. A path that\n"
        "cannot be read, or that repeats one already stacked, is reported in\n"
        "place with `accepted` false and a reason, and the run carries on; check\n"
        "the summary's `failed` count rather than assuming success.\n\n"
        "`workers` is the read concurrency as well as the compute concurrency.\n"
        "Leave it unset for local frames; raise it when the frames are remote,\n"
        "since this library cannot tell a network mount from a local disk.\n\n"
        "`normalized_full_scale` puts a frame the file declares as normalized \xe2\x80\x94\n"
        "`bounds=\"0:1\"`, as image-processing applications that save XISF write it \xe2\x80\x94 "
        "onto that scale as it is read.\n"
        "Pass 65535.0 when the other frames are 16-bit camera data, or leave it\n"
        "unset to keep every sample exactly as stored."),
    function_def<push>("push",
                       "push($self, image)\n--\n\n"
                       "Push an already linear, calibrated, and channel-compatible NumPy frame."),
    function_def<snapshot>("snapshot", "snapshot($self)\n--\n\n"),
    function_def<measure_depth>("measure_depth", kMeasureDepthDoc),
    function_def<retain_frames_for_reintegration>("retain_frames_for_reintegration", kRetainDoc),
    function_def<compatible_calibration>("compatible_calibration", kCompatibleDoc),
    function_def<reintegrate>("reintegrate", kReintegrateDoc),
    function_def<reintegrate_drizzled>("reintegrate_drizzled", kReintegrateDrizzledDoc),
    static_method_def<open_context>("open_context", "open_context(path)\n--\n\n"),
    function_def<save_context>("save_context", "save_context($self, path)\n--\n\n"),
    function_def<finish>("finish",
                         "finish($self, output=None)\n--\n\n"
                         "Consume the accumulator, optionally write a linear FITS file, and "
                         "return its arrays."),
    kMethodsEnd,
};

// All three getters go through read_live, so each one raises once the stack is finished.
PyGetSetDef kLiveGetSet[] = {
    getter_row<get_accepted>("accepted_frames", ""),
    getter_row<get_rejected>("rejected_frames", ""),
    getter_row<get_reference_integrated>(
        "reference_integrated",
        "False for a stack aligned to a separate reference image, which starts\n"
        "with no accepted frames."),
    kGetSetEnd,
};

// The only spec in this file with a constructor: new_entry around live_new handles
// LiveStacker(...) calls.
const ClassSpec& live_spec() {
  static const ClassSpec spec{
      "quorb.LiveStacker",  kLiveDoc,
      kLiveMethods,         kLiveGetSet,
      &new_entry<live_new>, {{Py_tp_repr, reinterpret_cast<void*>(&live_repr)}}};
  return spec;
}

}  // namespace

// Exposes read_live to other files through a std::function, so measure_depth gets the same shared
// borrow and finished check.
PyResult<Ref> read_live_stack(PyObject* self,
                              const std::function<PyResult<Ref>(const st::LiveStacker&)>& read) {
  return read_live(self, read);
}

// Registers ChannelReferenceSelection, which is otherwise created only by open_with_reference in
// this file.
PyResult<void> add_channel_reference_selection(PyObject* module) {
  return add_class(module, class_type<SelectionBox>(selection_spec()));
}

PyResult<void> add_live_stacker(PyObject* module) {
  return add_class(module, class_type<LiveBox>(live_spec()));
}

}  // namespace quorb_py::stacking
