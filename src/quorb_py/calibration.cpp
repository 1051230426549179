// Python calibration matching: FrameSignature, MatchTolerances, the match rules, mismatch
// texts, coherent subsets, proximity order and the flat pedestal fit.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorb_base/float_format.hpp"
#include "quorb_calibration/matching.hpp"
#include "quorb_calibration/pedestal.hpp"
#include "quorb_py/arrays.hpp"
#include "quorb_py/binding/binding.hpp"
#include "quorb_py/calibration_values.hpp"
#include "quorb_py/registration.hpp"

namespace quorb_py::calibration {
namespace {

using namespace binding;
namespace matching = quorb_calibration::matching;

// The exception for an engine error of this group: the caller's frames were unusable.
std::unexpected<Raised> raise_error(const quorb_calibration::Error& e) {
  // Engine errors of this group become ValueError; going through raise means non-UTF-8 bytes in
  // the engine's message show as U+FFFD.
  return raise(PyExc_ValueError, e.message());
}

// --- FrameSignature ------------------------------------------------------------------------------

constexpr const char* kSignatureDoc =
    "FrameSignature(camera=None, telescope=None, width=None, height=None, channels=None, "
    "binning_x=None, binning_y=None, gain=None, offset=None, readout_mode=None, "
    "bayer_pattern=None, filter=None, focal_length_mm=None, rotation_deg=None, "
    "exposure_seconds=None, camera_temp_c=None, captured_at_unix=None)\n--\n\n"
    "What a frame was shot with, as far as matching cares.\n\n"
    "Every field is optional. A missing value on the *candidate* side\n"
    "disqualifies it and a missing value on the *reference* side accepts\n"
    "whatever it is offered: a light that does not record its gain cannot rule\n"
    "anything out, while a calibration frame that does not record its gain\n"
    "cannot prove it belongs. Rotation is the exception \xe2\x80\x94 unknown on either\n"
    "side matches, because treating a missing angle as a mismatch would strip\n"
    "flats from every frame shot before anyone recorded one.";

// Position k in this table is the index k that signature_new reads, so the two must stay in the
// same order.
constexpr Param kSignatureParams[] = {{"camera", kOptional},
                                      {"telescope", kOptional},
                                      {"width", kOptional},
                                      {"height", kOptional},
                                      {"channels", kOptional},
                                      {"binning_x", kOptional},
                                      {"binning_y", kOptional},
                                      {"gain", kOptional},
                                      {"offset", kOptional},
                                      {"readout_mode", kOptional},
                                      {"bayer_pattern", kOptional},
                                      {"filter", kOptional},
                                      {"focal_length_mm", kOptional},
                                      {"rotation_deg", kOptional},
                                      {"exposure_seconds", kOptional},
                                      {"camera_temp_c", kOptional},
                                      {"captured_at_unix", kOptional}};
// The count is given separately from the table and has to equal the number of rows above.
constexpr Signature kSignatureSig{"FrameSignature", kSignatureParams, 17};

// An omitted argument yields the nullopt default; a failed conversion returns before the field is
// assigned, with the Python error set.
template <typename T>
PyResult<void> optional_arg(const Args& a, std::size_t i, std::optional<T>& field) {
  QUORB_ASSIGN_OR_RETURN(field, a.get<std::optional<T>>(i, std::nullopt));
  return {};
}

// Fields are read strictly by index; the first argument that fails conversion stops construction
// and the partly filled signature is dropped.
PyResult<Ref> signature_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSignatureSig, args, kwargs));
  matching::FrameSignature s;
  QUORB_TRY(optional_arg(a, 0, s.camera));
  QUORB_TRY(optional_arg(a, 1, s.telescope));
  QUORB_TRY(optional_arg(a, 2, s.width));
  QUORB_TRY(optional_arg(a, 3, s.height));
  QUORB_TRY(optional_arg(a, 4, s.channels));
  QUORB_TRY(optional_arg(a, 5, s.binning_x));
  QUORB_TRY(optional_arg(a, 6, s.binning_y));
  QUORB_TRY(optional_arg(a, 7, s.gain));
  QUORB_TRY(optional_arg(a, 8, s.offset));
  QUORB_TRY(optional_arg(a, 9, s.readout_mode));
  QUORB_TRY(optional_arg(a, 10, s.bayer_pattern));
  QUORB_TRY(optional_arg(a, 11, s.filter));
  QUORB_TRY(optional_arg(a, 12, s.focal_length_mm));
  QUORB_TRY(optional_arg(a, 13, s.rotation_deg));
  QUORB_TRY(optional_arg(a, 14, s.exposure_seconds));
  QUORB_TRY(optional_arg(a, 15, s.camera_temp_c));
  QUORB_TRY(optional_arg(a, 16, s.captured_at_unix));
  // The type handed to tp_new is used rather than existing_type, so the instance is built for the
  // class actually being called.
  return wrap_as<SignatureBox>(type, SignatureBox{std::move(s)});
}

