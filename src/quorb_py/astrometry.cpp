// Python astrometry classes and star detection: Star, Solution, detect.
#include "quorb_py/astrometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "quorb_base/float_format.hpp"
#include "quorb_base/total_order.hpp"
#include "quorb_py/binding/ndarray.hpp"
#include "quorb_py/registration.hpp"
#include "quorb_raster/raster.hpp"

namespace quorb_py::astrometry {
namespace {

using namespace binding;
using quorb::detect::DetectedStar;
using quorb_base::format_fixed;

// The payload of a Python Star: one DetectedStar, whose fields kStarGetSet reads through member
// pointers.
struct StarBox {
  DetectedStar star;
};
// The image width and height are kept beside the solution because the centre getters compute the
// image centre from them.
struct SolutionBox {
  quorb::solve::Solution solution;
  std::uint32_t width;
  std::uint32_t height;
};

// --- Star ---------------------------------------------------------------------------------------

constexpr const char* kStarDoc =
    "Star(x, y, flux, peak=None, area=1)\n--\n\n"
    "A detected or externally supplied star in 0-indexed pixel coordinates.";

constexpr Param kStarParams[] = {{"x"}, {"y"}, {"flux"}, {"peak", kOptional}, {"area", kOptional}};
constexpr Signature kStarSig{"Star", kStarParams, 5};

PyResult<Ref> star_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kStarSig, args, kwargs));
  DetectedStar s;
  QUORB_ASSIGN_OR_RETURN(s.x, a.get<double>(0));
  QUORB_ASSIGN_OR_RETURN(s.y, a.get<double>(1));
  QUORB_ASSIGN_OR_RETURN(s.flux, a.get<double>(2));
  QUORB_ASSIGN_OR_RETURN(std::optional<double> peak, a.get<std::optional<double>>(3, std::nullopt));
  // A missing peak defaults to the flux, narrowed to float. Star(10, 20, 350.0) gets peak 350.0
  // and area 1.
  s.peak = static_cast<float>(peak.value_or(s.flux));
  QUORB_ASSIGN_OR_RETURN(s.area, a.get<std::uint32_t>(4, 1u));
  // The object is built with the type handed to the constructor entry, not a fixed type.
  return wrap_as<StarBox>(type, StarBox{s});
}

const DetectedStar& star_of(PyObject* self) {
  return value_of<StarBox>(self).star;
}

PyObject* star_repr(PyObject* self) {
  return entry([&] {
    const DetectedStar& s = star_of(self);
    // The repr shows coordinates to two decimals and flux to one: x 10, y 20.5, flux 350 give
    // "Star(x=10.00, y=20.50, flux=350.0)". Peak and area are not shown.
    return to_python("Star(x=" + format_fixed(s.x, 2) + ", y=" + format_fixed(s.y, 2) +
                     ", flux=" + format_fixed(s.flux, 1) + ")");
  });
}

PyGetSetDef kStarGetSet[] = {
    member_row<&StarBox::star, &DetectedStar::x>("x", ""),
    member_row<&StarBox::star, &DetectedStar::y>("y", ""),
    member_row<&StarBox::star, &DetectedStar::flux>("flux", ""),
    member_row<&StarBox::star, &DetectedStar::peak>("peak", ""),
    member_row<&StarBox::star, &DetectedStar::area>("area", ""),
    kGetSetEnd,
};

const ClassSpec& star_spec() {
  // The spec is a function-local static, so it is built once and the same object is returned on
  // every call.
  static const ClassSpec spec{"quorb.Star",
                              kStarDoc,
                              nullptr,
                              kStarGetSet,
                              &new_entry<star_new>,
                              {{Py_tp_repr, reinterpret_cast<void*>(&star_repr)}}};
  return spec;
}

