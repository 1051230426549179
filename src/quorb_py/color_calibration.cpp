// Python colour calibration: calibrate_color, the ColorCalibration class, SOLAR_BP_RP and the
// Gaia photometry cones (offline from a photometry tile file, online from the Gaia archive).
#include <cmath>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorb/catalog/photometry.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_color/color_calibration.hpp"
#include "quorb_py/arrays.hpp"
#include "quorb_py/astrometry.hpp"
#include "quorb_py/binding/binding.hpp"
#include "quorb_py/gaia_cone.hpp"
#include "quorb_py/registration.hpp"

namespace quorb_py::color_calibration {
namespace {

using binding::Args;
using binding::BorrowFlag;
using binding::checked;
using binding::ClassSpec;
using binding::kOptional;
using binding::Param;
using binding::PyResult;
using binding::raise;
using binding::Ref;
using binding::Signature;
using binding::to_python;
using binding::tuple_of;
using quorb::catalog::photometry::PhotometryCatalog;
using quorb::catalog::photometry::PhotometryStar;
using quorb_color::Error;
using quorb_color::color_calibration::ColorCalibration;
using quorb_color::color_calibration::ColorCalibrationOptions;
using quorb_color::color_calibration::ColorCatalogEntry;
using quorb_color::color_calibration::ColorFit;
using quorb_raster::LinearImage;

// Serves both as the default for calibrate_color's white_bp_rp and as the value exported as
// SOLAR_BP_RP, so the two always agree.
constexpr float kSolarBpRp = 0.82f;

// Payload of each Python ColorCalibration object: calibrate_color wraps one, and cal_of reaches
// its calibration for every getter, for apply and for repr.
struct CalibrationBox {
  ColorCalibration cal;
};

// Turns an engine failure from fitting or applying into a Python ValueError that carries the
// engine's message.
std::unexpected<binding::Raised> value_error(const Error& e) {
  return raise(PyExc_ValueError, e.message());
}

template <typename T>
PyResult<Ref> optional_value(const std::optional<T>& v) {
  if (!v) return binding::none();
  return to_python(*v);
}

// --- Gaia rows in ------------------------------------------------------------------------------

// The float value under `key`: none when absent or None; the float protocol's error otherwise.
PyResult<std::optional<double>> row_number(PyObject* row, const char* key) {
  // A missing key gives a null without setting an exception, so an absent key and an explicit None
  // both come back as an empty optional rather than an error.
  PyObject* v = PyDict_GetItemString(row, key);
  if (!v || v == Py_None) return std::optional<double>();
  // -1.0 is also a legitimate float, so it means failure only when an exception is pending; e.g. a
  // str value raises TypeError here and the whole call fails.
  const double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) return binding::raised();
  return std::optional<double>(d);
}

// Same as row_number, but emptiness is an error that names the key, e.g. "every Gaia row needs a
// ra value".
PyResult<double> required_number(PyObject* row, const char* key) {
  QUORB_ASSIGN_OR_RETURN(std::optional<double> v, row_number(row, key));
  if (!v) return raise(PyExc_ValueError, std::string("every Gaia row needs a ") + key + " value");
  return *v;
}

// Narrows to float while keeping an empty value empty.
std::optional<float> narrowed(std::optional<double> v) {
  if (!v) return std::nullopt;
  return static_cast<float>(*v);
}

// The presence of a bp_rp key decides the colour source even when its value is None: bp and rp are
// then never read, so such a row keeps an empty colour. Only a row without the key falls back to
// bp - rp, and only when both are present; e.g. bp 10.5 and rp 9.7 give 0.8.
PyResult<ColorCatalogEntry> catalog_entry(PyObject* row) {
  ColorCatalogEntry e;
  PyObject* bp_rp = PyDict_GetItemString(row, "bp_rp");
  if (bp_rp) {
    QUORB_ASSIGN_OR_RETURN(std::optional<double> c, row_number(row, "bp_rp"));
    e.bp_rp = narrowed(c);
  } else {
    QUORB_ASSIGN_OR_RETURN(std::optional<double> bp, row_number(row, "bp"));
    QUORB_ASSIGN_OR_RETURN(std::optional<double> rp, row_number(row, "rp"));
    if (bp && rp) e.bp_rp = static_cast<float>(*bp - *rp);
  }
  // ra, dec and g are required, so any row lacking one of them fails the whole call; pmra, pmdec
  // and ruwe may be absent or None.
  QUORB_ASSIGN_OR_RETURN(e.ra, required_number(row, "ra"));
  QUORB_ASSIGN_OR_RETURN(e.dec, required_number(row, "dec"));
  QUORB_ASSIGN_OR_RETURN(e.pmra, row_number(row, "pmra"));
  QUORB_ASSIGN_OR_RETURN(e.pmdec, row_number(row, "pmdec"));
  QUORB_ASSIGN_OR_RETURN(double g, required_number(row, "g"));
  e.g = static_cast<float>(g);
  QUORB_ASSIGN_OR_RETURN(std::optional<double> ruwe, row_number(row, "ruwe"));
  e.ruwe = narrowed(ruwe);
  return e;
}

// The `gaia` argument: a sequence (not a str) of dicts, read whole before the entries.
PyResult<std::vector<Ref>> gaia_rows(const Args& a, std::size_t i) {
  PyObject* o = a.object(i);
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise(PyExc_TypeError,
          "'" + binding::type_name(o) + "' object cannot be converted to 'Sequence'");
    binding::prefix_type_error(a.name(i));
    return binding::raised();
  }
  const Py_ssize_t n = PySequence_Size(o);
  // PySequence_Size returns -1 with an exception set when the object has no length.
  if (n < 0) return binding::raised();
  std::vector<Ref> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    // PySequence_GetItem returns a new reference, which the Ref owns; checked turns a null into
    // the pending Python error.
    QUORB_ASSIGN_OR_RETURN(Ref item, checked(PySequence_GetItem(o, k)));
    if (!PyDict_Check(item.get())) {
      raise(PyExc_TypeError,
            "'" + binding::type_name(item.get()) + "' object cannot be converted to 'PyDict'");
      binding::prefix_type_error(a.name(i));
      return binding::raised();
    }
    rows.push_back(std::move(item));
  }
  return rows;
}

