// The stacking group's value classes: StackError, StackOptions, FrameDisposition,
// PipelineReport and StackSnapshot.
#include "quorb_py/stacking_values.hpp"

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "quorb_base/angles.hpp"
#include "quorb_base/debug_text.hpp"
#include "quorb_base/paths.hpp"
#include "quorb_py/arrays.hpp"

namespace quorb_py::stacking {

using namespace binding;
namespace st = quorb_stacking::stack;
using quorb_stacking::Error;

// The function-local static cell gives every call one shared slot for the StackError type; a null
// return means the type could not be made and a Python error is pending.
PyObject* stack_error_type() {
  static PyObject* cell = nullptr;
  return runtime_error_subclass(cell, "quorb.StackError",
                                "Calibration, registration, or stacking failed.");
}

// If the type is unavailable, the pending Python error is passed on; otherwise the engine message
// becomes the StackError text.
std::unexpected<Raised> stack_error(const Error& e) {
  PyObject* type = stack_error_type();
  if (!type) return raised();
  return raise(type, e.message());
}

// Empty optionals are skipped. Paths are compared by path_identity, so two spellings with the same
// identity count as duplicates, and the second occurrence is named with its own spelling. Each
// pointer is dereferenced, so none may be null.
PyResult<void> validate_distinct_paths(
    std::initializer_list<const std::optional<std::filesystem::path>*> paths) {
  std::set<std::filesystem::path> seen;
  for (const auto* p : paths) {
    if (!*p) continue;
    if (!seen.insert(quorb_base::paths::path_identity(**p)).second)
      return raise(PyExc_ValueError, "duplicate input path " + (*p)->string());
  }
  return {};
}

// For each input, the output comparison comes before the duplicate check, so an input equal to the
// output raises the output message even if it is also a repeat. An empty input list passes.
PyResult<void> check_inputs_against_output(const std::filesystem::path& output,
                                           const std::vector<std::filesystem::path>& inputs) {
  namespace paths = quorb_base::paths;
  const std::filesystem::path output_id = paths::path_identity(output);
  std::set<std::filesystem::path> seen;
  for (const std::filesystem::path& p : inputs) {
    std::filesystem::path id = paths::path_identity(p);
    if (id == output_id)
      return raise(PyExc_ValueError, "output path must not refer to an input frame");
    if (!seen.insert(std::move(id)).second)
      return raise(PyExc_ValueError, "duplicate input path " + p.string());
  }
  return {};
}

namespace {

// Formats with a runtime precision into a 64-byte buffer, which snprintf truncates rather than
// overruns; fixed(256.0, 1) gives "256.0".
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

// --- StackOptions
// ---------------------------------------------------------------------------------

namespace {

// The text signature and its defaults must match kOptionsParams and the fallbacks used in
// options_new.
constexpr const char* kOptionsDoc =
    "StackOptions(*, normalization=\"global\", local_tile_size=256, rejection=\"delta-sigma\", "
    "sigma_low=3.0, sigma_high=3.0, rejection_warmup=5, rejection_minimum_sigma=1.0e-6, "
    "detection_sigma=4.0, maximum_stars=200, triangle_stars=24, descriptor_tolerance=0.015, "
    "scale_tolerance=0.08, match_tolerance_pixels=2.5, maximum_drift_pixels=256.0, "
    "maximum_drift_fraction=0.15, minimum_matches=6, maximum_candidates=384, "
    "maximum_registration_rms=2.0, maximum_scale_deviation=0.04, maximum_rotation_degrees=10.0, "
    "minimum_overlap=0.60, minimum_normalization_gain=0.25, maximum_normalization_gain=4.0, "
    "minimum_integrated_fraction=0.50, demosaic=\"vng\")\n--\n\n";

// The position of each row is the index options_new reads it by, so reordering rows means
// renumbering every get call.
constexpr Param kOptionsParams[] = {
    {"normalization", kOptional},
    {"local_tile_size", kOptional},
    {"rejection", kOptional},
    {"sigma_low", kOptional},
    {"sigma_high", kOptional},
    {"rejection_warmup", kOptional},
    {"rejection_minimum_sigma", kOptional},
    {"detection_sigma", kOptional},
    {"maximum_stars", kOptional},
    {"triangle_stars", kOptional},
    {"descriptor_tolerance", kOptional},
    {"scale_tolerance", kOptional},
    {"match_tolerance_pixels", kOptional},
    {"maximum_drift_pixels", kOptional},
    {"maximum_drift_fraction", kOptional},
    {"minimum_matches", kOptional},
    {"maximum_candidates", kOptional},
    {"maximum_registration_rms", kOptional},
    {"maximum_scale_deviation", kOptional},
    {"maximum_rotation_degrees", kOptional},
    {"minimum_overlap", kOptional},
    {"minimum_normalization_gain", kOptional},
    {"maximum_normalization_gain", kOptional},
    {"minimum_integrated_fraction", kOptional},
    {"demosaic", kOptional},
};
constexpr Signature kOptionsSig{"StackOptions", kOptionsParams, 0};

// Numbers go through a Python float, then to the stored width.
PyResult<float> f32_arg(const Args& a, std::size_t i, double fallback) {
  QUORB_ASSIGN_OR_RETURN(double v, a.get<double>(i, fallback));
  return static_cast<float>(v);
}

// Reads every argument first, so a type error in any of them is reported before a bad name. The
// names are then checked in the order demosaic, normalization, rejection; fixed settings are
// applied; and validation comes last.
PyResult<Ref> options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kOptionsSig, args, kwargs));
  st::StackOptions o;
  auto& r = o.registration;
  auto& acc = o.acceptance;
  // The delta-sigma settings are filled from the arguments whatever the rejection name, and are
  // carried even in the "none" mode.
  st::DeltaSigmaOptions ds;
  QUORB_ASSIGN_OR_RETURN(std::string normalization, a.get<std::string>(0, "global"));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t tile, a.get<std::uint64_t>(1, 256));
  QUORB_ASSIGN_OR_RETURN(std::string rejection, a.get<std::string>(2, "delta-sigma"));
  QUORB_ASSIGN_OR_RETURN(ds.low_sigma, f32_arg(a, 3, 3.0));
  QUORB_ASSIGN_OR_RETURN(ds.high_sigma, f32_arg(a, 4, 3.0));
  QUORB_ASSIGN_OR_RETURN(ds.warmup_samples, a.get<std::uint32_t>(5, 5));
  QUORB_ASSIGN_OR_RETURN(ds.minimum_sigma, f32_arg(a, 6, 1.0e-6));
  QUORB_ASSIGN_OR_RETURN(r.detection_sigma, f32_arg(a, 7, 4.0));
  QUORB_ASSIGN_OR_RETURN(r.maximum_stars, a.get<std::uint64_t>(8, 200));
  QUORB_ASSIGN_OR_RETURN(r.triangle_stars, a.get<std::uint64_t>(9, 24));
  QUORB_ASSIGN_OR_RETURN(r.descriptor_tolerance, a.get<double>(10, 0.015));
  QUORB_ASSIGN_OR_RETURN(r.scale_tolerance, a.get<double>(11, 0.08));
  QUORB_ASSIGN_OR_RETURN(r.match_tolerance_pixels, a.get<double>(12, 2.5));
  QUORB_ASSIGN_OR_RETURN(r.maximum_drift_pixels, a.get<double>(13, 256.0));
  QUORB_ASSIGN_OR_RETURN(r.maximum_drift_fraction, a.get<double>(14, 0.15));
  QUORB_ASSIGN_OR_RETURN(r.minimum_matches, a.get<std::uint64_t>(15, 6));
  QUORB_ASSIGN_OR_RETURN(r.maximum_candidates, a.get<std::uint64_t>(16, 384));
  QUORB_ASSIGN_OR_RETURN(acc.maximum_registration_rms_pixels, a.get<double>(17, 2.0));
  QUORB_ASSIGN_OR_RETURN(acc.maximum_scale_deviation, a.get<double>(18, 0.04));
  QUORB_ASSIGN_OR_RETURN(acc.maximum_rotation_degrees, a.get<double>(19, 10.0));
  QUORB_ASSIGN_OR_RETURN(acc.minimum_overlap_fraction, f32_arg(a, 20, 0.60));
  QUORB_ASSIGN_OR_RETURN(acc.minimum_normalization_gain, f32_arg(a, 21, 0.25));
  QUORB_ASSIGN_OR_RETURN(acc.maximum_normalization_gain, f32_arg(a, 22, 4.0));
  QUORB_ASSIGN_OR_RETURN(acc.minimum_integrated_fraction, f32_arg(a, 23, 0.50));
  QUORB_ASSIGN_OR_RETURN(std::string demosaic, a.get<std::string>(24, "vng"));

  using Demosaic = quorb_stacking::image::Demosaic;
  if (demosaic == "vng") {
    o.demosaic = Demosaic::kVng;
  } else if (demosaic == "mhc") {
    o.demosaic = Demosaic::kMhc;
  } else if (demosaic == "bilinear") {
    o.demosaic = Demosaic::kBilinear;
  } else {
    return raise(PyExc_ValueError, "demosaic must be 'vng', 'mhc', or 'bilinear', not " +
                                       quorb_base::debug_quoted(demosaic));
  }
  using NK = quorb_stacking::NormalizationMode::Kind;
  if (normalization == "none") {
    o.normalization.kind = NK::kNone;
  } else if (normalization == "global") {
    o.normalization.kind = NK::kGlobal;
  } else if (normalization == "local") {
    o.normalization.kind = NK::kLocal;
  } else if (normalization == "local-background" || normalization == "local_background") {
    o.normalization.kind = NK::kLocalBackground;
  } else {
    return raise(PyExc_ValueError,
                 "normalization must be 'none', 'global', 'local', or 'local-background', not " +
                     quorb_base::debug_quoted(normalization));
  }
  // The tile size is stored for every mode; options_tile shows it only when the mode reports
  // itself tiled.
  o.normalization.tile_size = tile;
  if (rejection == "none") {
    // rejection accepts both delta-sigma spellings as well; rejection_name always reads it back
    // hyphenated.
    o.rejection = st::RejectionMode{st::RejectionMode::Kind::none, ds};
  } else if (rejection == "delta-sigma" || rejection == "delta_sigma") {
    o.rejection = st::RejectionMode::with(ds);
  } else {
    return raise(PyExc_ValueError, "rejection must be 'none' or 'delta-sigma', not " +
                                       quorb_base::debug_quoted(rejection));
  }
  // Settings with no keyword are forced here: similarity registration, no cosmetic correction,
  // default frame weighting, demosaiced CFA integration and bilinear interpolation.
  r.model = quorb_stacking::registration::RegistrationModel::kSimilarity;
  o.cosmetic.reset();
  o.weighting = st::FrameWeighting{};
  o.cfa_integration = st::CfaIntegration::kDemosaic;
  o.interpolation = quorb_stacking::registration::Interpolation::kBilinear;
  // Engine validation runs after every field is set, so cross-field and range errors surface as
  // ValueError with the engine's message.
  if (auto valid = o.validate(); !valid) return raise(PyExc_ValueError, valid.error().message());
  return wrap_as<OptionsBox>(type, OptionsBox{o});
}