// One item of a star list: a Star, a tuple of three numbers, or nothing usable.
PyResult<std::optional<DetectedStar>> star_item(PyObject* item) {
  // When no Star type exists yet, the null result skips the type check and only tuples can match.
  PyTypeObject* star_type = existing_type<StarBox>();
  if (star_type && PyObject_TypeCheck(item, star_type)) return star_of(item);
  // Anything that is neither a Star nor a 3-tuple returns an empty optional with no exception set.
  // extract_stars turns that into its ValueError.
  if (!PyTuple_Check(item) || PyTuple_Size(item) != 3) return std::optional<DetectedStar>{};
  double v[3];
  for (Py_ssize_t i = 0; i < 3; ++i) {
    v[i] = PyFloat_AsDouble(PyTuple_GetItem(item, i));
    // PyFloat_AsDouble signals failure with -1.0 plus a pending error. must_propagate decides
    // whether that error is returned or cleared, leaving the item merely unusable.
    if (v[i] == -1.0 && PyErr_Occurred()) {
      if (must_propagate()) return raised();
      PyErr_Clear();
      return std::optional<DetectedStar>{};
    }
  }
  // A tuple gets the same defaults as Star(): (5, 6, 100) becomes x 5, y 6, flux 100, peak 100.0,
  // area 1.
  return DetectedStar{v[0], v[1], v[2], static_cast<float>(v[2]), 1};
}

// --- Solution -----------------------------------------------------------------------------------

const SolutionBox& solution_of(PyObject* self) {
  return value_of<SolutionBox>(self);
}
const quorb::wcs::Wcs& solution_wcs(PyObject* self) {
  return solution_of(self).solution.wcs;
}

std::pair<double, double> solution_center(PyObject* self) {
  const SolutionBox& s = solution_of(self);
  // The centre is taken in 0-indexed pixel coordinates: a 640 by 480 image uses pixel (319.5,
  // 239.5), which the WCS then maps to world coordinates.
  return s.solution.wcs.pixel_to_world((static_cast<double>(s.width) - 1.0) * 0.5,
                                       (static_cast<double>(s.height) - 1.0) * 0.5);
}

PyResult<Ref> solution_wcs_get(PyObject* self) {
  return new_wcs(solution_wcs(self));
}
PyResult<Ref> solution_center_get(PyObject* self) {
  const auto [ra, dec] = solution_center(self);
  return tuple_of({to_python(ra), to_python(dec)});
}
PyResult<Ref> solution_ra(PyObject* self) {
  return to_python(solution_center(self).first);
}
PyResult<Ref> solution_dec(PyObject* self) {
  return to_python(solution_center(self).second);
}
// Quantity is a pointer to a no-argument Wcs member function. One template serves the scale,
// rotation and flipped getters.
template <auto Quantity>
PyResult<Ref> solution_derived(PyObject* self) {
  return to_python((solution_wcs(self).*Quantity)());
}

constexpr Signature kSolutionCardsSig{"fits_header_cards", {}, 0};
PyResult<Ref> solution_fits_header_cards(PyObject* self, PyObject* args, PyObject* kwargs) {
  // An empty signature makes any passed argument an error; the parse result itself is discarded.
  QUORB_TRY(parse_args(kSolutionCardsSig, args, kwargs));
  return fits_cards_dict(solution_wcs(self));
}

constexpr Signature kSolutionTextSig{"fits_header_text", {}, 0};
PyResult<Ref> solution_fits_header_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_TRY(parse_args(kSolutionTextSig, args, kwargs));
  // The WCS cards are built first, then rendered as header text.
  return to_python(quorb::wcs::fits_header_text(solution_wcs(self).fits_header_cards()));
}

PyObject* solution_repr(PyObject* self) {
  return entry([&] {
    const auto& s = solution_of(self).solution;
    const auto [ra, dec] = solution_center(self);
    return to_python("Solution(ra=" + format_fixed(ra, 5) + ", dec=" + format_fixed(dec, 5, true) +
                     ", scale=" + format_fixed(s.wcs.scale_arcsec_px(), 3) +
                     "\"/px, matched=" + std::to_string(s.matched_stars) +
                     ", rms=" + format_fixed(s.rms_arcsec, 2) + "\")");
  });
}

PyMethodDef kSolutionMethods[] = {
    function_def<solution_fits_header_cards>(
        "fits_header_cards",
        "fits_header_cards($self)\n--\n\n"
        "FITS WCS keywords as a dict (1-indexed `CRPIX`, TAN projection)."),
    function_def<solution_fits_header_text>(
        "fits_header_text",
        "fits_header_text($self)\n--\n\n"
        "A minimal FITS header string (80-column cards ending with `END`)\n"
        "carrying the WCS keywords, including SIP keywords when distortion\n"
        "was fitted. Hand it to the header-injection interfaces of image-processing\n"
        "applications to attach the solution to an image."),
    kMethodsEnd,
};

