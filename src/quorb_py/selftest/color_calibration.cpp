// Test-module access to the colour-calibration steps, checked in pytest against photutils,
// ERFA and SciPy.
#include "quorb_py/selftest/color_calibration.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quorb_base/expected.hpp"
#include "quorb_base/pool.hpp"
#include "quorb_color/color_calibration.hpp"
#include "quorb_py/arrays.hpp"
#include "quorb_py/gaia_cone.hpp"

namespace quorb_py::selftest {
namespace {

using namespace binding;
namespace cc = quorb_color::color_calibration;

// Parameter names in positional order; the index given to each a.get call below is its position in
// this list.
constexpr Param kMeasureParams[] = {{"image"}, {"aperture"}, {"inner"}, {"outer"},
                                    {"sigma"}, {"x"},        {"y"}};
// The count matches the seven entries of kMeasureParams. In drizzle_frames the count is six while
// the last three of nine parameters are kOptional, so the count appears to be the number of
// required parameters.
constexpr Signature kMeasureSig{"color_measure", kMeasureParams, 7};
// Measures one position and returns a tuple of the three values from cc::measure, or None when
// measure yields nothing.
PyResult<Ref> color_measure(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kMeasureSig, args, kw));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array array, a.get<arrays::F32Array>(0));
  cc::ApertureGeometry g;
  QUORB_ASSIGN_OR_RETURN(g.aperture, a.get<double>(1));
  QUORB_ASSIGN_OR_RETURN(g.inner, a.get<double>(2));
  QUORB_ASSIGN_OR_RETURN(g.outer, a.get<double>(3));
  QUORB_ASSIGN_OR_RETURN(g.sigma, a.get<double>(4));
  QUORB_ASSIGN_OR_RETURN(double x, a.get<double>(5));
  QUORB_ASSIGN_OR_RETURN(double y, a.get<double>(6));
  // The float32 array is moved into the linear image, so it cannot be used after this line.
  QUORB_ASSIGN_OR_RETURN(auto image, arrays::linear_image(std::move(array)));
  // The channel ceilings are computed from this image's samples on every call. color_measure_many
  // computes them once and shares them across all positions.
  const auto f = cc::measure(image, g, cc::channel_ceilings(image.samples()), x, y);
  // An empty result becomes None rather than a Python error, so pytest can compare it against
  // positions where the reference also gives no value.
  if (!f) return none();
  return tuple_of({to_python((*f)[0]), to_python((*f)[1]), to_python((*f)[2])});
}

// measure at every (x, y) of `positions` on the pool; (fluxes or None per position, seconds
// the measuring took, the image copy and the channel ceilings excluded).
constexpr Param kManyParams[] = {{"image"}, {"aperture"}, {"inner"},
                                 {"outer"}, {"sigma"},    {"positions"}};
// The count matches all six parameters, so none of them is optional.
constexpr Signature kManySig{"color_measure_many", kManyParams, 6};
PyResult<Ref> color_measure_many(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kManySig, args, kw));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array array, a.get<arrays::F32Array>(0));
  cc::ApertureGeometry g;
  QUORB_ASSIGN_OR_RETURN(g.aperture, a.get<double>(1));
  QUORB_ASSIGN_OR_RETURN(g.inner, a.get<double>(2));
  QUORB_ASSIGN_OR_RETURN(g.outer, a.get<double>(3));
  QUORB_ASSIGN_OR_RETURN(g.sigma, a.get<double>(4));
  // Positions come in as a list of float lists. Each one is checked to be a pair before the image
  // is converted, so a bad position raises ValueError before any image work.
  QUORB_ASSIGN_OR_RETURN(auto positions, a.get<std::vector<std::vector<double>>>(5));
  for (const auto& p : positions)
    if (p.size() != 2) return raise(PyExc_ValueError, "positions are (x, y) tuples");
  QUORB_ASSIGN_OR_RETURN(auto image, arrays::linear_image(std::move(array)));
  // Pre-sized to one empty slot per position, so each worker writes only its own index and the
  // results stay in input order with no locking.
  std::vector<std::optional<std::array<double, 3>>> out(positions.size());
  const auto ceilings = cc::channel_ceilings(image.samples());
  // The clock starts after the image conversion and ceilings, and stops before any Python objects
  // are built.
  const auto start = std::chrono::steady_clock::now();
  // Inside this lambda the GIL is released. It only reads image, g, ceilings and positions and
  // writes out, and it touches no Python object.
  without_gil([&] {
    // The range covers every index in [0, positions.size()). Each worker handles its [lo, hi)
    // slice; an empty positions list gives no iterations and an empty result list.
    quorb_base::pool::parallel_for(0, positions.size(), 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i)
        out[i] = cc::measure(image, g, ceilings, positions[i][0], positions[i][1]);
    });
  });
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Results are converted back to Python only after the GIL is held again.
  QUORB_ASSIGN_OR_RETURN(Ref list, checked(PyList_New(0)));
  for (const auto& f : out) {
    QUORB_ASSIGN_OR_RETURN(
        const Ref item,
        f ? tuple_of({to_python((*f)[0]), to_python((*f)[1]), to_python((*f)[2])}) : none());
    // PyList_Append returns nonzero on failure with the Python error already set, so raised()
    // passes that error on.
    if (PyList_Append(list.get(), item.get()) != 0) return raised();
  }
  // Returns (list, seconds); the list has one entry per position, in order.
  return tuple_of({Ref(list), to_python(seconds)});
}