const st::StackOptions& options_of(PyObject* self) {
  return value_of<OptionsBox>(self).options;
}

// The switch covers all four kinds; the trailing "global" is reached only for a value outside
// those enumerators.
std::string normalization_name(const quorb_stacking::NormalizationMode& m) {
  using NK = quorb_stacking::NormalizationMode::Kind;
  switch (m.kind) {
    case NK::kNone:
      return "none";
    case NK::kGlobal:
      return "global";
    case NK::kLocal:
      return "local";
    case NK::kLocalBackground:
      return "local-background";
  }
  return "global";
}

// Any kind other than none reads back as "delta-sigma".
std::string rejection_name(const st::RejectionMode& m) {
  return m.kind == st::RejectionMode::Kind::none ? "none" : "delta-sigma";
}

PyResult<Ref> options_normalization(PyObject* self) {
  return to_python(normalization_name(options_of(self).normalization));
}
// Returns None when the mode is not tiled, even though a tile size is stored.
PyResult<Ref> options_tile(PyObject* self) {
  const auto& m = options_of(self).normalization;
  if (!m.tiled()) return none();
  return to_python(static_cast<unsigned long long>(m.tile_size));
}
PyResult<Ref> options_rejection(PyObject* self) {
  return to_python(rejection_name(options_of(self).rejection));
}
// kVng and any value outside the listed enumerators both fall through to "vng".
PyResult<Ref> options_demosaic(PyObject* self) {
  using Demosaic = quorb_stacking::image::Demosaic;
  switch (options_of(self).demosaic) {
    case Demosaic::kMhc:
      return to_python("mhc");
    case Demosaic::kBilinear:
      return to_python("bilinear");
    case Demosaic::kVng:
      break;
  }
  return to_python("vng");
}
PyResult<Ref> options_drift_pixels(PyObject* self) {
  return to_python(options_of(self).registration.maximum_drift_pixels);
}
PyResult<Ref> options_drift_fraction(PyObject* self) {
  return to_python(options_of(self).registration.maximum_drift_fraction);
}