PyGetSetDef kSolutionGetSet[] = {
    getter_row<solution_wcs_get>("wcs"),
    member_row<&SolutionBox::solution, &quorb::solve::Solution::matched_stars>(
        "matched_stars", "Number of detected stars matched to catalog stars."),
    member_row<&SolutionBox::solution, &quorb::solve::Solution::rms_arcsec>(
        "rms_arcsec", "RMS of match residuals, arcseconds."),
    getter_row<solution_center_get>("center",
                                    "Sky coordinates of the image center, `(ra_deg, dec_deg)`."),
    getter_row<solution_ra>("ra"),
    getter_row<solution_dec>("dec"),
    getter_row<solution_derived<&quorb::wcs::Wcs::scale_arcsec_px>>("scale_arcsec_px"),
    getter_row<solution_derived<&quorb::wcs::Wcs::rotation_deg>>("rotation_deg"),
    getter_row<solution_derived<&quorb::wcs::Wcs::flipped>>("flipped"),
    kGetSetEnd,
};

const ClassSpec& solution_spec() {
  // No constructor entry is given here, unlike Star; the Solution objects in this file are made by
  // new_solution.
  static const ClassSpec spec{
      "quorb.Solution", "A successful plate solution.",
      kSolutionMethods, kSolutionGetSet,
      nullptr,          {{Py_tp_repr, reinterpret_cast<void*>(&solution_repr)}}};
  return spec;
}

// --- detect -------------------------------------------------------------------------------------

constexpr const char* kDetectDoc =
    "detect(image, *, sigma=4.0, max_stars=500, tile_size=64, min_area=3, max_area=20000, "
    "max_elongation=2.5, ignore_border=0)\n--\n\n"
    "Detect stars in a 2D image array (rows are `y`). Accepts `float32`\n"
    "(linear luma in any scale) or `uint8` arrays; returns brightest-first.";

constexpr Param kDetectParams[] = {
    {"image"},
    {"sigma", kOptional},
    {"max_stars", kOptional},
    {"tile_size", kOptional},
    {"min_area", kOptional},
    {"max_area", kOptional},
    {"max_elongation", kOptional},
    {"ignore_border", kOptional},
};
constexpr Signature kDetectSig{"detect", kDetectParams, 1};
constexpr ArrayRule kFloatImage{NPY_FLOAT32, "float32", 2};
constexpr ArrayRule kByteImage{NPY_UINT8, "uint8", 2};

PyResult<Ref> star_list(const std::vector<DetectedStar>& stars) {
  return list_of(stars, new_star);
}

PyResult<Ref> detect(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kDetectSig, args, kwargs));
  quorb::detect::DetectOptions o{};
  // sigma and max_elongation are read as double and only narrowed to float once every option has
  // parsed.
  QUORB_ASSIGN_OR_RETURN(double sigma, a.get<double>(1, 4.0));
  QUORB_ASSIGN_OR_RETURN(o.max_stars, a.get<std::uint64_t>(2, 500));
  QUORB_ASSIGN_OR_RETURN(o.tile_size, a.get<std::uint32_t>(3, 64));
  QUORB_ASSIGN_OR_RETURN(o.min_area, a.get<std::uint32_t>(4, 3));
  QUORB_ASSIGN_OR_RETURN(o.max_area, a.get<std::uint32_t>(5, 20000));
  QUORB_ASSIGN_OR_RETURN(double max_elongation, a.get<double>(6, 2.5));
  QUORB_ASSIGN_OR_RETURN(o.ignore_border, a.get<std::uint32_t>(7, 0));
  o.sigma = static_cast<float>(sigma);
  o.max_elongation = static_cast<float>(max_elongation);
  o.input = quorb::detect::DetectInput::kAuto;

  PyObject* image = a.object(0);
  // float32 is tested first; only a non-float array is tested against uint8 before the ValueError.
  const bool is_float = array_matches(image, kFloatImage);
  if (!is_float && !array_matches(image, kByteImage))
    return raise(PyExc_ValueError, "image must be a 2D numpy array of float32 or uint8");
  const Ref held = Ref::borrow(image);  // keeps the samples alive while the lock is released
  auto* arr = reinterpret_cast<PyArrayObject*>(held.get());
  if (!PyArray_IS_C_CONTIGUOUS(arr) || PyArray_DATA(arr) == nullptr)
    return raise(PyExc_ValueError, "image array is not contiguous");
  // A zero tile size is refused here, so detection never receives one.
  if (o.tile_size == 0) return raise(PyExc_ValueError, "tile_size must be at least 1");
  // A threshold that is not a number would silently light no pixel at all.
  if (!std::isfinite(o.sigma)) return raise(PyExc_ValueError, "sigma must be finite");
  const auto height = static_cast<std::uint64_t>(PyArray_DIM(arr, 0));
  const auto width = static_cast<std::uint64_t>(PyArray_DIM(arr, 1));
  // An empty image returns an empty list before the size checks and without running detection.
  if (width == 0 || height == 0) return star_list({});
  // Pixel indices are 32-bit: larger images are refused rather than reported as starless.
  if (width > std::numeric_limits<std::uint32_t>::max() ||
      height > std::numeric_limits<std::uint32_t>::max() ||
      width * height > std::numeric_limits<std::uint32_t>::max())
    return raise(PyExc_ValueError, "image is too large: width * height must be below 2**32");
  // These casts are lossless after the checks above. A 70000 by 70000 image was already refused,
  // because its 4.9e9 pixels exceed 2**32 - 1.
  const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
  const std::size_t n = static_cast<std::size_t>(PyArray_SIZE(arr));

  std::vector<DetectedStar> stars;
  if (is_float) {
    // The float path reads the array's own memory while the lock is released, which is why `held`
    // must outlive this call.
    const std::span<const float> plane(static_cast<const float*>(PyArray_DATA(arr)), n);
    stars = without_gil([&] { return quorb::detect::detect_stars_luma(plane, w, h, o); });
  } else {
    const auto* bytes = static_cast<const std::uint8_t*>(PyArray_DATA(arr));
    // The uint8 path copies the pixels into a new luma8 raster before the lock is released, so
    // detection works on its own buffer.
    auto raster = quorb_raster::RasterImage::create(w, h, quorb_raster::PixelType::kLuma8,
                                                    std::vector<std::uint8_t>(bytes, bytes + n));
    if (!raster) return raise(PyExc_ValueError, "image dimensions are inconsistent");
    stars = without_gil([&] { return quorb::detect::detect_stars(*raster, o); });
  }
  // The list is built after without_gil returns, wrapping each star through new_star.
  return star_list(stars);
}