// Assumes `self` is a FrameSignature instance; it is only used from that class's repr slot.
const matching::FrameSignature& sig_of(PyObject* self) {
  return value_of<SignatureBox>(self).signature;
}

// Absent fields print as None; present text goes through debug_quoted, floats through
// format_float.
std::string repr_text(const std::optional<std::string>& v) {
  return v ? matching::debug_quoted(*v) : "None";
}
std::string repr_int(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : "None";
}
std::string repr_float(const std::optional<double>& v) {
  return v ? quorb_base::format_float(*v) : "None";
}

PyObject* signature_repr(PyObject* self) {
  return entry([&] {
    const matching::FrameSignature& s = sig_of(self);
    // The layout differs from the constructor's: filter comes third and width/height and
    // binning_x/binning_y are joined with "x". With width 4144 and height 2822 this prints
    // "size=4144x2822"; with width missing it prints "size=Nonex2822".
    return to_python(
        "FrameSignature(camera=" + repr_text(s.camera) + ", telescope=" + repr_text(s.telescope) +
        ", filter=" + repr_text(s.filter) + ", size=" + repr_int(s.width) + "x" +
        repr_int(s.height) + ", channels=" + repr_int(s.channels) + ", binning=" +
        repr_int(s.binning_x) + "x" + repr_int(s.binning_y) + ", gain=" + repr_int(s.gain) +
        ", offset=" + repr_int(s.offset) + ", readout_mode=" + repr_int(s.readout_mode) +
        ", bayer_pattern=" + repr_text(s.bayer_pattern) + ", focal_length_mm=" +
        repr_float(s.focal_length_mm) + ", rotation_deg=" + repr_float(s.rotation_deg) +
        ", exposure_seconds=" + repr_float(s.exposure_seconds) + ", camera_temp_c=" +
        repr_float(s.camera_temp_c) + ", captured_at_unix=" + repr_int(s.captured_at_unix) + ")");
  });
}

using FS = matching::FrameSignature;
// One attribute per signature field, in constructor order, each read through member_row from the
// boxed signature; the list ends with kGetSetEnd.
PyGetSetDef kSignatureGetSet[] = {
    member_row<&SignatureBox::signature, &FS::camera>("camera", ""),
    member_row<&SignatureBox::signature, &FS::telescope>("telescope", ""),
    member_row<&SignatureBox::signature, &FS::width>("width", ""),
    member_row<&SignatureBox::signature, &FS::height>("height", ""),
    member_row<&SignatureBox::signature, &FS::channels>("channels", ""),
    member_row<&SignatureBox::signature, &FS::binning_x>("binning_x", ""),
    member_row<&SignatureBox::signature, &FS::binning_y>("binning_y", ""),
    member_row<&SignatureBox::signature, &FS::gain>("gain", ""),
    member_row<&SignatureBox::signature, &FS::offset>("offset", ""),
    member_row<&SignatureBox::signature, &FS::readout_mode>("readout_mode", ""),
    member_row<&SignatureBox::signature, &FS::bayer_pattern>("bayer_pattern", ""),
    member_row<&SignatureBox::signature, &FS::filter>("filter", ""),
    member_row<&SignatureBox::signature, &FS::focal_length_mm>("focal_length_mm", ""),
    member_row<&SignatureBox::signature, &FS::rotation_deg>("rotation_deg", ""),
    member_row<&SignatureBox::signature, &FS::exposure_seconds>("exposure_seconds", ""),
    member_row<&SignatureBox::signature, &FS::camera_temp_c>("camera_temp_c", ""),
    member_row<&SignatureBox::signature, &FS::captured_at_unix>("captured_at_unix", ""),
    kGetSetEnd,
};