// --- ColorCalibration --------------------------------------------------------------------------

const ColorCalibration& cal_of(PyObject* self) {
  // Valid only for instances of the class registered below; the returned reference lives as long
  // as self does.
  return binding::value_of<CalibrationBox>(self).cal;
}

// A Python tuple in R, G, B order, built fresh on each call.
PyResult<Ref> triple(const std::array<float, 3>& v) {
  return tuple_of({to_python(v[0]), to_python(v[1]), to_python(v[2])});
}

// Converts a ColorFit into a new dict keyed intercept, slope, scatter and stars; if an insertion
// fails, the pending error is returned and the partly filled dict is released by its Ref.
PyResult<Ref> fit_dict(const ColorFit& f) {
  QUORB_ASSIGN_OR_RETURN(Ref d, checked(PyDict_New()));
  QUORB_TRY(set_item(d.get(), "intercept", to_python(f.intercept)));
  QUORB_TRY(set_item(d.get(), "slope", to_python(f.slope)));
  QUORB_TRY(set_item(d.get(), "scatter", to_python(f.scatter)));
  QUORB_TRY(set_item(d.get(), "stars", to_python(f.stars)));
  return d;
}

// Each getter builds new Python objects from the stored fields, so nothing returned to Python
// refers back into the calibration.
PyResult<Ref> gains_get(PyObject* self) {
  return triple(cal_of(self).gains);
}
PyResult<Ref> offsets_get(PyObject* self) {
  return triple(cal_of(self).offsets);
}
PyResult<Ref> background_get(PyObject* self) {
  return triple(cal_of(self).background);
}
PyResult<Ref> red_fit_get(PyObject* self) {
  return fit_dict(cal_of(self).red_fit);
}
PyResult<Ref> blue_fit_get(PyObject* self) {
  return fit_dict(cal_of(self).blue_fit);
}
PyResult<Ref> white_get(PyObject* self) {
  return to_python(cal_of(self).white_bp_rp);
}
PyResult<Ref> aperture_get(PyObject* self) {
  return to_python(cal_of(self).aperture_radius);
}
// Same R, G, B tuple shape as triple, built inline from aperture_correction.
PyResult<Ref> correction_get(PyObject* self) {
  const auto& c = cal_of(self).aperture_correction;
  return tuple_of({to_python(c[0]), to_python(c[1]), to_python(c[2])});
}
PyResult<Ref> offered_get(PyObject* self) {
  return to_python(cal_of(self).stars_offered);
}
PyResult<Ref> measured_get(PyObject* self) {
  return to_python(cal_of(self).stars_measured);
}

constexpr Param kApplyParams[] = {{"image"}};
constexpr Signature kApplySig{"apply", kApplyParams, 1};

