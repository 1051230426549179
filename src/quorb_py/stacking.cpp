// The stacking binding group: stack_fits with StackResult, and the group's registration.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorb_base/debug_text.hpp"
#include "quorb_base/paths.hpp"
#include "quorb_py/registration.hpp"
#include "quorb_py/stacking_live.hpp"
#include "quorb_py/stacking_values.hpp"
#include "quorb_stacking/calibration.hpp"
#include "quorb_stacking/fits.hpp"
#include "quorb_stacking/reference.hpp"
#include "quorb_stacking/stack/live_stacker.hpp"
#include "quorb_stacking/stack/open_reference.hpp"

namespace quorb_py::stacking {

using namespace binding;
namespace st = quorb_stacking::stack;
namespace fs = std::filesystem;
using quorb_stacking::Error;
using quorb_stacking::fits::FitsFrame;

namespace {

// Wraps a message as an Error of kind kStacking, so run_stack can fail with the same kind the
// engine's own errors carry and stack_error converts it like any other.
Error stacking_error(std::string text) {
  return Error::with_message(Error::Kind::kStacking, std::move(text));
}

// --- StackResult
// ----------------------------------------------------------------------------------

struct ResultBox {
  // Path of the written image, copied from the request before any frame is pushed.
  fs::path output;
  // Both counts come from the snapshot after the file is written, not from counting the per-frame
  // dispositions.
  std::uint32_t accepted_frames = 0;
  std::uint32_t rejected_frames = 0;
  // Dimensions are read from the snapshot image, so they describe the plane that was written.
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;
  // The light chosen as reference: q.images[first], which is the ranked-first light, or the
  // candidate that aligned to the reference image.
  fs::path reference_light;
  // One entry per pushed light, in push order. When no reference image is given, the reference
  // light itself is never pushed, so it has no entry here.
  std::vector<DispositionBox> frames;
};

// Paths are kept as C++ paths and converted to Python objects on every access.
PyResult<Ref> result_output(PyObject* self) {
  return path_object(value_of<ResultBox>(self).output);
}
PyResult<Ref> result_reference(PyObject* self) {
  return path_object(value_of<ResultBox>(self).reference_light);
}
// Builds a fresh Python list on each access, converting each stored disposition with
// disposition_object.
PyResult<Ref> result_frames(PyObject* self) {
  return list_of(value_of<ResultBox>(self).frames,
                 [](const DispositionBox& d) { return disposition_object(d); });
}

// Shows the shape as width x height x channels, so a 4096 by 3072 colour stack prints
// shape=4096x3072x3. The reference light and the frame list are left out.
PyObject* result_repr(PyObject* self) {
  return entry([&] {
    const ResultBox& r = value_of<ResultBox>(self);
    return to_python("StackResult(output=" + quorb_base::debug_quoted(r.output.string()) +
                     ", accepted_frames=" + std::to_string(r.accepted_frames) +
                     ", rejected_frames=" + std::to_string(r.rejected_frames) +
                     ", shape=" + std::to_string(r.width) + "x" + std::to_string(r.height) + "x" +
                     std::to_string(r.channels) + ")");
  });
}

// The counters and dimensions are plain members read in place. The two paths and the frame list
// need conversion, so they go through getters. kGetSetEnd closes the table.
PyGetSetDef kResultGetSet[] = {
    getter_row<result_output>("output"),
    member_row<&ResultBox::accepted_frames>("accepted_frames"),
    member_row<&ResultBox::rejected_frames>("rejected_frames"),
    member_row<&ResultBox::width>("width"),
    member_row<&ResultBox::height>("height"),
    member_row<&ResultBox::channels>("channels"),
    getter_row<result_reference>("reference_light",
                                 "The light that set normalization: the stack's reference frame, "
                                 "or\nwith a reference image, the channel reference."),
    getter_row<result_frames>("frames"),
    kGetSetEnd,
};

// Built once on the first call and shared afterwards. Unlike LiveStacker's spec, it supplies no
// constructor and no methods; repr is its only extra slot.
const ClassSpec& result_spec() {
  static const ClassSpec spec{
      "quorb.StackResult", "",      nullptr,
      kResultGetSet,       nullptr, {{Py_tp_repr, reinterpret_cast<void*>(&result_repr)}}};
  return spec;
}

// --- stack_fits
// -----------------------------------------------------------------------------------

constexpr Param kStackParams[] = {{"images"},
                                  {"output"},
                                  {"options", kOptional},
                                  {"bias", kOptional},
                                  {"dark", kOptional},
                                  {"flat", kOptional},
                                  {"dark_exposure_seconds", kOptional},
                                  {"reference_image", kOptional},
                                  {"reference", kOptional}};
// The 2 matches the two leading parameters, images and output, which the text signature accepts
// positionally. The rest follow the star and are keyword-only.
constexpr Signature kStackSig{"stack_fits", kStackParams, 2};

using OptPath = std::optional<fs::path>;

// Holds the arguments after parsing and validation. run_stack reads it without the GIL, so it
// holds only C++ values.
struct StackRequest {
  std::vector<fs::path> images;
  fs::path output;
  OptPath bias, dark, flat;
  std::optional<double> dark_exposure;
  OptPath reference_image;
  // True only when reference was given as "auto"; "first" leaves it false.
  bool automatic = false;
  st::StackOptions options;
};

// Loads the masters, picks the reference light, builds the stacker, pushes the remaining lights in
// order, writes the mean and fills the result. Every failure returns early as an Error, and a
// failure before the write leaves no file written.
std::expected<ResultBox, Error> run_stack(const StackRequest& q) {
  QUORB_ASSIGN_OR_RETURN(auto masters,
                         quorb_stacking::calibration::CalibrationMasters::from_fits_paths(
                             q.bias, q.dark, q.flat, q.dark_exposure));
  // Without ranking, order is just image 0, so order[0] names the first light given.
  std::vector<std::size_t> order{0};
  if (q.automatic) {
    // Scores the lights and ranks their indices best first, so order then holds every index in
    // ranked order.
    QUORB_ASSIGN_OR_RETURN(auto choice, quorb_stacking::reference::choose_reference(q.images, 8));
    order = quorb_stacking::reference::rank_references(choice.scores);
  }
  std::optional<st::LiveStacker> stacker;
  std::size_t first = order[0];
  // With no reference image, the ranked-first light is opened and becomes the stacker's own
  // reference, so it is not pushed again below.
  if (!q.reference_image) {
    QUORB_ASSIGN_OR_RETURN(FitsFrame frame, FitsFrame::open(q.images[first]));
    QUORB_ASSIGN_OR_RETURN(st::LiveStacker s, st::LiveStacker::create(
                                                  std::move(frame), std::move(masters), q.options));
    stacker.emplace(std::move(s));
  } else {
    // Automatic ranking offers up to five ranked lights as channel references, or fewer when there
    // are fewer images; otherwise only image 0 is tried. With 12 images and "auto", the candidates
    // are images[order[0]] through images[order[4]].
    const std::size_t n = q.automatic ? std::min<std::size_t>(5, order.size()) : 1;
    std::vector<fs::path> candidates;
    for (std::size_t i = 0; i < n; ++i) candidates.push_back(q.images[order[i]]);
    QUORB_ASSIGN_OR_RETURN(
        st::OpenedOnReference opened,
        st::open_on_reference_image(*q.reference_image, candidates, masters, q.options));
    // opened.index counts within candidates, which follow order, so order maps it back to an index
    // into q.images.
    first = order[opened.index];
    stacker.emplace(std::move(opened.stacker));
  }
  // With a reference image the stack starts empty, so the chosen light goes first and every other
  // light follows in input order. Example with four images and first = 2: pushes is {2, 0, 1, 3}
  // with a reference image and {0, 1, 3} without one.
  std::vector<std::size_t> pushes;
  if (q.reference_image) pushes.push_back(first);
  for (std::size_t i = 0; i < q.images.size(); ++i)
    if (i != first) pushes.push_back(i);
  ResultBox result;
  result.output = q.output;
  result.reference_light = q.images[first];
  std::vector<fs::path> push_paths;
  for (std::size_t i : pushes) push_paths.push_back(q.images[i]);
  // The callback's k indexes push_paths, so pushes[k] recovers the original index for the
  // disposition's path.
  QUORB_TRY(stacker->push_fits_in_order(push_paths, [&](std::size_t k, st::FrameDisposition d) {
    result.frames.push_back(from_engine(q.images[pushes[k]], std::move(d)));
  }));
  // A stack with nothing accepted is refused here, before any file is written.
  if (stacker->accepted_frames() == 0)
    return std::unexpected(
        stacking_error("no light frames were accepted against the reference image"));
  // The headers are copied out first because into_snapshot consumes the stacker.
  std::vector<quorb_stacking::fits::HeaderCard> cards = stacker->reference_headers();
  QUORB_ASSIGN_OR_RETURN(st::StackSnapshot snap,
                         st::LiveStacker::into_snapshot(std::move(*stacker)));
  // The file is written before the result's counts are filled. A failed write returns the error
  // and no result.
  QUORB_TRY(quorb_stacking::fits::write_stack_image_fits_f32(
      q.output, snap.image, snap.accepted_frames, snap.rejected_frames, cards));
  result.accepted_frames = snap.accepted_frames;
  result.rejected_frames = snap.rejected_frames;
  result.width = snap.image.width();
  result.height = snap.image.height();
  result.channels = snap.image.channels();
  return result;
}

// Parses and validates every argument with the GIL held, raising Python errors directly. It then
// runs the whole stack without the GIL and wraps the outcome as a StackResult.
PyResult<Ref> stack_fits(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kStackSig, args, kwargs));
  StackRequest q;
  // A str is refused up front with a TypeError instead of being passed to the list conversion.
  if (PyUnicode_Check(a.object(0)))
    return raise(PyExc_TypeError, "argument 'images': Can't extract `str` to `Vec`");
  QUORB_ASSIGN_OR_RETURN(q.images, a.get<std::vector<fs::path>>(0));
  QUORB_ASSIGN_OR_RETURN(q.output, a.get<fs::path>(1));
  QUORB_ASSIGN_OR_RETURN(q.options, options_arg(a, 2));
  QUORB_ASSIGN_OR_RETURN(q.bias, a.get<OptPath>(3, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(q.dark, a.get<OptPath>(4, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(q.flat, a.get<OptPath>(5, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(q.dark_exposure, a.get<std::optional<double>>(6, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(q.reference_image, a.get<OptPath>(7, std::nullopt));
  // Filled in place: a moved-in default trips g++ 12's maybe-uninitialized analysis.
  std::string reference = "first";
  // An omitted reference keeps "first".
  if (a.has(8)) {
    QUORB_ASSIGN_OR_RETURN(reference, a.get<std::string>(8));
  }
  // Checked before the reference string, so a single light with a bad reference value reports the
  // frame count.
  if (q.images.size() < 2)
    return raise(PyExc_ValueError, "stack_fits requires at least two light frames");
  if (reference != "first" && reference != "auto")
    return raise(PyExc_ValueError, "reference must be \"first\" or \"auto\", not " +
                                       quorb_base::debug_quoted(reference));
  q.automatic = reference == "auto";
  if (q.dark_exposure && !q.dark)
    return raise(PyExc_ValueError, "dark_exposure_seconds requires dark");
  namespace paths = quorb_base::paths;
  // Collects every light plus each master that was given, so the output can be checked against all
  // of them. The reference image is checked on its own below.
  std::vector<fs::path> walk = q.images;
  for (const OptPath* m : {&q.bias, &q.dark, &q.flat})
    if (*m) walk.push_back(**m);
  QUORB_TRY(check_inputs_against_output(q.output, walk));
  if (q.reference_image) {
    // Only when a reference image is given: it must differ from the output, and it must be
    // distinct from each master.
    if (paths::paths_refer_to_same_file(*q.reference_image, q.output))
      return raise(PyExc_ValueError, "output path must not refer to the reference image");
    QUORB_TRY(validate_distinct_paths({&q.reference_image, &q.bias, &q.dark, &q.flat}));
  }
  // run_stack touches no Python object, so the GIL is released for the whole read, align and
  // write.
  auto done = without_gil([&] { return run_stack(q); });
  if (!done) return stack_error(done.error());
  return wrap<ResultBox>(std::move(*done));
}

// The docstring holds only the text signature and its "--" separator line.
PyMethodDef kStackFits = function_def<stack_fits>(
    "stack_fits",
    "stack_fits(images, output, *, options=None, bias=None, dark=None, flat=None, "
    "dark_exposure_seconds=None, reference_image=None, reference=\"first\")\n--\n\n");

}  // namespace

PyResult<void> add_stack_result(PyObject* module) {
  return add_class(module, class_type<ResultBox>(result_spec()));
}

PyResult<void> add_stack_fits(PyObject* module) {
  return add_function(module, &kStackFits);
}

// Adds every class and function of the group in a fixed order. The first failure returns at once,
// and the later ones are not added.
PyResult<void> register_stacking(PyObject* module) {
  QUORB_TRY(add_stack_options(module));
  QUORB_TRY(add_frame_disposition(module));
  QUORB_TRY(add_pipeline_report(module));
  QUORB_TRY(add_stack_result(module));
  QUORB_TRY(add_reference_score(module));
  QUORB_TRY(add_reference_choice(module));
  QUORB_TRY(add_channel_reference_selection(module));
  QUORB_TRY(add_stack_snapshot(module));
  QUORB_TRY(add_snr_sample(module));
  QUORB_TRY(add_checkpoint_depths(module));
  QUORB_TRY(add_live_stacker(module));
  QUORB_TRY(add_drizzle_result(module));
  QUORB_TRY(add_master_result(module));
  QUORB_TRY(add_stack_fits(module));
  QUORB_TRY(add_choose_reference(module));
  QUORB_TRY(add_master_builders(module));
  return add_stack_error(module);
}

}  // namespace quorb_py::stacking