// Built once on the first call; class_type keeps the type made from that first spec. The repr slot
// is passed as an extra slot.
const ClassSpec& signature_spec() {
  static const ClassSpec spec{"quorb.FrameSignature",
                              kSignatureDoc,
                              nullptr,
                              kSignatureGetSet,
                              &new_entry<signature_new>,
                              {{Py_tp_repr, reinterpret_cast<void*>(&signature_repr)}}};
  return spec;
}

// --- MatchTolerances -----------------------------------------------------------------------------

constexpr const char* kTolerancesDoc =
    "MatchTolerances(exposure_seconds=None, exposure_fraction=None, dark_temperature_c=None, "
    "master_temperature_c=None, rotation_deg=None, focal_length_mm=None, "
    "flat_session_seconds=None)\n--\n\n"
    "How close two readings have to be to count as the same.";

// Order again fixes the index that tolerances_new reads for each tolerance.
constexpr Param kTolerancesParams[] = {
    {"exposure_seconds", kOptional},    {"exposure_fraction", kOptional},
    {"dark_temperature_c", kOptional},  {"master_temperature_c", kOptional},
    {"rotation_deg", kOptional},        {"focal_length_mm", kOptional},
    {"flat_session_seconds", kOptional}};
constexpr Signature kTolerancesSig{"MatchTolerances", kTolerancesParams, 7};

// Unlike optional_arg, an omitted argument leaves the field alone, so it keeps the value the
// default-constructed MatchTolerances gave it.
template <typename T>
PyResult<void> defaulted_arg(const Args& a, std::size_t i, T& field) {
  QUORB_ASSIGN_OR_RETURN(std::optional<T> v, a.get<std::optional<T>>(i, std::nullopt));
  if (v) field = *v;
  return {};
}

PyResult<Ref> tolerances_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kTolerancesSig, args, kwargs));
  // Default construction supplies the engine's tolerances for every argument not given.
  matching::MatchTolerances t;
  QUORB_TRY(defaulted_arg(a, 0, t.exposure_seconds));
  QUORB_TRY(defaulted_arg(a, 1, t.exposure_fraction));
  QUORB_TRY(defaulted_arg(a, 2, t.dark_temperature_c));
  QUORB_TRY(defaulted_arg(a, 3, t.master_temperature_c));
  QUORB_TRY(defaulted_arg(a, 4, t.rotation_deg));
  QUORB_TRY(defaulted_arg(a, 5, t.focal_length_mm));
  QUORB_TRY(defaulted_arg(a, 6, t.flat_session_seconds));
  return wrap_as<TolerancesBox>(type, TolerancesBox{t});
}

using MT = matching::MatchTolerances;
PyGetSetDef kTolerancesGetSet[] = {
    member_row<&TolerancesBox::tolerances, &MT::exposure_seconds>("exposure_seconds", ""),
    member_row<&TolerancesBox::tolerances, &MT::exposure_fraction>("exposure_fraction", ""),
    member_row<&TolerancesBox::tolerances, &MT::dark_temperature_c>("dark_temperature_c", ""),
    member_row<&TolerancesBox::tolerances, &MT::master_temperature_c>("master_temperature_c", ""),
    member_row<&TolerancesBox::tolerances, &MT::rotation_deg>("rotation_deg", ""),
    member_row<&TolerancesBox::tolerances, &MT::focal_length_mm>("focal_length_mm", ""),
    member_row<&TolerancesBox::tolerances, &MT::flat_session_seconds>("flat_session_seconds", ""),
    kGetSetEnd,
};