// Shows four fields, the drift figures fixed to 1 and 3 decimals; the defaults print as
// maximum_drift_pixels=256.0, maximum_drift_fraction=0.150.
PyObject* options_repr(PyObject* self) {
  return entry([&] {
    const st::StackOptions& o = options_of(self);
    return to_python("StackOptions(normalization=" +
                     quorb_base::debug_quoted(normalization_name(o.normalization)) +
                     ", rejection=" + quorb_base::debug_quoted(rejection_name(o.rejection)) +
                     ", maximum_drift_pixels=" + fixed(o.registration.maximum_drift_pixels, 1) +
                     ", maximum_drift_fraction=" + fixed(o.registration.maximum_drift_fraction, 3) +
                     ")");
  });
}

// Rows exist for six fields only; the other constructor arguments are stored in the options but
// have no getter in this table.
PyGetSetDef kOptionsGetSet[] = {
    getter_row<options_normalization>("normalization"),
    getter_row<options_tile>("local_tile_size"),
    getter_row<options_rejection>("rejection"),
    getter_row<options_demosaic>("demosaic"),
    getter_row<options_drift_pixels>("maximum_drift_pixels"),
    getter_row<options_drift_fraction>("maximum_drift_fraction"),
    kGetSetEnd,
};

// Built once on first use; construction goes through options_new and repr through options_repr.
const ClassSpec& options_spec() {
  static const ClassSpec spec{"quorb.StackOptions",
                              kOptionsDoc,
                              nullptr,
                              kOptionsGetSet,
                              &new_entry<options_new>,
                              {{Py_tp_repr, reinterpret_cast<void*>(&options_repr)}}};
  return spec;
}

}  // namespace

