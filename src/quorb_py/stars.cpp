// Python star measurement and tilt analysis: detect_measured_stars, tilt_analysis,
// triangle_tilt_analysis and their result classes.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "quorb_base/debug_text.hpp"
#include "quorb_py/binding/binding.hpp"
#include "quorb_py/binding/ndarray.hpp"
#include "quorb_py/registration.hpp"
#include "quorb_stars/error.hpp"
#include "quorb_stars/hocus_focus_star_detection.hpp"
#include "quorb_stars/presets.hpp"
#include "quorb_stars/tilt.hpp"

namespace quorb_py::stars {
namespace {

using namespace binding;
namespace hf = quorb_stars::hocus_focus_star_detection;
namespace presets = quorb_stars::presets;
namespace tilt = quorb_stars::tilt;

// Larger radii have no use as noise reduction and would only build huge kernels.
constexpr std::uint64_t kMaxNoiseReductionRadius = 1024;

// The exception for an engine error of this group: the arguments described no usable analysis.
std::unexpected<Raised> raise_error(const quorb_stars::Error& e) {
  return raise(PyExc_ValueError, e.message());
}

// --- MeasuredStar and StarDetectionResult -------------------------------------------------------

struct StarRecord {
  // Measurements copied from the detector's star, one record per detected star.
  double x, y, hfr, fwhm, brightness, background, snr, flux;
  std::size_t pixel_count;
  bool saturated;
  std::optional<double> eccentricity, theta, r_squared;
};

// Value behind StarDetectionResult. width and height come from the input frame, not from the
// detector, and the tilt analyses later use them as the image bounds.
struct ResultBox {
  std::vector<StarRecord> stars;
  double average_hfr, average_fwhm, noise_sigma, background_mean;
  std::size_t width, height;
};

// Orientation of the longer axis over [0, pi).
double major_axis_theta(const hf::PSFFitResult& psf) {
  // The ellipse angle describes the x-width axis, so a quarter turn is added when the y width is
  // the larger one; with equal widths the angle is kept as it is.
  double a = psf.angle;
  if (psf.width_x < psf.width_y) a += std::numbers::pi / 2.0;
  // std::fmod keeps the sign of its first argument. For example, an angle of -1.0 with width_x >=
  // width_y gives -1.0 here, and the next line lifts it to about 2.1416.
  double t = std::fmod(a, std::numbers::pi);
  if (t < 0.0) t += std::numbers::pi;
  return t;
}

// The PSF-derived fields stay None for a star without a fitted model, so Python can tell "not
// fitted" apart from a zero measurement.
StarRecord record_of(const hf::HocusFocusStar& s) {
  StarRecord r{s.x,    s.y,           s.hfr,       s.fwhm,       s.brightness, s.background, s.snr,
               s.flux, s.pixel_count, s.saturated, std::nullopt, std::nullopt, std::nullopt};
  if (s.psf) {
    r.eccentricity = s.psf->eccentricity;
    r.theta = major_axis_theta(*s.psf);
    r.r_squared = s.psf->r_squared;
  }
  return r;
}

// Row order sets the Python attribute order; kGetSetEnd must stay last as the terminator.
PyGetSetDef kStarGetSet[] = {
    member_row<&StarRecord::x>("x"),
    member_row<&StarRecord::y>("y"),
    member_row<&StarRecord::hfr>("hfr"),
    member_row<&StarRecord::fwhm>("fwhm"),
    member_row<&StarRecord::brightness>("brightness"),
    member_row<&StarRecord::background>("background"),
    member_row<&StarRecord::snr>("snr"),
    member_row<&StarRecord::flux>("flux"),
    member_row<&StarRecord::pixel_count>("pixel_count"),
    member_row<&StarRecord::saturated>("saturated"),
    member_row<&StarRecord::eccentricity>("eccentricity"),
    member_row<&StarRecord::theta>("theta"),
    member_row<&StarRecord::r_squared>("r_squared"),
    kGetSetEnd,
};

// Built once on first call and reused for every later class lookup.
const ClassSpec& star_spec() {
  static const ClassSpec spec{
      "quorb.MeasuredStar",
      "One detected star with its measurements. `eccentricity`, `theta`, and\n"
      "`r_squared` are present when a PSF model was fitted. `theta` is the\n"
      "ellipse major-axis orientation in radians over `[0, \xcf\x80)`.",
      nullptr, kStarGetSet};
  return spec;
}

// Builds a fresh Python list on each attribute access, with one wrapped object per record.
PyResult<Ref> result_stars(PyObject* self) {
  return list_of(value_of<ResultBox>(self).stars, wrap<StarRecord>);
}

PyGetSetDef kResultGetSet[] = {
    getter_row<result_stars>("stars"),
    member_row<&ResultBox::average_hfr>("average_hfr"),
    member_row<&ResultBox::average_fwhm>("average_fwhm"),
    member_row<&ResultBox::noise_sigma>("noise_sigma"),
    member_row<&ResultBox::background_mean>("background_mean"),
    member_row<&ResultBox::width>("width"),
    member_row<&ResultBox::height>("height"),
    kGetSetEnd,
};

const ClassSpec& result_spec() {
  static const ClassSpec spec{"quorb.StarDetectionResult",
                              "A detection run's stars and frame-level statistics.", nullptr,
                              kResultGetSet};
  return spec;
}

// --- detect_measured_stars ----------------------------------------------------------------------

struct Frame {
  std::vector<std::uint16_t> samples;
  std::size_t width = 0, height = 0;
};

// Accepts only native uint16 arrays of exactly two dimensions; other dimension counts get the
// message with the actual count filled in.
constexpr ArrayRule kFrameRule{NPY_UINT16, "uint16", 2,
                               "expected a 2-dimensional array, got {} dimensions"};

// A two-dimensional native uint16 array, copied in logical row-major order whatever its strides.
PyResult<Frame> frame_of(PyObject* o, const char* name) {
  auto accepted = accept_array(o, kFrameRule);
  // On rejection the pending error is prefixed with the argument's name before it propagates.
  if (!accepted) {
    prefix_type_error(name);
    return raised();
  }
  auto* a = reinterpret_cast<PyArrayObject*>(accepted->get());
  Frame f;
  // Dimension 0 is rows and dimension 1 is columns, so a (480, 640) array gives height 480 and
  // width 640.
  f.height = static_cast<std::size_t>(PyArray_DIM(a, 0));
  f.width = static_cast<std::size_t>(PyArray_DIM(a, 1));
  f.samples.resize(f.width * f.height);
  const auto* base = static_cast<const char*>(PyArray_DATA(a));
  // Strides are signed byte steps, so reversed or transposed views are walked correctly through
  // the signed row offset below.
  const npy_intp s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
  for (std::size_t y = 0; y < f.height; ++y) {
    const char* row = base + static_cast<npy_intp>(y) * s0;
    // A row of adjacent samples is copied whole.
    if (s1 == 2) {
      std::memcpy(f.samples.data() + y * f.width, row, 2 * f.width);
      continue;
    }
    // Non-adjacent samples are copied one at a time. For example, the transpose of a C-ordered (3,
    // 4) array has strides (2, 8), so sample (y=1, x=2) is read from base + 2 + 16. memcpy avoids
    // an unaligned uint16 read.
    for (std::size_t x = 0; x < f.width; ++x)
      std::memcpy(&f.samples[y * f.width + x], row + static_cast<npy_intp>(x) * s1, 2);
  }
  return f;
}

// The words of the string options; every one is matched exactly.
constexpr OptionWord<presets::PresetKind> kPresets[] = {
    {"widefield", presets::PresetKind::kWidefield},
    {"standard", presets::PresetKind::kStandard},
    {"longfocal", presets::PresetKind::kLongFocal},
};
constexpr OptionWord<hf::PSFType> kPsfTypes[] = {
    {"none", hf::PSFType::kNone},
    {"gaussian", hf::PSFType::kGaussian},
    {"moffat4", hf::PSFType::kMoffat4},
};
constexpr OptionWord<hf::StructureRemoval> kRemovals[] = {
    {"filtered", hf::StructureRemoval::kFiltered},
    {"atrous", hf::StructureRemoval::kAtrous},
};

// Indices here are the ones used by a.get below: 0 is image, 1 is preset, and so on up to 9,
// sensitivity.
constexpr Param kDetectParams[] = {
    {"image"},
    {"preset", kOptional},
    {"focal_length_mm", kOptional},
    {"pixel_size_um", kOptional},
    {"psf_type", kOptional},
    {"structure_removal", kOptional},
    {"detection_binning", kOptional},
    {"keep_saturated", kOptional},
    {"noise_reduction_radius", kOptional},
    {"sensitivity", kOptional},
};
constexpr Signature kDetectSig{"detect_measured_stars", kDetectParams, 1};

PyResult<Ref> detect_measured_stars(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kDetectSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(Frame frame, frame_of(a.object(0), a.name(0)));
  QUORB_ASSIGN_OR_RETURN(auto preset_word, a.get<std::optional<std::string>>(1, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(auto focal, a.get<std::optional<double>>(2, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(auto pixel, a.get<std::optional<double>>(3, std::nullopt));
  // psf_type defaults to "moffat4" rather than None, so PSF fitting runs unless "none" is passed.
  QUORB_ASSIGN_OR_RETURN(std::string psf_word, a.get<std::string>(4, std::string("moffat4")));
  QUORB_ASSIGN_OR_RETURN(auto removal_word, a.get<std::optional<std::string>>(5, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(auto binning, a.get<std::optional<std::uint64_t>>(6, std::nullopt));
  // None and omission both leave the detector's own default; a bool is read only when something
  // else was given.
  std::optional<bool> keep_saturated;
  if (a.has(7) && a.object(7) != Py_None) {
    QUORB_ASSIGN_OR_RETURN(bool keep, a.get<bool>(7));
    keep_saturated = keep;
  }
  QUORB_ASSIGN_OR_RETURN(auto nr_radius, a.get<std::optional<std::uint64_t>>(8, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(auto sensitivity, a.get<std::optional<double>>(9, std::nullopt));

  // Scale classification runs first and an explicit preset word replaces it. When focal length or
  // pixel size is missing, the docstring states the standard defaults apply.
  presets::PresetKind preset = presets::preset_for_scale(focal, pixel);
  if (preset_word) {
    // Matching is exact, so "Widefield" is rejected with the list of accepted words.
    const auto named = option_word(*preset_word, kPresets, WordCase::kExact);
    if (!named)
      return raise(PyExc_ValueError, "unknown preset " + quorb_base::debug_quoted(*preset_word) +
                                         " (widefield, standard, longfocal)");
    preset = *named;
  }
  const auto psf_type = option_word(psf_word, kPsfTypes, WordCase::kExact);
  if (!psf_type)
    return raise(PyExc_ValueError, "unknown psf_type " + quorb_base::debug_quoted(psf_word) +
                                       " (none, gaussian, moffat4)");
  hf::StructureRemoval removal = hf::StructureRemoval::kFiltered;
  if (removal_word) {
    const auto named = option_word(*removal_word, kRemovals, WordCase::kExact);
    if (!named)
      return raise(PyExc_ValueError, "unknown structure_removal " +
                                         quorb_base::debug_quoted(*removal_word) +
                                         " (filtered, atrous)");
    removal = *named;
  }
  // Checked before the GIL is released so the error can be raised. A radius of exactly 1024 is
  // still accepted.
  if (nr_radius && *nr_radius > kMaxNoiseReductionRadius)
    return raise(PyExc_ValueError, "noise_reduction_radius must be at most " +
                                       std::to_string(kMaxNoiseReductionRadius));

  // The lambda touches only C++ values, so the detector runs without the GIL. The sample vector is
  // moved into the detector, and frame.width and frame.height stay usable afterwards.
  const hf::DetectionResult result = without_gil([&] {
    // Precedence: the preset fills the parameters first, and each explicit knob then overwrites
    // its own field.
    hf::DetectionParams p;
    presets::apply_preset(preset, p);
    p.psf_type = *psf_type;
    p.structure_removal = removal;
    // A binning of 0 is treated as 1, so it means no binning rather than an error.
    if (binning) p.binning = *binning == 0 ? 1 : static_cast<std::size_t>(*binning);
    if (keep_saturated) p.keep_saturated = *keep_saturated;
    if (nr_radius) p.noise_reduction_radius = static_cast<std::size_t>(*nr_radius);
    if (sensitivity) p.sensitivity = *sensitivity;
    return hf::detect_measured_owned(std::move(frame.samples), frame.width, frame.height, p);
  });
  // The frame-level statistics come from the detector; the dimensions come from the input frame.
  ResultBox box{{},
                result.average_hfr,
                result.average_fwhm,
                result.noise_sigma,
                result.background_mean,
                frame.width,
                frame.height};
  box.stars.reserve(result.stars.size());
  for (const auto& s : result.stars) box.stars.push_back(record_of(s));
  return wrap<ResultBox>(std::move(box));
}

// --- tilt_analysis
// --------------------------------------------------------------------------------

std::vector<tilt::StarSample> samples_of(const ResultBox& r) {
  // theta stays empty for stars without a PSF fit, so they add HFR but no direction. A missing
  // eccentricity enters as 0.0.
  std::vector<tilt::StarSample> out;
  out.reserve(r.stars.size());
  for (const StarRecord& s : r.stars)
    out.push_back({s.theta, s.x, s.y, s.hfr, s.eccentricity.value_or(0.0)});
  return out;
}

PyGetSetDef kCellGetSet[] = {
    member_row<&tilt::CellStats::row>("row"),
    member_row<&tilt::CellStats::col>("col"),
    member_row<&tilt::CellStats::star_count>("star_count"),
    member_row<&tilt::CellStats::median_hfr>("median_hfr"),
    member_row<&tilt::CellStats::median_eccentricity>("median_eccentricity"),
    member_row<&tilt::CellStats::mean_theta>("mean_theta"),
    member_row<&tilt::CellStats::theta_coherence>("theta_coherence"),
    kGetSetEnd,
};

// Cells come from the analysis's 3×3 grid.
const ClassSpec& cell_spec() {
  static const ClassSpec spec{"quorb.TiltCell",
                              "One 3\xc3\x97"
                              "3 grid cell's aggregate star statistics.",
                              nullptr, kCellGetSet};
  return spec;
}

// An empty index becomes None; otherwise it selects the kebab-case name from kCornerNames.
PyResult<Ref> corner_name(const std::optional<std::size_t>& i) {
  if (!i) return none();
  return to_python(tilt::kCornerNames[*i]);
}

// Produces four (name, hfr) pairs in kCornerNames order, built fresh on each access.
PyResult<Ref> summary_corners(PyObject* self) {
  const tilt::TiltSummary& s = value_of<tilt::TiltSummary>(self);
  QUORB_ASSIGN_OR_RETURN(Ref list, checked(PyList_New(0)));
  for (std::size_t i = 0; i < 4; ++i) {
    QUORB_ASSIGN_OR_RETURN(Ref item,
                           tuple_of({to_python(tilt::kCornerNames[i]), to_python(s.corners[i])}));
    // A failed append leaves its Python error set, so only raised() is returned and the partial
    // list is released with its Ref.
    if (PyList_Append(list.get(), item.get()) != 0) return raised();
  }
  return list;
}
PyResult<Ref> summary_worst(PyObject* self) {
  return corner_name(value_of<tilt::TiltSummary>(self).worst_corner);
}
PyResult<Ref> summary_best(PyObject* self) {
  return corner_name(value_of<tilt::TiltSummary>(self).best_corner);
}

PyGetSetDef kSummaryGetSet[] = {
    member_row<&tilt::TiltSummary::center_hfr>("center_hfr"),
    getter_row<summary_corners>("corners",
                                "``[(corner, hfr_or_None), ...]`` for the four corners."),
    member_row<&tilt::TiltSummary::mean_hfr>("mean_hfr"),
    member_row<&tilt::TiltSummary::tilt_percent>("tilt_percent"),
    member_row<&tilt::TiltSummary::curvature_percent>("curvature_percent"),
    getter_row<summary_worst>("worst_corner"),
    getter_row<summary_best>("best_corner"),
    kGetSetEnd,
};

const ClassSpec& summary_spec() {
  static const ClassSpec spec{
      "quorb.TiltSummary",
      "Parallelogram corner-vs-center tilt and curvature verdict. Corner names\n"
      "are kebab-case: ``top-left``, ``top-right``, ``bottom-left``,\n"
      "``bottom-right``.",
      nullptr, kSummaryGetSet};
  return spec;
}

// The detection result argument, held shared for the call.
struct HeldResult {
  // The pointer is only guarded while the shared borrow beside it is alive, so both travel
  // together for the whole analysis.
  ResultBox* box;
  BorrowFlag::Shared borrow;
};
PyResult<HeldResult> held_result(const Args& a) {
  // Rejects anything other than a StarDetectionResult, with that type name in the error.
  QUORB_ASSIGN_OR_RETURN(ResultBox * box, extract_arg<ResultBox>(a, 0, "StarDetectionResult"));
  // Taking the shared borrow can fail if the object is already borrowed in a conflicting way, and
  // that error is passed on.
  QUORB_ASSIGN_OR_RETURN(BorrowFlag::Shared borrow,
                         instance_of<ResultBox>(a.object(0)).borrow.shared());
  return HeldResult{box, std::move(borrow)};
}

constexpr Param kResultParams[] = {{"result"}};
constexpr Signature kTiltSig{"tilt_analysis", kResultParams, 1};

// Runs the grid analysis with the GIL held and returns a tuple of (list of TiltCell, TiltSummary).
PyResult<Ref> tilt_analysis(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kTiltSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(HeldResult held, held_result(a));
  const auto samples = samples_of(*held.box);
  // The box's stored frame size bounds the 3×3 grid, so the source image is not needed again.
  const tilt::GridAnalysis g = tilt::analyze_grid(samples, held.box->width, held.box->height);
  return tuple_of({list_of(g.cells, wrap<tilt::CellStats>), wrap<tilt::TiltSummary>(g.summary)});
}

// --- triangle_tilt_analysis ----------------------------------------------------------------------

PyGetSetDef kCenterGetSet[] = {
    member_row<&tilt::TriangleTiltCenter::star_count>("star_count"),
    member_row<&tilt::TriangleTiltCenter::median_hfr>("median_hfr"),
    kGetSetEnd,
};

const ClassSpec& center_spec() {
  static const ClassSpec spec{
      "quorb.TriangleTiltCenter",
      "Aggregate statistics for the circular center of a triangle tilt analysis.", nullptr,
      kCenterGetSet};
  return spec;
}

PyGetSetDef kSectorGetSet[] = {
    member_row<&tilt::TriangleTiltSector::sector>("sector",
                                                  "Stable 1-based adjustment-screw identifier."),
    member_row<&tilt::TriangleTiltSector::axis_angle_degrees>(
        "axis_angle_degrees",
        "Image-coordinate degrees: zero points up, positive turns clockwise."),
    member_row<&tilt::TriangleTiltSector::star_count>("star_count"),
    member_row<&tilt::TriangleTiltSector::median_hfr>("median_hfr"),
    kGetSetEnd,
};

const ClassSpec& sector_spec() {
  static const ClassSpec spec{"quorb.TriangleTiltSector",
                              "Aggregate statistics for one triangle adjustment-screw sector.",
                              nullptr, kSectorGetSet};
  return spec;
}

using TS = tilt::TriangleTiltSummary;

PyResult<Ref> triangle_center(PyObject* self) {
  return wrap<tilt::TriangleTiltCenter>(value_of<TS>(self).center);
}
PyResult<Ref> triangle_sectors(PyObject* self) {
  return list_of(value_of<TS>(self).sectors, wrap<tilt::TriangleTiltSector>);
}

PyGetSetDef kTriangleGetSet[] = {
    member_row<&TS::angle_degrees>("angle_degrees"),
    member_row<&TS::inner_radius_pixels>("inner_radius_pixels"),
    member_row<&TS::outer_radius_pixels>("outer_radius_pixels"),
    member_row<&TS::minimum_stars_per_region>("minimum_stars_per_region"),
    member_row<&TS::ready>("ready"),
    getter_row<triangle_center>("center"),
    getter_row<triangle_sectors>("sectors"),
    member_row<&TS::overall_median_hfr>("overall_median_hfr"),
    member_row<&TS::tilt_percent>("tilt_percent"),
    member_row<&TS::best_sector>("best_sector"),
    member_row<&TS::worst_sector>("worst_sector"),
    kGetSetEnd,
};

const ClassSpec& triangle_spec() {
  static const ClassSpec spec{"quorb.TriangleTiltSummary",
                              "Native triangle-sector tilt analysis and its confidence provenance.",
                              nullptr, kTriangleGetSet};
  return spec;
}

// Only result may be positional; angle_degrees defaults to 0.0, which places sector 1 at the top.
constexpr Param kTriangleParams[] = {{"result"}, {"angle_degrees", kOptional}};
constexpr Signature kTriangleSig{"triangle_tilt_analysis", kTriangleParams, 1};

PyResult<Ref> triangle_tilt_analysis(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kTriangleSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(HeldResult held, held_result(a));
  QUORB_ASSIGN_OR_RETURN(double angle, a.get<double>(1, 0.0));
  const auto samples = samples_of(*held.box);
  // The image bounds again come from the stored result. Unlike the grid analysis, this one can
  // fail, for example when the arguments describe no usable layout.
  const auto t = tilt::analyze_triangle(samples, held.box->width, held.box->height, angle);
  // The engine error becomes a Python ValueError carrying the engine's message.
  if (!t) return raise_error(t.error());
  return wrap<TS>(*t);
}

// --- registration -------------------------------------------------------------------------------

PyMethodDef kFunctions[] = {
    function_def<detect_measured_stars>(
        "detect_measured_stars",
        "detect_measured_stars(image, *, preset=None, focal_length_mm=None, pixel_size_um=None, "
        "psf_type=\"moffat4\", structure_removal=None, detection_binning=None, "
        "keep_saturated=None, noise_reduction_radius=None, sensitivity=None)\n--\n\n"
        "Detect and measure stars in a mono ``uint16`` frame with the HocusFocus\n"
        "detector: wavelet structure removal, kappa-sigma thresholds, hot-pixel\n"
        "filtering, multi-criteria validation, and optional PSF fitting.\n"
        "\n"
        "The preset resolves in this order: explicit ``preset``; else\n"
        "``focal_length_mm`` + ``pixel_size_um`` classify the pixel scale the way\n"
        "the FITS-header path does; else the standard defaults. Explicit knobs\n"
        "always override the preset they land on."),
    function_def<tilt_analysis>(
        "tilt_analysis",
        "tilt_analysis(result)\n--\n\n"
        "Parallelogram sensor-tilt and field-curvature analysis over a detection\n"
        "result: the 3\xc3\x97"
        "3 grid's per-cell statistics and the corner-vs-center\n"
        "verdict. Stars without a fitted PSF contribute HFR but no direction."),
    function_def<triangle_tilt_analysis>(
        "triangle_tilt_analysis",
        "triangle_tilt_analysis(result, *, angle_degrees=0.0)\n--\n\n"
        "Triangle tilt analysis over an existing detection result without running\n"
        "the detector again.\n"
        "\n"
        "``angle_degrees`` locates sector 1 in image coordinates: zero points to\n"
        "the top and positive angles turn clockwise. The result normalizes it over\n"
        "``[0, 360)``. The center disk ends at 25% of the center-to-corner distance;\n"
        "the outer annulus radius is half the shorter image dimension. Annular stars\n"
        "are divided among three complete, half-open 120-degree sectors. The tilt\n"
        "verdict is withheld until every sector contains at least\n"
        "``minimum_stars_per_region`` measurements."),
};

}  // namespace

// Classes are added before the functions that return their instances. QUORB_TRY stops at the first
// failure, leaving earlier additions on the module.
binding::PyResult<void> register_stars(PyObject* module) {
  QUORB_TRY(add_class(module, class_type<StarRecord>(star_spec())));
  QUORB_TRY(add_class(module, class_type<ResultBox>(result_spec())));
  QUORB_TRY(add_class(module, class_type<tilt::CellStats>(cell_spec())));
  QUORB_TRY(add_class(module, class_type<tilt::TiltSummary>(summary_spec())));
  QUORB_TRY(add_class(module, class_type<tilt::TriangleTiltCenter>(center_spec())));
  QUORB_TRY(add_class(module, class_type<tilt::TriangleTiltSector>(sector_spec())));
  QUORB_TRY(add_class(module, class_type<TS>(triangle_spec())));
  // Iterates over the three function entries; the array has no sentinel row, so the range-for
  // bound is its real size.
  for (PyMethodDef& def : kFunctions) QUORB_TRY(add_function(module, &def));
  return {};
}

}  // namespace quorb_py::stars