const ClassSpec& tolerances_spec() {
  static const ClassSpec spec{"quorb.MatchTolerances", kTolerancesDoc, nullptr, kTolerancesGetSet,
                              &new_entry<tolerances_new>};
  return spec;
}

// --- argument helpers ----------------------------------------------------------------------------

PyResult<const matching::FrameSignature*> signature_arg(const Args& a, std::size_t i) {
  // The pointer refers into the Python object's storage, so it stays valid only while the argument
  // object is alive, which holds for the rest of the call.
  QUORB_ASSIGN_OR_RETURN(SignatureBox * s, extract_arg<SignatureBox>(a, i, "FrameSignature"));
  return &s->signature;
}

PyResult<matching::MatchTolerances> tolerances_arg(const Args& a, std::size_t i) {
  // Omitted or None gives a default-constructed MatchTolerances; anything else must be a
  // MatchTolerances instance and is copied out by value.
  if (!a.has(i) || a.object(i) == Py_None) return matching::MatchTolerances{};
  QUORB_ASSIGN_OR_RETURN(TolerancesBox * t, extract_arg<TolerancesBox>(a, i, "MatchTolerances"));
  return t->tolerances;
}

// A sequence (not a str) of FrameSignature objects, copied.
PyResult<std::vector<matching::FrameSignature>> signatures_arg(const Args& a, std::size_t i) {
  PyObject* o = a.object(i);
  // A str is rejected explicitly because it passes PySequence_Check; the TypeError is then
  // prefixed with the argument's name.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise(PyExc_TypeError, "'" + type_name(o) + "' object cannot be converted to 'Sequence'");
    prefix_type_error(a.name(i));
    return raised();
  }
  const Py_ssize_t n = PySequence_Size(o);
  // A negative size means the size query itself failed and set its error.
  if (n < 0) return raised();
  std::vector<matching::FrameSignature> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    // PySequence_GetItem returns a new reference, which the Ref drops once the signature has been
    // copied.
    QUORB_ASSIGN_OR_RETURN(Ref item, checked(PySequence_GetItem(o, k)));
    auto s = extract<SignatureBox>(item.get(), "FrameSignature");
    // The first element that is not a FrameSignature stops the loop, and its TypeError is prefixed
    // with the argument name.
    if (!s) {
      prefix_type_error(a.name(i));
      return raised();
    }
    // Copies are taken so the engine works on values that later changes to the Python objects
    // cannot reach.
    out.push_back((*s)->signature);
  }
  return out;
}

// Results are new FrameSignature objects, not the caller's own objects.
PyResult<Ref> signature_list(const std::vector<matching::FrameSignature>& items) {
  return list_of(
      items, [](const matching::FrameSignature& s) { return wrap<SignatureBox>(SignatureBox{s}); });
}

// --- functions -----------------------------------------------------------------------------------

constexpr Param kPair[] = {{"reference"}, {"candidate"}};
// Only kPairTol, kRotation and kSubset take a third optional argument; the tolerances entry is
// read by index in tolerances_arg.
constexpr Param kPairTol[] = {{"reference"}, {"candidate"}, {"tolerances", kOptional}};
constexpr Param kRotation[] = {{"reference"}, {"candidate"}, {"tolerance_deg", kOptional}};
constexpr Param kSubset[] = {
    {"candidates"}, {"flats", kOptional}, {"minimum", kOptional}, {"tolerances", kOptional}};
// `reference_unix` may be omitted; sort_by_proximity then passes nullopt to the engine.
constexpr Param kProximity[] = {{"frames"}, {"reference_unix", kOptional}};
constexpr Param kPedestal[] = {{"light"}, {"flat"}};

// Both pointers borrow from argument objects and are used only within the call that parsed them.
struct Pair {
  const matching::FrameSignature* reference;
  const matching::FrameSignature* candidate;
  matching::MatchTolerances tolerances;
};