// The shared borrow is taken before parsing and held until return, covering the GIL-free apply.
// apply works on the LinearImage in place, and the result is a new (height, width, 3) float array
// built from its samples.
PyResult<Ref> apply_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(BorrowFlag::Shared borrow,
                         binding::instance_of<CalibrationBox>(self).borrow.shared());
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kApplySig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array array, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(LinearImage image, arrays::linear_image(std::move(array)));
  const ColorCalibration& cal = cal_of(self);
  // The lambda captures cal and image by reference; neither is a Python object, so it needs no
  // GIL.
  auto done = binding::without_gil([&] { return cal.apply(image); });
  if (!done) return value_error(done.error());
  // Width and height are read first because into_samples on the next line moves the samples out of
  // image.
  const std::size_t w = image.width();
  const std::size_t h = image.height();
  return arrays::float_array(w, h, 3, std::move(image).into_samples());
}

// Produces e.g. "ColorCalibration(gains=(1.5000, 1.0000, 0.8000), stars=35, ...)", with four
// decimals per gain; binding::entry adapts the lambda to the plain PyObject* repr slot.
PyObject* calibration_repr(PyObject* self) {
  return binding::entry([&] {
    const ColorCalibration& c = cal_of(self);
    auto g = [&](std::size_t i) {
      return quorb_base::format_fixed(static_cast<double>(c.gains[i]), 4);
    };
    // The smaller of the two fits' counts, i.e. how many stars support both lines: red 40 and blue
    // 35 show 35.
    const std::size_t stars = std::min(c.red_fit.stars, c.blue_fit.stars);
    return to_python("ColorCalibration(gains=(" + g(0) + ", " + g(1) + ", " + g(2) +
                     "), stars=" + std::to_string(stars) +
                     ", white_bp_rp=" + quorb_base::format_float(c.white_bp_rp) + ")");
  });
}

// Python derives apply's __text_signature__ from the "apply($self, image)\n--\n\n" docstring head;
// kMethodsEnd terminates the table.
PyMethodDef kMethods[] = {
    binding::function_def<apply_method>(
        "apply",
        "apply($self, image)\n--\n\nReturn a calibrated copy of a linear `(height, width, 3)` "
        "image."),
    binding::kMethodsEnd,
};

// Only getters are given, so every attribute is read-only from Python; the rows without a
// docstring have none.
PyGetSetDef kGetSet[] = {
    binding::getter_row<gains_get>("gains", "Multipliers for R, G, B; green's is 1."),
    binding::getter_row<offsets_get>("offsets",
                                     "Offsets added after the gains, neutralizing the background."),
    binding::getter_row<background_get>("background",
                                        "Each channel's sky median before calibration."),
    binding::getter_row<red_fit_get>("red_fit",
                                     "The line of `-2.5 log10(R / G)` against Gaia BP - RP."),
    binding::getter_row<blue_fit_get>("blue_fit",
                                      "The line of `-2.5 log10(B / G)` against Gaia BP - RP."),
    binding::getter_row<white_get>("white_bp_rp"),
    binding::getter_row<aperture_get>("aperture_radius"),
    binding::getter_row<correction_get>("aperture_correction"),
    binding::getter_row<offered_get>("stars_offered"),
    binding::getter_row<measured_get>("stars_measured"),
    binding::kGetSetEnd,
};

// Built once as a function-local static on first use; the Py_tp_repr slot installs
// calibration_repr.
const ClassSpec& calibration_spec() {
  static const ClassSpec spec{"quorb.ColorCalibration",
                              "Photometric colour calibration fitted by :func:`calibrate_color`.",
                              kMethods,
                              kGetSet,
                              nullptr,
                              {{Py_tp_repr, reinterpret_cast<void*>(&calibration_repr)}}};
  return spec;
}

// --- calibrate_color ---------------------------------------------------------------------------

constexpr Param kCalibrateParams[] = {
    {"image"},
    {"wcs"},
    {"gaia"},
    {"epoch", kOptional},
    {"white_bp_rp", kOptional},
    {"aperture_radius", kOptional},
    {"neutralize_background", kOptional},
};
// As in calibrate_color's docstring, image, wcs and gaia may be passed by position, and the rest
// follow the *.
constexpr Signature kCalibrateSig{"calibrate_color", kCalibrateParams, 3};