// Omitted or None gives the engine's default options with the tile size set to 256, the keyword
// default; otherwise the boxed options are returned by value.
PyResult<st::StackOptions> options_arg(const Args& a, std::size_t i) {
  if (!a.has(i) || a.object(i) == Py_None) {
    // The defaults StackOptions() builds: the engine's, with the keyword default tile size.
    st::StackOptions o;
    o.normalization.tile_size = 256;
    return o;
  }
  QUORB_ASSIGN_OR_RETURN(OptionsBox * box, extract_arg<OptionsBox>(a, i, "StackOptions"));
  return box->options;
}

PyResult<void> add_stack_options(PyObject* module) {
  return add_class(module, class_type<OptionsBox>(options_spec()));
}

// --- FrameDisposition
// -----------------------------------------------------------------------------

DispositionBox from_engine(std::optional<std::filesystem::path> source,
                           st::FrameDisposition disposition) {
  // The variant holds a rejection reason or an IntegratedFrame: a rejection fills reason and
  // leaves figures empty, an integration fills figures and leaves reason empty.
  DispositionBox out;
  out.source = std::move(source);
  if (auto* reason = std::get_if<quorb_stacking::FrameRejectionReason>(&disposition)) {
    out.reason = reason->message();
    return out;
  }
  // Reached only when the alternative is not a rejection reason; std::get throws if it is not an
  // IntegratedFrame either. The initialiser order must follow the field order of Figures, and
  // rotation is converted from radians to degrees.
  const auto& f = std::get<st::IntegratedFrame>(disposition);
  out.figures = Figures{f.matched_stars,
                        f.registration_rms_pixels,
                        f.registration_drift_pixels,
                        f.scale,
                        f.rotation * quorb_base::kRadToDeg,
                        f.translation_x,
                        f.translation_y,
                        f.normalization_mean_gain,
                        f.normalization_mean_offset,
                        f.overlap_fraction,
                        f.integrated_fraction,
                        f.accepted_samples,
                        f.rejected_samples};
  return out;
}