constexpr Param kCentroidParams[] = {{"image"}, {"x"}, {"y"}, {"radius"}};
constexpr Signature kCentroidSig{"color_refine_centroid", kCentroidParams, 4};
PyResult<Ref> color_refine_centroid(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kCentroidSig, args, kw));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array array, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(double x, a.get<double>(1));
  QUORB_ASSIGN_OR_RETURN(double y, a.get<double>(2));
  QUORB_ASSIGN_OR_RETURN(double r, a.get<double>(3));
  QUORB_ASSIGN_OR_RETURN(auto image, arrays::linear_image(std::move(array)));
  // Returns None when refine_centroid gives no centroid; otherwise returns the (first, second)
  // pair as a tuple.
  const auto c = cc::refine_centroid(image, x, y, r);
  if (!c) return none();
  return tuple_of({to_python(c->first), to_python(c->second)});
}

constexpr Param kMoveParams[] = {{"ra"}, {"dec"}, {"pmra"}, {"pmdec"}, {"years"}};
constexpr Signature kMoveSig{"color_move", kMoveParams, 5};
PyResult<Ref> color_move(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kMoveSig, args, kw));
  // The loop fills ra, dec, pmra, pmdec and years from argument indices 0 to 4. The first argument
  // that fails to convert returns its error.
  std::array<double, 5> v{};
  for (std::size_t i = 0; i < 5; ++i) {
    QUORB_ASSIGN_OR_RETURN(v[i], a.get<double>(i));
  }
  const auto [ra, dec] = cc::move_by_proper_motion(v[0], v[1], v[2], v[3], v[4]);
  return tuple_of({to_python(ra), to_python(dec)});
}

// Stars as (x, y, g) tuples.
PyResult<std::vector<cc::ColorReferenceStar>> star_list(const Args& a, std::size_t i) {
  // Reads argument i as a list of rows; each row must have exactly three numbers.
  QUORB_ASSIGN_OR_RETURN(auto rows, a.get<std::vector<std::vector<double>>>(i));
  std::vector<cc::ColorReferenceStar> stars;
  for (const auto& r : rows) {
    if (r.size() != 3) return raise(PyExc_ValueError, "stars are (x, y, g) tuples");
    // Every star gets the same two leading fields, true and 0.5f. x and y stay double, and g is
    // narrowed to float.
    stars.push_back({true, 0.5f, r[0], r[1], static_cast<float>(r[2])});
  }
  return stars;
}

constexpr Param kFwhmParams[] = {{"image"}, {"stars"}};
constexpr Signature kFwhmSig{"color_measure_fwhm", kFwhmParams, 2};
PyResult<Ref> color_measure_fwhm(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kFwhmSig, args, kw));
  QUORB_ASSIGN_OR_RETURN(arrays::F32Array array, a.get<arrays::F32Array>(0));
  QUORB_ASSIGN_OR_RETURN(auto stars, star_list(a, 1));
  QUORB_ASSIGN_OR_RETURN(auto image, arrays::linear_image(std::move(array)));
  // Returns None when measure_fwhm gives no value; otherwise returns the single value.
  const auto f = cc::measure_fwhm(image, stars, cc::channel_ceilings(image.samples()));
  if (!f) return none();
  return to_python(*f);
}