PyMethodDef kDetectDef = function_def<detect>("detect", kDetectDoc);

}  // namespace

PyResult<std::vector<DetectedStar>> extract_stars(PyObject* stars) {
  // PyObject_GetIter returns null with an exception for a non-iterable; checked passes that on as
  // the result.
  QUORB_ASSIGN_OR_RETURN(Ref it, checked(PyObject_GetIter(stars)));
  std::vector<DetectedStar> out;
  // PyIter_Next returns null both at the end and on error. The PyErr_Occurred test after the loop
  // tells the two apart.
  while (PyObject* next = PyIter_Next(it.get())) {
    // PyIter_Next gives a new reference. Stealing it lets Ref release each item, even on the early
    // returns below.
    const Ref item = Ref::steal(next);
    QUORB_ASSIGN_OR_RETURN(std::optional<DetectedStar> star, star_item(item.get()));
    // The first unusable item aborts the whole call; stars collected so far are dropped.
    if (!star)
      return raise(PyExc_ValueError, "stars must be quorb.Star objects or (x, y, flux) tuples");
    out.push_back(*star);
  }
  if (PyErr_Occurred()) return raised();
  // Swapping the arguments to total_less sorts by descending flux, brightest first. The stable
  // sort keeps equal fluxes in their input order.
  std::stable_sort(out.begin(), out.end(), [](const DetectedStar& a, const DetectedStar& b) {
    return quorb_base::total_less(b.flux, a.flux);
  });
  return out;
}

PyResult<Ref> new_star(const DetectedStar& star) {
  // The star is copied into a new StarBox of the Star class.
  return wrap<StarBox>(StarBox{star});
}

PyResult<Ref> new_solution(quorb::solve::Solution solution, std::uint32_t width,
                           std::uint32_t height) {
  // width and height are stored so the center, ra and dec getters can find the image centre.
  return wrap<SolutionBox>(SolutionBox{std::move(solution), width, height});
}

PyResult<void> add_star(PyObject* module) {
  // The Star class is built from its spec and added to the module; the Solution and detect
  // registrations below follow the same pattern.
  return add_class(module, class_type<StarBox>(star_spec()));
}
PyResult<void> add_solution(PyObject* module) {
  return add_class(module, class_type<SolutionBox>(solution_spec()));
}
PyResult<void> add_detect(PyObject* module) {
  return add_function(module, &kDetectDef);
}

}  // namespace quorb_py::astrometry