// Like a rejection, a failure has a reason and no figures, so it reads as not accepted; unlike
// from_engine, the source is always set.
DispositionBox failed_outcome(std::filesystem::path source, std::string message) {
  return DispositionBox{std::move(source), std::move(message), std::nullopt};
}

namespace {

const DispositionBox& disposition_of(PyObject* self) {
  return value_of<DispositionBox>(self);
}

PyResult<Ref> disposition_source(PyObject* self) {
  const auto& s = disposition_of(self).source;
  if (!s) return none();
  return path_object(*s);
}
// Accepted means figures are present, whatever reason holds.
PyResult<Ref> disposition_accepted(PyObject* self) {
  return to_python(disposition_of(self).figures.has_value());
}
PyResult<Ref> disposition_reason(PyObject* self) {
  return to_python(disposition_of(self).reason);
}

// One getter per Figures field, chosen by pointer to member; every figure reads as None for a
// frame that was not accepted.
template <auto Field>
PyResult<Ref> figure(PyObject* self) {
  const auto& f = disposition_of(self).figures;
  if (!f) return none();
  return to_python((*f).*Field);
}

// The object's truth value matches accepted.
int disposition_bool(PyObject* self) {
  return disposition_of(self).figures ? 1 : 0;
}

// An accepted frame shows its star count and RMS to 3 decimals; otherwise the quoted reason, or an
// empty string when there is none.
PyObject* disposition_repr(PyObject* self) {
  return entry([&] {
    const DispositionBox& d = disposition_of(self);
    if (d.figures)
      return to_python("FrameDisposition(accepted=True, matched_stars=" +
                       std::to_string(d.figures->matched_stars) +
                       ", rms_pixels=" + fixed(d.figures->registration_rms_pixels, 3) + ")");
    return to_python("FrameDisposition(accepted=False, reason=" +
                     quorb_base::debug_quoted(d.reason.value_or("")) + ")");
  });
}

PyGetSetDef kDispositionGetSet[] = {
    getter_row<disposition_source>("source"),
    getter_row<disposition_accepted>("accepted"),
    getter_row<disposition_reason>("reason"),
    getter_row<figure<&Figures::matched_stars>>("matched_stars"),
    getter_row<figure<&Figures::registration_rms_pixels>>("registration_rms_pixels"),
    getter_row<figure<&Figures::registration_drift_pixels>>("registration_drift_pixels"),
    getter_row<figure<&Figures::scale>>("scale"),
    getter_row<figure<&Figures::rotation_degrees>>("rotation_degrees"),
    getter_row<figure<&Figures::translation_x>>("translation_x"),
    getter_row<figure<&Figures::translation_y>>("translation_y"),
    getter_row<figure<&Figures::normalization_mean_gain>>("normalization_mean_gain"),
    getter_row<figure<&Figures::normalization_mean_offset>>("normalization_mean_offset"),
    getter_row<figure<&Figures::overlap_fraction>>("overlap_fraction"),
    getter_row<figure<&Figures::integrated_fraction>>("integrated_fraction"),
    getter_row<figure<&Figures::accepted_samples>>("accepted_samples"),
    getter_row<figure<&Figures::rejected_samples>>("rejected_samples"),
    kGetSetEnd,
};

// Passes no constructor; instances come from disposition_object. Truth testing goes through
// disposition_bool.
const ClassSpec& disposition_spec() {
  static const ClassSpec spec{"quorb.FrameDisposition",
                              "",
                              nullptr,
                              kDispositionGetSet,
                              nullptr,
                              {{Py_tp_repr, reinterpret_cast<void*>(&disposition_repr)},
                               {Py_nb_bool, reinterpret_cast<void*>(&disposition_bool)}}};
  return spec;
}

}  // namespace