// Measurements as (bp_rp, flux_r, flux_g, flux_b); the fit as (intercept, slope, scatter,
// stars, used flags) or the error text.
constexpr Param kFitParams[] = {{"rows"}, {"channel"}};
constexpr Signature kFitSig{"color_fit", kFitParams, 2};
PyResult<Ref> color_fit(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kFitSig, args, kw));
  // Reads the rows as lists of four numbers and the channel as an unsigned 32-bit value.
  QUORB_ASSIGN_OR_RETURN(auto rows, a.get<std::vector<std::vector<double>>>(0));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t channel, a.get<std::uint32_t>(1));
  std::vector<cc::ColorStarMeasurement> m;
  for (const auto& r : rows) {
    if (r.size() != 4) return raise(PyExc_ValueError, "rows are (bp_rp, r, g, b) tuples");
    // Fluxes are stored in r, g, b order from columns 1 to 3, and bp_rp from column 0 is narrowed
    // to float. Both trailing flags start false and the other fields are fixed.
    m.push_back({0.0, 0.0, {r[1], r[2], r[3]}, 10.0f, static_cast<float>(r[0]), false, false});
  }
  // m is read again after this call, so the used flags returned are whatever fit_color left in
  // each measurement.
  const auto fit = cc::fit_color(m, channel, {});
  // A failed fit returns its message as a plain str instead of raising, so a test can tell the
  // failure apart from a tuple result.
  if (!fit) return to_python(fit.error().message());
  QUORB_ASSIGN_OR_RETURN(Ref used, checked(PyList_New(0)));
  for (const auto& x : m) {
    QUORB_ASSIGN_OR_RETURN(Ref flag,
                           to_python(channel == 0 ? x.used_in_red_fit : x.used_in_blue_fit));
    if (PyList_Append(used.get(), flag.get()) != 0) return raised();
  }
  return tuple_of({to_python(fit->intercept), to_python(fit->slope), to_python(fit->scatter),
                   to_python(fit->stars), Ref(used)});
}

// The online cone of `gaia_photometry_cone` against services at `esa` and `gavo`.
constexpr Param kConeAtParams[] = {{"esa"},        {"gavo"},    {"ra"},     {"dec"},
                                   {"radius_deg"}, {"max_mag"}, {"poll_ms"}};
// All seven parameters are required.
constexpr Signature kConeAtSig{"gaia_photometry_cone_at", kConeAtParams, 7};
PyResult<Ref> gaia_photometry_cone_at(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kConeAtSig, args, kw));
  quorb_sources::SourceSettings settings;
  // The ESA and GAVO base addresses come from the caller, so a test can point the cone query at
  // local services.
  QUORB_ASSIGN_OR_RETURN(settings.esa_base, a.get<std::string>(0));
  QUORB_ASSIGN_OR_RETURN(settings.gavo_base, a.get<std::string>(1));
  QUORB_ASSIGN_OR_RETURN(double ra, a.get<double>(2));
  QUORB_ASSIGN_OR_RETURN(double dec, a.get<double>(3));
  QUORB_ASSIGN_OR_RETURN(double radius, a.get<double>(4));
  QUORB_ASSIGN_OR_RETURN(float max_mag, a.get<float>(5));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t poll_ms, a.get<std::uint32_t>(6));
  // poll_ms is a whole number of milliseconds and becomes the settings' poll interval.
  settings.poll_interval = std::chrono::milliseconds(poll_ms);
  // The result, or the error, of gaia_cone::photometry_cone is returned unchanged.
  return gaia_cone::photometry_cone(settings, ra, dec, radius, max_mag);
}

// The "\n--\n\n" after each signature line follows the CPython docstring convention that lets
// inspect.signature read the parameter list.
PyMethodDef kFunctions[] = {
    function_def<color_measure>(
        "color_measure", "color_measure(image, aperture, inner, outer, sigma, x, y)\n--\n\n"),
    function_def<color_measure_many>(
        "color_measure_many",
        "color_measure_many(image, aperture, inner, outer, sigma, positions)\n--\n\n"),
    function_def<color_refine_centroid>("color_refine_centroid",
                                        "color_refine_centroid(image, x, y, radius)\n--\n\n"),
    function_def<color_move>("color_move", "color_move(ra, dec, pmra, pmdec, years)\n--\n\n"),
    function_def<color_measure_fwhm>("color_measure_fwhm",
                                     "color_measure_fwhm(image, stars)\n--\n\n"),
    function_def<color_fit>("color_fit", "color_fit(rows, channel)\n--\n\n"),
    function_def<gaia_photometry_cone_at>(
        "gaia_photometry_cone_at",
        "gaia_photometry_cone_at(esa, gavo, ra, dec, radius_deg, max_mag, poll_ms)\n--\n\n"),
};

}  // namespace

// Registers each kFunctions entry in table order and returns at the first add_function failure.
PyResult<void> add_color_calibration(PyObject* module) {
  for (PyMethodDef& def : kFunctions) QUORB_TRY(add_function(module, &def));
  return {};
}

}  // namespace quorb_py::selftest