// With `tolerances` false the signature has no third parameter, and p.tolerances keeps its
// value-initialized state.
PyResult<Pair> pair_args(const Signature& sig, PyObject* args, PyObject* kwargs, bool tolerances) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(sig, args, kwargs));
  Pair p{};
  QUORB_ASSIGN_OR_RETURN(p.reference, signature_arg(a, 0));
  QUORB_ASSIGN_OR_RETURN(p.candidate, signature_arg(a, 1));
  if (tolerances) {
    QUORB_ASSIGN_OR_RETURN(p.tolerances, tolerances_arg(a, 2));
  }
  return p;
}

constexpr Signature kSensorMatchesSig{"sensor_matches", kPair, 2};
PyResult<Ref> sensor_matches(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Pair p, pair_args(kSensorMatchesSig, args, kwargs, false));
  return to_python(matching::sensor_matches(*p.reference, *p.candidate));
}

constexpr Signature kOpticsMatchSig{"optics_match", kPairTol, 3};
PyResult<Ref> optics_match(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Pair p, pair_args(kOpticsMatchSig, args, kwargs, true));
  return to_python(matching::optics_match(*p.reference, *p.candidate, p.tolerances));
}

constexpr Signature kRotationMatchesSig{"rotation_matches", kRotation, 3};
PyResult<Ref> rotation_matches(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kRotationMatchesSig, args, kwargs));
  // This function takes two angles, not two signatures; both parameters are required but read as
  // optional doubles.
  QUORB_ASSIGN_OR_RETURN(std::optional<double> r, a.get<std::optional<double>>(0));
  QUORB_ASSIGN_OR_RETURN(std::optional<double> c, a.get<std::optional<double>>(1));
  QUORB_ASSIGN_OR_RETURN(std::optional<double> t,
                         a.get<std::optional<double>>(2, std::optional<double>{}));
  // An omitted tolerance becomes 2.0.
  return to_python(matching::rotation_matches(r, c, t.value_or(2.0)));
}

constexpr Signature kDescribeSensorSig{"describe_sensor_mismatch", kPair, 2};
PyResult<Ref> describe_sensor_mismatch(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Pair p, pair_args(kDescribeSensorSig, args, kwargs, false));
  return to_python(matching::describe_sensor_mismatch(*p.reference, *p.candidate));
}

constexpr Signature kDescribeOpticsSig{"describe_optics_mismatch", kPairTol, 3};
PyResult<Ref> describe_optics_mismatch(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Pair p, pair_args(kDescribeOpticsSig, args, kwargs, true));
  return to_python(matching::describe_optics_mismatch(*p.reference, *p.candidate, p.tolerances));
}

constexpr Signature kExposureMatchesSig{"exposure_matches", kPairTol, 3};
PyResult<Ref> exposure_matches(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Pair p, pair_args(kExposureMatchesSig, args, kwargs, true));
  // Only the exposure fields of the signatures and the two exposure tolerances reach the engine
  // here.
  return to_python(
      matching::exposure_matches(p.reference->exposure_seconds, p.candidate->exposure_seconds,
                                 p.tolerances.exposure_seconds, p.tolerances.exposure_fraction));
}

constexpr Signature kTemperatureMatchesSig{"temperature_matches", kPairTol, 3};
PyResult<Ref> temperature_matches(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Pair p, pair_args(kTemperatureMatchesSig, args, kwargs, true));
  return to_python(matching::temperature_matches(*p.reference, *p.candidate, p.tolerances));
}

// The candidates are kept alongside the picked positions so coherent_subset can map positions back
// to signatures.
struct SubsetArgs {
  std::vector<matching::FrameSignature> candidates;
  std::vector<std::size_t> picked;
};

PyResult<SubsetArgs> subset(const Signature& sig, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(sig, args, kwargs));
  SubsetArgs s;
  QUORB_ASSIGN_OR_RETURN(s.candidates, signatures_arg(a, 0));
  QUORB_ASSIGN_OR_RETURN(bool flats, a.get<bool>(1, false));
  // An omitted `minimum` is 2 and is passed to the engine as a size_t.
  QUORB_ASSIGN_OR_RETURN(std::uint64_t minimum, a.get<std::uint64_t>(2, 2));
  QUORB_ASSIGN_OR_RETURN(matching::MatchTolerances t, tolerances_arg(a, 3));
  s.picked =
      matching::coherent_subset_indices(s.candidates, flats, static_cast<std::size_t>(minimum), t);
  return s;
}