PyResult<Ref> disposition_object(DispositionBox value) {
  return wrap<DispositionBox>(std::move(value));
}

PyResult<void> add_frame_disposition(PyObject* module) {
  return add_class(module, class_type<DispositionBox>(disposition_spec()));
}

// --- PipelineReport
// -------------------------------------------------------------------------------

namespace {

// Prints the three counts in a fixed order: integrated, rejected, failed.
PyObject* report_repr(PyObject* self) {
  return entry([&] {
    const ReportBox& r = value_of<ReportBox>(self);
    return to_python("PipelineReport(integrated=" + std::to_string(r.integrated) + ", rejected=" +
                     std::to_string(r.rejected) + ", failed=" + std::to_string(r.failed) + ")");
  });
}

// Each row exposes a ReportBox field directly, with its own docstring.
PyGetSetDef kReportGetSet[] = {
    member_row<&ReportBox::integrated>("integrated", "Frames the accumulator took."),
    member_row<&ReportBox::rejected>("rejected", "Frames an admission gate turned away."),
    member_row<&ReportBox::failed>(
        "failed", "Paths that could not be read, or repeated one already stacked."),
    kGetSetEnd,
};

const ClassSpec& report_spec() {
  static const ClassSpec spec{"quorb.PipelineReport",
                              "What one pipelined run did.",
                              nullptr,
                              kReportGetSet,
                              nullptr,
                              {{Py_tp_repr, reinterpret_cast<void*>(&report_repr)}}};
  return spec;
}

}  // namespace

PyResult<void> add_pipeline_report(PyObject* module) {
  return add_class(module, class_type<ReportBox>(report_spec()));
}

// --- StackSnapshot
// --------------------------------------------------------------------------------

