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
#include "quorb_py/internal/ndarray.hpp"
#include "quorb_py/numpy.hpp"
#include "quorb_py/rows.hpp"
#include "quorb_stars/hocus_focus_star_detection.hpp"
#include "quorb_stars/tilt.hpp"

namespace quorb_py::stars {
namespace {

using namespace binding;
namespace hf = quorb_stars::hocus_focus_star_detection;
namespace tilt = quorb_stars::tilt;

// Larger radii have no use as noise reduction and would only build huge kernels.
constexpr std::uint64_t kMaxNoiseReductionRadius = 1024;

// --- values --------------------------------------------------------------------------------------

PyResult<Ref> py(double v) {
  return to_python(v);
}
PyResult<Ref> py(std::size_t v) {
  return to_python(static_cast<unsigned long long>(v));
}
PyResult<Ref> py(bool v) {
  return to_python(v);
}
PyResult<Ref> py(std::uint8_t v) {
  return to_python(static_cast<unsigned>(v));
}
template <typename T>
PyResult<Ref> py(const std::optional<T>& v) {
  if (!v) return none();
  return py(*v);
}

// Getter of one field of the value held by an instance.
template <typename Box, auto Member>
PyResult<Ref> field(PyObject* self) {
  return py(value_of<Box>(self).*Member);
}

// --- MeasuredStar and StarDetectionResult -------------------------------------------------------

struct StarRecord {
  double x, y, hfr, fwhm, brightness, background, snr, flux;
  std::size_t pixel_count;
  bool saturated;
  std::optional<double> eccentricity, theta, r_squared;
};

struct ResultBox {
  std::vector<StarRecord> stars;
  double average_hfr, average_fwhm, noise_sigma, background_mean;
  std::size_t width, height;
};

// Orientation of the longer axis over [0, pi).
double major_axis_theta(const hf::PSFFitResult& psf) {
  double a = psf.angle;
  if (psf.width_x < psf.width_y) a += std::numbers::pi / 2.0;
  double t = std::fmod(a, std::numbers::pi);
  if (t < 0.0) t += std::numbers::pi;
  return t;
}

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

PyGetSetDef kStarGetSet[] = {
    {"x", &getter_entry<field<StarRecord, &StarRecord::x>>, nullptr, nullptr, nullptr},
    {"y", &getter_entry<field<StarRecord, &StarRecord::y>>, nullptr, nullptr, nullptr},
    {"hfr", &getter_entry<field<StarRecord, &StarRecord::hfr>>, nullptr, nullptr, nullptr},
    {"fwhm", &getter_entry<field<StarRecord, &StarRecord::fwhm>>, nullptr, nullptr, nullptr},
    {"brightness", &getter_entry<field<StarRecord, &StarRecord::brightness>>, nullptr, nullptr,
     nullptr},
    {"background", &getter_entry<field<StarRecord, &StarRecord::background>>, nullptr, nullptr,
     nullptr},
    {"snr", &getter_entry<field<StarRecord, &StarRecord::snr>>, nullptr, nullptr, nullptr},
    {"flux", &getter_entry<field<StarRecord, &StarRecord::flux>>, nullptr, nullptr, nullptr},
    {"pixel_count", &getter_entry<field<StarRecord, &StarRecord::pixel_count>>, nullptr, nullptr,
     nullptr},
    {"saturated", &getter_entry<field<StarRecord, &StarRecord::saturated>>, nullptr, nullptr,
     nullptr},
    {"eccentricity", &getter_entry<field<StarRecord, &StarRecord::eccentricity>>, nullptr, nullptr,
     nullptr},
    {"theta", &getter_entry<field<StarRecord, &StarRecord::theta>>, nullptr, nullptr, nullptr},
    {"r_squared", &getter_entry<field<StarRecord, &StarRecord::r_squared>>, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec& star_spec() {
  static const ClassSpec spec{
      "quorb.MeasuredStar",
      "One detected star with its measurements. `eccentricity`, `theta`, and\n"
      "`r_squared` are present when a PSF model was fitted. `theta` is the\n"
      "ellipse major-axis orientation in radians over `[0, \xcf\x80)`.",
      nullptr, kStarGetSet};
  return spec;
}

PyResult<Ref> result_stars(PyObject* self) {
  QUORB_ASSIGN_OR_RETURN(Ref list, checked(PyList_New(0)));
  for (const StarRecord& s : value_of<ResultBox>(self).stars) {
    QUORB_ASSIGN_OR_RETURN(Ref item, wrap<StarRecord>(s));
    if (PyList_Append(list.get(), item.get()) != 0) return raised();
  }
  return list;
}

PyGetSetDef kResultGetSet[] = {
    {"stars", &getter_entry<result_stars>, nullptr, nullptr, nullptr},
    {"average_hfr", &getter_entry<field<ResultBox, &ResultBox::average_hfr>>, nullptr, nullptr,
     nullptr},
    {"average_fwhm", &getter_entry<field<ResultBox, &ResultBox::average_fwhm>>, nullptr, nullptr,
     nullptr},
    {"noise_sigma", &getter_entry<field<ResultBox, &ResultBox::noise_sigma>>, nullptr, nullptr,
     nullptr},
    {"background_mean", &getter_entry<field<ResultBox, &ResultBox::background_mean>>, nullptr,
     nullptr, nullptr},
    {"width", &getter_entry<field<ResultBox, &ResultBox::width>>, nullptr, nullptr, nullptr},
    {"height", &getter_entry<field<ResultBox, &ResultBox::height>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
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

// A two-dimensional native uint16 array, copied in logical row-major order whatever its strides.
PyResult<Frame> frame_of(PyObject* o, const char* name) {
  QUORB_TRY(ensure_numpy());
  auto fail = [&](const std::string& message) -> PyResult<Frame> {
    raise(PyExc_TypeError, message);
    prefix_type_error(name);
    return raised();
  };
  if (!internal::accept_array(o, NPY_UINT16, "uint16")) {
    prefix_type_error(name);
    return raised();
  }
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(a) != 2)
    return fail("expected a 2-dimensional array, got " + std::to_string(PyArray_NDIM(a)) +
                " dimensions");
  Frame f;
  f.height = static_cast<std::size_t>(PyArray_DIM(a, 0));
  f.width = static_cast<std::size_t>(PyArray_DIM(a, 1));
  f.samples.resize(f.width * f.height);
  const auto* base = static_cast<const char*>(PyArray_DATA(a));
  const npy_intp s0 = PyArray_STRIDE(a, 0), s1 = PyArray_STRIDE(a, 1);
  for (std::size_t y = 0; y < f.height; ++y) {
    const char* row = base + static_cast<npy_intp>(y) * s0;
    for (std::size_t x = 0; x < f.width; ++x)
      std::memcpy(&f.samples[y * f.width + x], row + static_cast<npy_intp>(x) * s1, 2);
  }
  return f;
}

struct Preset {
  std::size_t structure_layers, min_box_size, noise_reduction_radius;
};
constexpr Preset kWidefield{3, 4, 4};
constexpr Preset kStandard{4, 5, 4};
constexpr Preset kLongFocal{5, 6, 0};

Preset preset_from_scale(std::optional<double> focal_length_mm,
                         std::optional<double> pixel_size_um) {
  if (!focal_length_mm || !pixel_size_um) return kStandard;
  const double f = *focal_length_mm, p = *pixel_size_um;
  if (!std::isfinite(f) || !std::isfinite(p) || !(f > 0.0) || !(p > 0.0)) return kStandard;
  const double s = p * 206.265 / f;
  if (s == 0.0 || std::isinf(s)) return kStandard;
  if (s >= 1.2) return kWidefield;
  if (s > 0.6) return kStandard;
  return kLongFocal;
}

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
  QUORB_ASSIGN_OR_RETURN(std::string psf_word, a.get<std::string>(4, std::string("moffat4")));
  QUORB_ASSIGN_OR_RETURN(auto removal_word, a.get<std::optional<std::string>>(5, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(auto binning, a.get<std::optional<std::uint64_t>>(6, std::nullopt));
  std::optional<bool> keep_saturated;
  if (a.has(7) && a.object(7) != Py_None) {
    QUORB_ASSIGN_OR_RETURN(bool keep, a.get<bool>(7));
    keep_saturated = keep;
  }
  QUORB_ASSIGN_OR_RETURN(auto nr_radius, a.get<std::optional<std::uint64_t>>(8, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(auto sensitivity, a.get<std::optional<double>>(9, std::nullopt));

  Preset preset = kStandard;
  if (preset_word) {
    if (*preset_word == "widefield") {
      preset = kWidefield;
    } else if (*preset_word == "standard") {
      preset = kStandard;
    } else if (*preset_word == "longfocal") {
      preset = kLongFocal;
    } else {
      return raise(PyExc_ValueError, "unknown preset " + quorb_base::debug_quoted(*preset_word) +
                                         " (widefield, standard, longfocal)");
    }
  } else {
    preset = preset_from_scale(focal, pixel);
  }
  hf::PSFType psf_type;
  if (psf_word == "none") {
    psf_type = hf::PSFType::kNone;
  } else if (psf_word == "gaussian") {
    psf_type = hf::PSFType::kGaussian;
  } else if (psf_word == "moffat4") {
    psf_type = hf::PSFType::kMoffat4;
  } else {
    return raise(PyExc_ValueError, "unknown psf_type " + quorb_base::debug_quoted(psf_word) +
                                       " (none, gaussian, moffat4)");
  }
  hf::StructureRemoval removal = hf::StructureRemoval::kFiltered;
  if (removal_word) {
    if (*removal_word == "atrous") {
      removal = hf::StructureRemoval::kAtrous;
    } else if (*removal_word != "filtered") {
      return raise(PyExc_ValueError, "unknown structure_removal " +
                                         quorb_base::debug_quoted(*removal_word) +
                                         " (filtered, atrous)");
    }
  }
  if (nr_radius && *nr_radius > kMaxNoiseReductionRadius)
    return raise(PyExc_ValueError, "noise_reduction_radius must be at most " +
                                       std::to_string(kMaxNoiseReductionRadius));

  const hf::DetectionResult result = without_gil([&] {
    hf::DetectionParams p;
    p.structure_layers = preset.structure_layers;
    p.min_box_size = preset.min_box_size;
    p.noise_reduction_radius = preset.noise_reduction_radius;
    p.psf_type = psf_type;
    p.structure_removal = removal;
    if (binning) p.binning = *binning == 0 ? 1 : static_cast<std::size_t>(*binning);
    if (keep_saturated) p.keep_saturated = *keep_saturated;
    if (nr_radius) p.noise_reduction_radius = static_cast<std::size_t>(*nr_radius);
    if (sensitivity) p.sensitivity = *sensitivity;
    return hf::detect_measured_owned(std::move(frame.samples), frame.width, frame.height, p);
  });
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
  std::vector<tilt::StarSample> out;
  out.reserve(r.stars.size());
  for (const StarRecord& s : r.stars)
    out.push_back({s.theta, s.x, s.y, s.hfr, s.eccentricity.value_or(0.0)});
  return out;
}

PyGetSetDef kCellGetSet[] = {
    {"row", &getter_entry<field<tilt::CellStats, &tilt::CellStats::row>>, nullptr, nullptr,
     nullptr},
    {"col", &getter_entry<field<tilt::CellStats, &tilt::CellStats::col>>, nullptr, nullptr,
     nullptr},
    {"star_count", &getter_entry<field<tilt::CellStats, &tilt::CellStats::star_count>>, nullptr,
     nullptr, nullptr},
    {"median_hfr", &getter_entry<field<tilt::CellStats, &tilt::CellStats::median_hfr>>, nullptr,
     nullptr, nullptr},
    {"median_eccentricity",
     &getter_entry<field<tilt::CellStats, &tilt::CellStats::median_eccentricity>>, nullptr, nullptr,
     nullptr},
    {"mean_theta", &getter_entry<field<tilt::CellStats, &tilt::CellStats::mean_theta>>, nullptr,
     nullptr, nullptr},
    {"theta_coherence", &getter_entry<field<tilt::CellStats, &tilt::CellStats::theta_coherence>>,
     nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec& cell_spec() {
  static const ClassSpec spec{"quorb.TiltCell",
                              "One 3\xc3\x97"
                              "3 grid cell's aggregate star statistics.",
                              nullptr, kCellGetSet};
  return spec;
}

PyResult<Ref> corner_name(const std::optional<std::size_t>& i) {
  if (!i) return none();
  return to_python(tilt::kCornerNames[*i]);
}

PyResult<Ref> summary_corners(PyObject* self) {
  const tilt::TiltSummary& s = value_of<tilt::TiltSummary>(self);
  QUORB_ASSIGN_OR_RETURN(Ref list, checked(PyList_New(0)));
  for (std::size_t i = 0; i < 4; ++i) {
    QUORB_ASSIGN_OR_RETURN(Ref item,
                           tuple_of({to_python(tilt::kCornerNames[i]), py(s.corners[i])}));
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
    {"center_hfr", &getter_entry<field<tilt::TiltSummary, &tilt::TiltSummary::center_hfr>>, nullptr,
     nullptr, nullptr},
    {"corners", &getter_entry<summary_corners>, nullptr,
     "``[(corner, hfr_or_None), ...]`` for the four corners.", nullptr},
    {"mean_hfr", &getter_entry<field<tilt::TiltSummary, &tilt::TiltSummary::mean_hfr>>, nullptr,
     nullptr, nullptr},
    {"tilt_percent", &getter_entry<field<tilt::TiltSummary, &tilt::TiltSummary::tilt_percent>>,
     nullptr, nullptr, nullptr},
    {"curvature_percent",
     &getter_entry<field<tilt::TiltSummary, &tilt::TiltSummary::curvature_percent>>, nullptr,
     nullptr, nullptr},
    {"worst_corner", &getter_entry<summary_worst>, nullptr, nullptr, nullptr},
    {"best_corner", &getter_entry<summary_best>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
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
  ResultBox* box;
  BorrowFlag::Shared borrow;
};
PyResult<HeldResult> held_result(const Args& a) {
  PyObject* o = a.object(0);
  auto box = extract<ResultBox>(o, "StarDetectionResult");
  if (!box) {
    prefix_type_error(a.name(0));
    return raised();
  }
  QUORB_ASSIGN_OR_RETURN(BorrowFlag::Shared borrow, instance_of<ResultBox>(o).borrow.shared());
  return HeldResult{*box, std::move(borrow)};
}

constexpr Param kResultParams[] = {{"result"}};
constexpr Signature kTiltSig{"tilt_analysis", kResultParams, 1};

PyResult<Ref> tilt_analysis(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kTiltSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(HeldResult held, held_result(a));
  const auto samples = samples_of(*held.box);
  const tilt::GridAnalysis g = tilt::analyze_grid(samples, held.box->width, held.box->height);
  QUORB_ASSIGN_OR_RETURN(Ref cells, checked(PyList_New(0)));
  for (const tilt::CellStats& c : g.cells) {
    QUORB_ASSIGN_OR_RETURN(Ref item, wrap<tilt::CellStats>(c));
    if (PyList_Append(cells.get(), item.get()) != 0) return raised();
  }
  return tuple_of({Ref(std::move(cells)), wrap<tilt::TiltSummary>(g.summary)});
}

// --- triangle_tilt_analysis ----------------------------------------------------------------------

PyGetSetDef kCenterGetSet[] = {
    {"star_count",
     &getter_entry<field<tilt::TriangleTiltCenter, &tilt::TriangleTiltCenter::star_count>>, nullptr,
     nullptr, nullptr},
    {"median_hfr",
     &getter_entry<field<tilt::TriangleTiltCenter, &tilt::TriangleTiltCenter::median_hfr>>, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec& center_spec() {
  static const ClassSpec spec{
      "quorb.TriangleTiltCenter",
      "Aggregate statistics for the circular center of a triangle tilt analysis.", nullptr,
      kCenterGetSet};
  return spec;
}

PyGetSetDef kSectorGetSet[] = {
    {"sector", &getter_entry<field<tilt::TriangleTiltSector, &tilt::TriangleTiltSector::sector>>,
     nullptr, "Stable 1-based adjustment-screw identifier.", nullptr},
    {"axis_angle_degrees",
     &getter_entry<field<tilt::TriangleTiltSector, &tilt::TriangleTiltSector::axis_angle_degrees>>,
     nullptr, "Image-coordinate degrees: zero points up, positive turns clockwise.", nullptr},
    {"star_count",
     &getter_entry<field<tilt::TriangleTiltSector, &tilt::TriangleTiltSector::star_count>>, nullptr,
     nullptr, nullptr},
    {"median_hfr",
     &getter_entry<field<tilt::TriangleTiltSector, &tilt::TriangleTiltSector::median_hfr>>, nullptr,
     nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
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
  QUORB_ASSIGN_OR_RETURN(Ref list, checked(PyList_New(0)));
  for (const auto& s : value_of<TS>(self).sectors) {
    QUORB_ASSIGN_OR_RETURN(Ref item, wrap<tilt::TriangleTiltSector>(s));
    if (PyList_Append(list.get(), item.get()) != 0) return raised();
  }
  return list;
}

PyGetSetDef kTriangleGetSet[] = {
    {"angle_degrees", &getter_entry<field<TS, &TS::angle_degrees>>, nullptr, nullptr, nullptr},
    {"inner_radius_pixels", &getter_entry<field<TS, &TS::inner_radius_pixels>>, nullptr, nullptr,
     nullptr},
    {"outer_radius_pixels", &getter_entry<field<TS, &TS::outer_radius_pixels>>, nullptr, nullptr,
     nullptr},
    {"minimum_stars_per_region", &getter_entry<field<TS, &TS::minimum_stars_per_region>>, nullptr,
     nullptr, nullptr},
    {"ready", &getter_entry<field<TS, &TS::ready>>, nullptr, nullptr, nullptr},
    {"center", &getter_entry<triangle_center>, nullptr, nullptr, nullptr},
    {"sectors", &getter_entry<triangle_sectors>, nullptr, nullptr, nullptr},
    {"overall_median_hfr", &getter_entry<field<TS, &TS::overall_median_hfr>>, nullptr, nullptr,
     nullptr},
    {"tilt_percent", &getter_entry<field<TS, &TS::tilt_percent>>, nullptr, nullptr, nullptr},
    {"best_sector", &getter_entry<field<TS, &TS::best_sector>>, nullptr, nullptr, nullptr},
    {"worst_sector", &getter_entry<field<TS, &TS::worst_sector>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec& triangle_spec() {
  static const ClassSpec spec{"quorb.TriangleTiltSummary",
                              "Native triangle-sector tilt analysis and its confidence provenance.",
                              nullptr, kTriangleGetSet};
  return spec;
}

constexpr Param kTriangleParams[] = {{"result"}, {"angle_degrees", kOptional}};
constexpr Signature kTriangleSig{"triangle_tilt_analysis", kTriangleParams, 1};

PyResult<Ref> triangle_tilt_analysis(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kTriangleSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(HeldResult held, held_result(a));
  QUORB_ASSIGN_OR_RETURN(double angle, a.get<double>(1, 0.0));
  const auto samples = samples_of(*held.box);
  const auto t = tilt::analyze_triangle(samples, held.box->width, held.box->height, angle);
  if (!t) return raise(PyExc_ValueError, t.error().message());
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

binding::PyResult<void> register_module(PyObject* module) {
  QUORB_TRY(add_class(module, class_type<StarRecord>(star_spec())));
  QUORB_TRY(add_class(module, class_type<ResultBox>(result_spec())));
  QUORB_TRY(add_class(module, class_type<tilt::CellStats>(cell_spec())));
  QUORB_TRY(add_class(module, class_type<tilt::TiltSummary>(summary_spec())));
  QUORB_TRY(add_class(module, class_type<tilt::TriangleTiltCenter>(center_spec())));
  QUORB_TRY(add_class(module, class_type<tilt::TriangleTiltSector>(sector_spec())));
  QUORB_TRY(add_class(module, class_type<TS>(triangle_spec())));
  for (PyMethodDef& def : kFunctions) QUORB_TRY(add_function(module, &def));
  return {};
}

}  // namespace quorb_py::stars