constexpr Signature kCoherentSubsetSig{"coherent_subset", kSubset, 4};
PyResult<Ref> coherent_subset(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(SubsetArgs s, subset(kCoherentSubsetSig, args, kwargs));
  std::vector<matching::FrameSignature> picked;
  // Each picked position indexes the copied candidates, so the result holds new objects in the
  // order the engine returned the positions.
  for (std::size_t i : s.picked) picked.push_back(s.candidates[i]);
  return signature_list(picked);
}

constexpr Signature kCoherentIndicesSig{"coherent_subset_indices", kSubset, 4};
PyResult<Ref> coherent_subset_indices(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(SubsetArgs s, subset(kCoherentIndicesSig, args, kwargs));
  // Positions go back as Python ints so a caller can index its own list.
  return list_of(s.picked, [](std::size_t i) { return to_python(i); });
}

constexpr Signature kProximitySig{"sort_by_proximity", kProximity, 2};
PyResult<Ref> sort_by_proximity(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kProximitySig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(std::vector<matching::FrameSignature> frames, signatures_arg(a, 0));
  QUORB_ASSIGN_OR_RETURN(std::optional<std::int64_t> reference,
                         a.get<std::optional<std::int64_t>>(1, std::nullopt));
  // The sort rearranges the copied vector; the caller's sequence is left as it was.
  matching::sort_by_proximity(frames, reference);
  return signature_list(frames);
}

constexpr Signature kPedestalSig{"fit_flat_pedestal", kPedestal, 2};
PyResult<Ref> fit_flat_pedestal(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kPedestalSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array light_array, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array flat_array, a.get<arrays::F32Array>(1));
  // Both arrays are converted while the GIL is held; only the fit below runs without it, on views
  // of images that live in this frame until it returns.
  QUORB_ASSIGN_OR_RETURN(auto light, arrays::linear_image(std::move(light_array)));
  QUORB_ASSIGN_OR_RETURN(auto flat, arrays::linear_image(std::move(flat_array)));
  auto result = without_gil([&]() -> std::expected<std::optional<float>, quorb_calibration::Error> {
    return quorb_calibration::pedestal::fit_flat_pedestal(light.view(), flat.view());
  });
  // An engine error means unusable arrays and becomes ValueError; an empty result means no fit and
  // becomes None; otherwise the fitted pedestal is returned as a float.
  if (!result) return raise_error(result.error());
  if (!*result) return none();
  return to_python(**result);
}