namespace {

// Owns the snapshot, so every getter reads from this one copy.
struct SnapshotBox {
  st::StackSnapshot snapshot;
};

const st::StackSnapshot& snap_of(PyObject* self) {
  return value_of<SnapshotBox>(self).snapshot;
}

PyResult<Ref> snap_width(PyObject* self) {
  return to_python(static_cast<unsigned long long>(snap_of(self).image.width()));
}
PyResult<Ref> snap_height(PyObject* self) {
  return to_python(static_cast<unsigned long long>(snap_of(self).image.height()));
}
PyResult<Ref> snap_channels(PyObject* self) {
  return to_python(static_cast<unsigned long long>(snap_of(self).image.channels()));
}
PyResult<Ref> snap_accepted(PyObject* self) {
  return to_python(snap_of(self).accepted_frames);
}
PyResult<Ref> snap_rejected(PyObject* self) {
  return to_python(snap_of(self).rejected_frames);
}

// Copies the samples into a new vector before handing it to float_array, so the array does not
// share memory with the snapshot.
PyResult<Ref> plane_copy(const quorb_raster::LinearImage& img) {
  std::span<const float> s = img.samples();
  return arrays::float_array(img.width(), img.height(), img.channels(),
                             std::vector<float>(s.begin(), s.end()));
}
PyResult<Ref> snap_image(PyObject* self) {
  return plane_copy(snap_of(self).image);
}
PyResult<Ref> snap_variance(PyObject* self) {
  return plane_copy(snap_of(self).variance);
}
// The count planes take their shape from the image, so each must hold width times height times
// channels entries.
PyResult<Ref> counts_copy(const st::StackSnapshot& s,
                          const quorb_base::LargeBuffer<std::uint32_t>& plane) {
  return arrays::u32_array(std::span<const std::uint32_t>(plane.data(), plane.size()),
                           s.image.width(), s.image.height(), s.image.channels());
}
PyResult<Ref> snap_coverage(PyObject* self) {
  return counts_copy(snap_of(self), snap_of(self).coverage);
}
PyResult<Ref> snap_rejection(PyObject* self) {
  return counts_copy(snap_of(self), snap_of(self).rejected_samples);
}

// Shape is printed as width x height x channels, for example 640x480x3.
PyObject* snapshot_repr(PyObject* self) {
  return entry([&] {
    const st::StackSnapshot& s = snap_of(self);
    return to_python("StackSnapshot(shape=" + std::to_string(s.image.width()) + "x" +
                     std::to_string(s.image.height()) + "x" + std::to_string(s.image.channels()) +
                     ", accepted_frames=" + std::to_string(s.accepted_frames) +
                     ", rejected_frames=" + std::to_string(s.rejected_frames) + ")");
  });
}

PyGetSetDef kSnapshotGetSet[] = {
    getter_row<snap_width>("width"),
    getter_row<snap_height>("height"),
    getter_row<snap_channels>("channels"),
    getter_row<snap_accepted>("accepted_frames"),
    getter_row<snap_rejected>("rejected_frames"),
    getter_row<snap_image>(
        "image", "Return a copy of the current linear mean as a 2D mono or HWC RGB array."),
    getter_row<snap_variance>("variance", "Return a copy of the per-sample variance."),
    getter_row<snap_coverage>("coverage", "Return a copy of the accepted-sample count map."),
    getter_row<snap_rejection>("rejected_samples",
                               "Return a copy of the rejected-sample count map."),
    kGetSetEnd,
};

const ClassSpec& snapshot_spec() {
  static const ClassSpec spec{
      "quorb.StackSnapshot", "",      nullptr,
      kSnapshotGetSet,       nullptr, {{Py_tp_repr, reinterpret_cast<void*>(&snapshot_repr)}}};
  return spec;
}

}  // namespace

// Takes the snapshot by value and moves it into the box.
PyResult<Ref> snapshot_object(st::StackSnapshot snapshot) {
  return wrap<SnapshotBox>(SnapshotBox{std::move(snapshot)});
}

PyResult<void> add_stack_snapshot(PyObject* module) {
  return add_class(module, class_type<SnapshotBox>(snapshot_spec()));
}

// Fails with the pending error if the type could not be made; Ref::borrow is used because the
// static cell keeps its own hold on the type.
PyResult<void> add_stack_error(PyObject* module) {
  PyObject* type = stack_error_type();
  if (!type) return raised();
  return add(module, "StackError", Ref::borrow(type));
}

}  // namespace quorb_py::stacking