// The Gaia rows are turned into entries while the GIL is held, since they are Python dicts; a
// single bad row fails the call before any fitting starts.
PyResult<Ref> calibrate_color(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kCalibrateSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array array, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(quorb::wcs::Wcs wcs, a.get<quorb::wcs::Wcs>(1));
  QUORB_ASSIGN_OR_RETURN(std::vector<Ref> rows, gaia_rows(a, 2));
  QUORB_ASSIGN_OR_RETURN(std::optional<double> epoch,
                         a.get<std::optional<double>>(3, std::nullopt));
  // An omitted white_bp_rp falls back to kSolarBpRp.
  QUORB_ASSIGN_OR_RETURN(float white, a.get<float>(4, kSolarBpRp));
  QUORB_ASSIGN_OR_RETURN(std::optional<double> aperture,
                         a.get<std::optional<double>>(5, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(bool neutralize, a.get<bool>(6, true));
  // The LinearImage conversion runs only after every argument has been read and checked.
  QUORB_ASSIGN_OR_RETURN(LinearImage image, arrays::linear_image(std::move(array)));
  std::vector<ColorCatalogEntry> entries;
  entries.reserve(rows.size());
  for (const Ref& row : rows) {
    QUORB_ASSIGN_OR_RETURN(ColorCatalogEntry e, catalog_entry(row.get()));
    entries.push_back(e);
  }
  // Fitting options not exposed to Python: no magnitude limit, BP-RP kept within 0 to 1.8, a clip
  // of 3 sigma and min_stars 20; only the aperture, the white point and background neutralization
  // come from the caller.
  ColorCalibrationOptions o;
  o.aperture_radius = aperture;
  o.magnitude_limit = std::nullopt;
  o.bp_rp_min = 0.0f;
  o.bp_rp_max = 1.8f;
  o.clip_sigma = 3.0;
  o.min_stars = 20;
  o.white_bp_rp = white;
  o.neutralize_background = neutralize;
  // The fit runs without the GIL; image, wcs, entries and epoch are all C++ locals.
  auto result = binding::without_gil([&] {
    return quorb_color::color_calibration::calibrate_color(image, wcs, entries, epoch, o);
  });
  if (!result) return value_error(result.error());
  // The fitted calibration is moved into a new box and returned as a quorb.ColorCalibration.
  return binding::wrap<CalibrationBox>(CalibrationBox{std::move(*result)});
}

// --- gaia_photometry_catalog_cone --------------------------------------------------------------

constexpr Param kCatalogConeParams[] = {
    {"path"}, {"ra"}, {"dec"}, {"radius_deg"}, {"max_mag", kOptional}};
// All five parameters may be given by position; max_mag defaults to 15.0 below.
constexpr Signature kCatalogConeSig{"gaia_photometry_catalog_cone", kCatalogConeParams, 5};

// Offline positions are already at the catalog epoch, so pmra and pmdec are always None, and no
// ruwe key is written. A colour is given only when it is present and the astrometry is reliable;
// otherwise bp_rp is None, and catalog_entry then leaves the colour empty instead of falling back
// to bp and rp.
PyResult<Ref> offline_dict(const PhotometryStar& s) {
  QUORB_ASSIGN_OR_RETURN(Ref d, checked(PyDict_New()));
  QUORB_TRY(set_item(d.get(), "ra", to_python(s.ra)));
  QUORB_TRY(set_item(d.get(), "dec", to_python(s.dec)));
  QUORB_TRY(set_item(d.get(), "pmra", binding::none()));
  QUORB_TRY(set_item(d.get(), "pmdec", binding::none()));
  QUORB_TRY(set_item(d.get(), "g", to_python(s.g)));
  const bool colour = s.color_present && s.astrometry_reliable;
  QUORB_TRY(set_item(d.get(), "bp_rp", colour ? to_python(s.bp_rp) : binding::none()));
  return d;
}

// The catalog file is opened again on every call. Opening it and the cone search both run without
// the GIL, and an I/O error from either becomes a ValueError.
PyResult<Ref> gaia_photometry_catalog_cone(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kCatalogConeSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(std::filesystem::path path, a.get<std::filesystem::path>(0));
  QUORB_ASSIGN_OR_RETURN(double ra, a.get<double>(1));
  QUORB_ASSIGN_OR_RETURN(double dec, a.get<double>(2));
  QUORB_ASSIGN_OR_RETURN(double radius, a.get<double>(3));
  QUORB_ASSIGN_OR_RETURN(float max_mag, a.get<float>(4, 15.0f));
  auto stars = binding::without_gil(
      [&]() -> std::expected<std::vector<PhotometryStar>, quorb_base::IoError> {
        QUORB_ASSIGN_OR_RETURN(const PhotometryCatalog cat, PhotometryCatalog::open(path));
        return cat.cone(ra, dec, radius, max_mag);
      });
  if (!stars) return raise(PyExc_ValueError, stars.error().message());
  // Each star becomes one dict through offline_dict; a failed conversion fails the whole list.
  return binding::list_of(*stars, offline_dict);
}

// --- gaia_photometry_cone ----------------------------------------------------------------------

constexpr Param kOnlineConeParams[] = {{"ra"}, {"dec"}, {"radius_deg"}, {"max_mag", kOptional}};
constexpr Signature kOnlineConeSig{"gaia_photometry_cone", kOnlineConeParams, 4};

// Passes the parsed values to gaia_cone::photometry_cone with default source settings; no GIL is
// released here.
PyResult<Ref> gaia_photometry_cone(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kOnlineConeSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(double ra, a.get<double>(0));
  QUORB_ASSIGN_OR_RETURN(double dec, a.get<double>(1));
  QUORB_ASSIGN_OR_RETURN(double radius, a.get<double>(2));
  QUORB_ASSIGN_OR_RETURN(float max_mag, a.get<float>(3, 15.0f));
  return gaia_cone::photometry_cone(quorb_sources::SourceSettings{}, ra, dec, radius, max_mag);
}

// register_color_calibration adds each entry one at a time, so unlike kMethods this table needs no
// end marker.
PyMethodDef kFunctions[] = {
    binding::function_def<gaia_photometry_cone>(
        "gaia_photometry_cone",
        "gaia_photometry_cone(ra, dec, radius_deg, max_mag=15.0)\n"
        "--\n\n"
        "Fetch Gaia DR3 photometry within `radius_deg` of `(ra, dec)` (degrees)\n"
        "from the ESA Gaia archive, for stars down to G `max_mag`. The result is a list of\n"
        "dicts with `ra`, `dec` (J2016.0), `pmra`, `pmdec` (mas/yr), `g`, `bp`, `rp` and\n"
        "`ruwe`, with None for absent values. A wide field can take several minutes, so the\n"
        "result is worth keeping for reuse."),
    binding::function_def<gaia_photometry_catalog_cone>(
        "gaia_photometry_catalog_cone",
        "gaia_photometry_catalog_cone(path, ra, dec, radius_deg, max_mag=15.0)\n"
        "--\n\n"
        "Read Gaia DR3 photometry within `radius_deg` of `(ra, dec)` (degrees)\n"
        "from an offline catalog (`stars-gaia-photometry.bin`, from `fetch_catalogs`), down to\n"
        "G `max_mag`. The dicts are like those of :func:`gaia_photometry_cone`, but positions\n"
        "are already at the catalog's epoch (so `pmra` and `pmdec` are None) and the colour is\n"
        "given as `bp_rp`."),
    binding::function_def<calibrate_color>(
        "calibrate_color",
        "calibrate_color(image, wcs, gaia, *, epoch=None, white_bp_rp=..., "
        "aperture_radius=None, neutralize_background=True)\n"
        "--\n\n"
        "Fit photometric colour calibration for a linear `(height, width, 3)`\n"
        "image against Gaia DR3 star colours.\n\n"
        "`wcs` is the image's astrometric solution, and `gaia` a list of dicts as\n"
        ":func:`gaia_photometry_cone` or :func:`gaia_photometry_catalog_cone`\n"
        "returns; a `bp_rp` value is used in place of `bp` and `rp`. `epoch` is the "
        "observation's Julian\n"
        "year, for proper motion. The fit renders a star of Gaia BP - RP\n"
        "`white_bp_rp` (the Sun's by default) neutral; use the result's\n"
        ":meth:`ColorCalibration.apply` to calibrate the image."),
};

}  // namespace

// Registration order is class, functions, then SOLAR_BP_RP; the first failure stops it, and
// anything already added stays in the module.
binding::PyResult<void> register_color_calibration(PyObject* module) {
  QUORB_TRY(binding::add_class(module, binding::class_type<CalibrationBox>(calibration_spec())));
  for (PyMethodDef& def : kFunctions) QUORB_TRY(binding::add_function(module, &def));
  // Exported from the same constant that calibrate_color uses as its default.
  QUORB_ASSIGN_OR_RETURN(Ref solar, to_python(kSolarBpRp));
  QUORB_TRY(binding::add(module, "SOLAR_BP_RP", std::move(solar)));
  return {};
}

}  // namespace quorb_py::color_calibration