// No sentinel row: register_calibration walks this array and adds each function on its own.
PyMethodDef kFunctions[] = {
    function_def<sensor_matches>("sensor_matches",
                                 "sensor_matches(reference, candidate)\n--\n\n"
                                 "Whether two frames came off the same sensor in the same mode."),
    function_def<optics_match>(
        "optics_match",
        "optics_match(reference, candidate, tolerances=None)\n--\n\n"
        "Whether a flat describes the same optical path as what it would correct."),
    function_def<rotation_matches>(
        "rotation_matches",
        "rotation_matches(reference, candidate, tolerance_deg=None)\n--\n\n"
        "Whether two rotator angles are close enough to share a flat. Wraps at 360,\n"
        "and unknown on either side matches."),
    function_def<describe_sensor_mismatch>(
        "describe_sensor_mismatch",
        "describe_sensor_mismatch(reference, candidate)\n--\n\n"
        "Every sensor field two frames disagree on, with both readings \xe2\x80\x94 for\n"
        "example ``gain light=100 master=200`` \xe2\x80\x94 or a note that the signatures\n"
        "disagree when no single field can be blamed."),
    function_def<describe_optics_mismatch>(
        "describe_optics_mismatch",
        "describe_optics_mismatch(reference, candidate, tolerances=None)\n--\n\n"
        "Every optical field two frames disagree on, with both readings; rotation\n"
        "additionally reports the gap against the tolerance \xe2\x80\x94 for example\n"
        "``rotation light=101.93deg master=104.24deg (2.31 deg apart, tolerance\n"
        "2.00)``."),
    function_def<exposure_matches>(
        "exposure_matches",
        "exposure_matches(reference, candidate, tolerances=None)\n--\n\n"
        "Whether a dark's exposure suits the frame it would be subtracted from.\n"
        "Reads ``exposure_seconds`` from both signatures."),
    function_def<temperature_matches>(
        "temperature_matches",
        "temperature_matches(reference, candidate, tolerances=None)\n--\n\n"
        "Whether a dark's sensor temperature suits the frame it would be subtracted\n"
        "from. Reads ``camera_temp_c`` from both signatures."),
    function_def<coherent_subset>(
        "coherent_subset",
        "coherent_subset(candidates, flats=False, minimum=2, tolerances=None)\n--\n\n"
        "``flats=True`` to additionally require a shared session and rotator angle."),
    function_def<coherent_subset_indices>(
        "coherent_subset_indices",
        "coherent_subset_indices(candidates, flats=False, minimum=2, tolerances=None)\n--\n\n"
        "The subset of ``candidates`` that can actually be averaged into one master.\n\n"
        "Matching says what may be *used*; this says what may be *combined*. Frames\n"
        "that each suit the light can still disagree with each other. Pass\n"
        "[`coherent_subset`], as positions into ``candidates`` rather than copies.\n\n"
        "A ``FrameSignature`` is only the part of a frame that decides whether it\n"
        "belongs with another, so a copy cannot be traced back to whatever record it\n"
        "came from. A caller holding its own objects \xe2\x80\x94 rows, paths, dataclasses "
        "\xe2\x80\x94\n"
        "asks for these and indexes its own list."),
    function_def<sort_by_proximity>(
        "sort_by_proximity",
        "sort_by_proximity(frames, reference_unix=None)\n--\n\n"
        "Order candidates by how close in time they were shot to ``reference_unix``,\n"
        "nearest first. Frames with no capture time sort last."),
    function_def<fit_flat_pedestal>(
        "fit_flat_pedestal",
        "fit_flat_pedestal(light, flat)\n--\n\n"
        "Fit the pedestal in ``light``, in the light's own units.\n\n"
        "Dividing by a flat only works on a signal that starts at zero, and without\n"
        "a bias or dark master the camera's offset is still there. Sky background\n"
        "varies with the flat's own response, so the intercept of that line is the\n"
        "part that does not.\n\n"
        "Returns ``None`` when the frame cannot support a fit: too few usable tiles,\n"
        "a flat too uniform to give the line a lever, or a slope saying the model\n"
        "does not describe this field. Carry on without a pedestal.\n\n"
        "Raises ``ValueError`` when the arrays themselves are wrong \xe2\x80\x94 different\n"
        "shapes, or more than one channel. That is a caller mistake rather than a\n"
        "field this cannot fit, and keeping the two apart stops a bug from reading\n"
        "as \"too few tiles\".\n\n"
        "The fit reads low by roughly 0.8 times the frame's noise, by construction:\n"
        "the per-tile sky is taken below the median so stars cannot drag it up. That\n"
        "is the safe direction, and it cancels when comparing two frames."),
};

}  // namespace

// Both classes are registered before any function; the first failure returns at once, and whatever
// was already added stays on the module.
binding::PyResult<void> register_calibration(PyObject* module) {
  // class_type creates each type on its first call, and add_class receives its result directly, so
  // a failed type creation fails registration.
  QUORB_TRY(add_class(module, class_type<SignatureBox>(signature_spec())));
  QUORB_TRY(add_class(module, class_type<TolerancesBox>(tolerances_spec())));
  for (PyMethodDef& def : kFunctions) QUORB_TRY(add_function(module, &def));
  return {};
}

}  // namespace quorb_py::calibration
