// Python astrometry classes and star detection: Star, Wcs, Solution, detect.
#include "quorb_py/astrometry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "quorb_base/total_order.hpp"
#include "quorb_base/unicode_trim.hpp"
#include "quorb_py/numpy.hpp"
#include "quorb_py/registration.hpp"
#include "quorb_raster/raster.hpp"

namespace quorb_py::astrometry {
namespace {

using namespace binding;
using quorb::detect::DetectedStar;

constexpr double kRadToDeg = 57.29577951308232;
constexpr double kDegToRad = 0.017453292519943295;

struct StarBox {
  DetectedStar star;
};
struct WcsBox {
  quorb::wcs::Wcs wcs;
};
struct SolutionBox {
  quorb::solve::Solution solution;
  std::uint32_t width;
  std::uint32_t height;
};

// --- text forms ---------------------------------------------------------------------------------

// Fixed notation with `decimals` digits; NaN and infinities as "NaN", "inf", "-inf".
std::string fixed(double v, int decimals, bool plus = false) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : (plus ? "+inf" : "inf");
  char buf[512];
  std::snprintf(buf, sizeof buf, plus ? "%+.*f" : "%.*f", decimals, v);
  return buf;
}

// --- shared derived quantities -------------------------------------------------------------------

double scale_arcsec_px(const quorb::wcs::Wcs& w) {
  return std::sqrt(std::fabs(w.cd[0][0] * w.cd[1][1] - w.cd[0][1] * w.cd[1][0])) * 3600.0;
}
double rotation_deg(const quorb::wcs::Wcs& w) {
  return std::atan2(w.cd[0][1], -w.cd[1][1]) * kRadToDeg;
}
bool flipped(const quorb::wcs::Wcs& w) {
  return w.cd[0][1] * w.cd[1][0] > w.cd[0][0] * w.cd[1][1];
}

PyResult<Ref> pair_to_python(double a, double b) {
  return tuple_of({to_python(a), to_python(b)});
}

PyResult<Ref> cards_dict(const quorb::wcs::Wcs& w) {
  QUORB_ASSIGN_OR_RETURN(Ref dict, checked(PyDict_New()));
  for (const auto& card : w.fits_header_cards()) {
    PyResult<Ref> value = std::visit(
        [](const auto& v) -> PyResult<Ref> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::uint8_t>) {
            return to_python(static_cast<unsigned>(v));
          } else {
            return to_python(v);
          }
        },
        card.value);
    if (!value) return raised();
    if (PyDict_SetItemString(dict.get(), card.keyword.c_str(), value->get()) != 0) return raised();
  }
  return dict;
}

// True when a pending error must reach the caller instead of meaning "absent": everything that
// is not an Exception (KeyboardInterrupt, SystemExit, internal faults) and MemoryError.
bool must_propagate() {
  return !PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError);
}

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
  s.peak = static_cast<float>(peak.value_or(s.flux));
  QUORB_ASSIGN_OR_RETURN(s.area, a.get<std::uint32_t>(4, 1u));
  return wrap_as<StarBox>(type, StarBox{s});
}

const DetectedStar& star_of(PyObject* self) {
  return value_of<StarBox>(self).star;
}
PyResult<Ref> star_x(PyObject* self) {
  return to_python(star_of(self).x);
}
PyResult<Ref> star_y(PyObject* self) {
  return to_python(star_of(self).y);
}
PyResult<Ref> star_flux(PyObject* self) {
  return to_python(star_of(self).flux);
}
PyResult<Ref> star_peak(PyObject* self) {
  return to_python(star_of(self).peak);
}
PyResult<Ref> star_area(PyObject* self) {
  return to_python(star_of(self).area);
}

PyObject* star_repr(PyObject* self) {
  return entry([&] {
    const DetectedStar& s = star_of(self);
    return to_python("Star(x=" + fixed(s.x, 2) + ", y=" + fixed(s.y, 2) +
                     ", flux=" + fixed(s.flux, 1) + ")");
  });
}

PyGetSetDef kStarGetSet[] = {
    {"x", &getter_entry<star_x>, nullptr, "", nullptr},
    {"y", &getter_entry<star_y>, nullptr, "", nullptr},
    {"flux", &getter_entry<star_flux>, nullptr, "", nullptr},
    {"peak", &getter_entry<star_peak>, nullptr, "", nullptr},
    {"area", &getter_entry<star_area>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec& star_spec() {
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
  PyTypeObject* star_type = existing_type<StarBox>();
  if (star_type && PyObject_TypeCheck(item, star_type)) return star_of(item);
  if (!PyTuple_Check(item) || PyTuple_Size(item) != 3) return std::optional<DetectedStar>{};
  double v[3];
  for (Py_ssize_t i = 0; i < 3; ++i) {
    v[i] = PyFloat_AsDouble(PyTuple_GetItem(item, i));
    if (v[i] == -1.0 && PyErr_Occurred()) {
      if (must_propagate()) return raised();
      PyErr_Clear();
      return std::optional<DetectedStar>{};
    }
  }
  return DetectedStar{v[0], v[1], v[2], static_cast<float>(v[2]), 1};
}

// --- Wcs ----------------------------------------------------------------------------------------

constexpr const char* kWcsDoc =
    "A TAN-projection WCS. `crpix` is 0-indexed; FITS keyword output converts\n"
    "to the 1-indexed FITS convention.";

const quorb::wcs::Wcs& wcs_of(PyObject* self) {
  return value_of<WcsBox>(self).wcs;
}

// Lookups over any subscriptable header. A failing lookup means "absent", except for errors that
// must reach the caller: then every later lookup is skipped and `failed` is set.
class HeaderLookups {
 public:
  explicit HeaderLookups(PyObject* header) : header_(header) {}

  [[nodiscard]] bool failed() const noexcept { return failed_; }

  std::optional<std::string> text(std::string_view key) {
    Ref v = item(key);
    if (!v || !PyUnicode_Check(v.get())) return std::nullopt;
    return utf8(v.get());
  }

  std::optional<double> number(std::string_view key) {
    Ref v = item(key);
    if (!v) return std::nullopt;
    const double d = PyFloat_AsDouble(v.get());
    if (!(d == -1.0 && PyErr_Occurred())) return d;
    if (!discard_error()) return std::nullopt;
    if (!PyUnicode_Check(v.get())) return std::nullopt;
    const auto s = utf8(v.get());
    if (!s) return std::nullopt;
    return parse_decimal(*s);
  }

 private:
  // header[key], or null when absent or failed.
  Ref item(std::string_view key) {
    if (failed_) return {};
    Ref k =
        Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    if (!k) {
      discard_error();
      return {};
    }
    Ref v = Ref::steal(PyObject_GetItem(header_, k.get()));
    if (!v) {
      discard_error();
      return {};
    }
    if (v.get() == Py_None) return {};
    return v;
  }

  std::optional<std::string> utf8(PyObject* str) {
    Py_ssize_t size = 0;
    Ref bytes = Ref::steal(PyUnicode_AsUTF8String(str));
    char* data = nullptr;
    if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) {
      discard_error();
      return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
  }

  // Clears a discardable error and returns true; keeps one that must propagate.
  bool discard_error() {
    if (must_propagate()) {
      failed_ = true;
      return false;
    }
    PyErr_Clear();
    return true;
  }

  // A decimal number: optional sign, digits with an optional point (one digit at least), optional
  // exponent; or inf, infinity, nan in any letter case. Surrounding white space is ignored.
  static std::optional<double> parse_decimal(std::string_view text) {
    std::string_view s = quorb_base::trim_unicode_white_space(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    std::string lower;
    for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "inf" || lower == "infinity")
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    if (lower == "nan")
      return negative ? -std::numeric_limits<double>::quiet_NaN()
                      : std::numeric_limits<double>::quiet_NaN();
    std::size_t i = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    double v = 0.0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // Out-of-range magnitudes saturate as a correctly rounded parse would.
    if (r.ec == std::errc::result_out_of_range) {
      const bool tiny = s.find_first_of("123456789") == std::string_view::npos ||
                        s.find("e-") != std::string_view::npos ||
                        s.find("E-") != std::string_view::npos;
      v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
      return std::nullopt;
    }
    return negative ? -v : v;
  }

  PyObject* header_;
  bool failed_ = false;
};

constexpr Param kHeaderParams[] = {{"header"}};
constexpr Signature kFromHeaderSig{"from_header", kHeaderParams, 1};
PyResult<Ref> wcs_from_header(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kFromHeaderSig, args, kwargs));
  HeaderLookups lookups(a.object(0));
  const auto wcs =
      quorb::wcs::Wcs::from_fits_values([&](std::string_view k) { return lookups.number(k); },
                                        [&](std::string_view k) { return lookups.text(k); });
  if (lookups.failed()) return raised();
  if (!wcs) return none();
  return new_wcs(*wcs);
}

// A tuple of exactly two numbers.
PyResult<std::pair<double, double>> number_pair(PyObject* o, const char* name) {
  if (!PyTuple_Check(o)) {
    raise(PyExc_TypeError, "'" + type_name(o) + "' object cannot be converted to 'tuple'");
    prefix_type_error(name);
    return raised();
  }
  const Py_ssize_t n = PyTuple_Size(o);
  if (n != 2)
    return raise(PyExc_ValueError,
                 "expected tuple of length 2, but got tuple of length " + std::to_string(n));
  QUORB_ASSIGN_OR_RETURN(double first, convert_arg<double>(PyTuple_GetItem(o, 0), name));
  QUORB_ASSIGN_OR_RETURN(double second, convert_arg<double>(PyTuple_GetItem(o, 1), name));
  return std::pair{first, second};
}

constexpr Param kCsrParams[] = {{"center"},
                                {"crpix"},
                                {"scale_arcsec_px"},
                                {"rotation_deg", kOptional},
                                {"flipped", kOptional}};
constexpr Signature kCsrSig{"from_center_scale_rotation", kCsrParams, 5};
PyResult<Ref> wcs_from_center_scale_rotation(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kCsrSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(auto center, number_pair(a.object(0), a.name(0)));
  QUORB_ASSIGN_OR_RETURN(auto crpix, number_pair(a.object(1), a.name(1)));
  QUORB_ASSIGN_OR_RETURN(double scale, a.get<double>(2));
  QUORB_ASSIGN_OR_RETURN(double rotation, a.get<double>(3, 0.0));
  QUORB_ASSIGN_OR_RETURN(bool flip, a.get<bool>(4, false));
  const double s = scale / 3600.0;
  const double theta = rotation * kDegToRad;
  const double t = flip ? s : -s;
  quorb::wcs::Wcs w;
  w.crval = {center.first, center.second};
  w.crpix = {crpix.first, crpix.second};
  w.cd = {
      {{t * std::cos(theta), s * std::sin(theta)}, {t * std::sin(theta), -s * std::cos(theta)}}};
  return new_wcs(w);
}

PyResult<Ref> wcs_crval(PyObject* self) {
  return pair_to_python(wcs_of(self).crval[0], wcs_of(self).crval[1]);
}
PyResult<Ref> wcs_crpix(PyObject* self) {
  return pair_to_python(wcs_of(self).crpix[0], wcs_of(self).crpix[1]);
}
PyResult<Ref> wcs_cd(PyObject* self) {
  const auto& cd = wcs_of(self).cd;
  return tuple_of({pair_to_python(cd[0][0], cd[0][1]), pair_to_python(cd[1][0], cd[1][1])});
}
PyResult<Ref> wcs_scale(PyObject* self) {
  return to_python(scale_arcsec_px(wcs_of(self)));
}
PyResult<Ref> wcs_rotation(PyObject* self) {
  return to_python(rotation_deg(wcs_of(self)));
}
PyResult<Ref> wcs_flipped(PyObject* self) {
  return to_python(flipped(wcs_of(self)));
}
PyResult<Ref> wcs_sip_order(PyObject* self) {
  const auto& sip = wcs_of(self).sip;
  if (!sip) return none();
  return to_python(static_cast<unsigned>(sip->order));
}

constexpr Param kXY[] = {{"x"}, {"y"}};
constexpr Signature kPixelToWorldSig{"pixel_to_world", kXY, 2};
PyResult<Ref> wcs_pixel_to_world(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kPixelToWorldSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(double x, a.get<double>(0));
  QUORB_ASSIGN_OR_RETURN(double y, a.get<double>(1));
  const auto [ra, dec] = wcs_of(self).pixel_to_world(x, y);
  return pair_to_python(ra, dec);
}

constexpr Param kRaDec[] = {{"ra"}, {"dec"}};
constexpr Signature kWorldToPixelSig{"world_to_pixel", kRaDec, 2};
PyResult<Ref> wcs_world_to_pixel(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kWorldToPixelSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(double ra, a.get<double>(0));
  QUORB_ASSIGN_OR_RETURN(double dec, a.get<double>(1));
  const auto p = wcs_of(self).world_to_pixel(ra, dec);
  if (!p) return none();
  return pair_to_python(p->first, p->second);
}

constexpr Param kWidthHeight[] = {{"width"}, {"height"}};
constexpr Signature kFootprintSig{"footprint", kWidthHeight, 2};
PyResult<Ref> wcs_footprint(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kFootprintSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t width, a.get<std::uint32_t>(0));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t height, a.get<std::uint32_t>(1));
  const double w = width, h = height;
  const double corners[4][2] = {{0.0, 0.0}, {w - 1.0, 0.0}, {w - 1.0, h - 1.0}, {0.0, h - 1.0}};
  QUORB_ASSIGN_OR_RETURN(Ref list, checked(PyList_New(0)));
  for (const auto& c : corners) {
    const auto [ra, dec] = wcs_of(self).pixel_to_world(c[0], c[1]);
    QUORB_ASSIGN_OR_RETURN(Ref item, pair_to_python(ra, dec));
    if (PyList_Append(list.get(), item.get()) != 0) return raised();
  }
  return list;
}

constexpr Signature kSipCoefficientsSig{"sip_coefficients", {}, 0};
PyResult<Ref> wcs_sip_coefficients(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_TRY(parse_args(kSipCoefficientsSig, args, kwargs));
  const auto& sip = wcs_of(self).sip;
  if (!sip) return none();
  using quorb::wcs::Sip;
  const auto fwd = Sip::forward_terms(sip->order);
  const auto inv = Sip::inverse_terms(sip->order);
  const struct {
    const char* key;
    const std::vector<double>* coefficients;
    const std::vector<quorb::wcs::Term>* terms;
  } lists[] = {
      {"A", &sip->a, &fwd}, {"B", &sip->b, &fwd}, {"AP", &sip->ap, &inv}, {"BP", &sip->bp, &inv}};
  QUORB_ASSIGN_OR_RETURN(Ref out, checked(PyDict_New()));
  for (const auto& l : lists) {
    QUORB_ASSIGN_OR_RETURN(Ref dict, checked(PyDict_New()));
    const std::size_t n = std::min(l.coefficients->size(), l.terms->size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto [p, q] = (*l.terms)[i];
      QUORB_ASSIGN_OR_RETURN(Ref key, tuple_of({to_python(static_cast<unsigned>(p)),
                                                to_python(static_cast<unsigned>(q))}));
      QUORB_ASSIGN_OR_RETURN(Ref value, to_python((*l.coefficients)[i]));
      if (PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return raised();
    }
    if (PyDict_SetItemString(out.get(), l.key, dict.get()) != 0) return raised();
  }
  return out;
}

constexpr Signature kWcsCardsSig{"fits_header_cards", {}, 0};
PyResult<Ref> wcs_fits_header_cards(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_TRY(parse_args(kWcsCardsSig, args, kwargs));
  return cards_dict(wcs_of(self));
}

PyObject* wcs_repr(PyObject* self) {
  return entry([&] {
    const auto& w = wcs_of(self);
    return to_python("Wcs(crval=(" + fixed(w.crval[0], 5) + ", " + fixed(w.crval[1], 5, true) +
                     "), scale=" + fixed(scale_arcsec_px(w), 3) +
                     "\"/px, rotation=" + fixed(rotation_deg(w), 2) + "\u00b0)");
  });
}

constexpr int kVarargs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef kWcsMethods[] = {
    {"from_header", as_cfunction(&function_entry<wcs_from_header>), kVarargs | METH_STATIC,
     "from_header(header)\n--\n\n"
     "Read a TAN or TAN-SIP solution from FITS WCS keywords, such as an\n"
     "astropy header or a plain dict; None when the keywords do not\n"
     "describe one."},
    {"from_center_scale_rotation", as_cfunction(&function_entry<wcs_from_center_scale_rotation>),
     kVarargs | METH_STATIC,
     "from_center_scale_rotation(center, crpix, scale_arcsec_px, rotation_deg=0.0, "
     "flipped=False)\n--\n\n"
     "Construct from a field center, 0-indexed reference pixel, pixel scale\n"
     "in arcsec/px, rotation in degrees east of north, and parity."},
    {"pixel_to_world", as_cfunction(&function_entry<wcs_pixel_to_world>), kVarargs,
     "pixel_to_world($self, x, y)\n--\n\n"
     "Map a 0-indexed pixel coordinate to `(ra_deg, dec_deg)`."},
    {"world_to_pixel", as_cfunction(&function_entry<wcs_world_to_pixel>), kVarargs,
     "world_to_pixel($self, ra, dec)\n--\n\n"
     "Map `(ra_deg, dec_deg)` to a 0-indexed pixel coordinate, or `None`\n"
     "when the position is on the far hemisphere."},
    {"footprint", as_cfunction(&function_entry<wcs_footprint>), kVarargs,
     "footprint($self, width, height)\n--\n\n"
     "The sky positions of the four image corners for `(width, height)`."},
    {"sip_coefficients", as_cfunction(&function_entry<wcs_sip_coefficients>), kVarargs,
     "sip_coefficients($self)\n--\n\n"
     "SIP coefficients as `{\"A\": {(p, q): value, ...}, \"B\": ..., \"AP\": ...,\n"
     "\"BP\": ...}`, or `None` for a purely linear solution."},
    {"fits_header_cards", as_cfunction(&function_entry<wcs_fits_header_cards>), kVarargs,
     "fits_header_cards($self)\n--\n\n"
     "FITS WCS keywords as a dict: 1-indexed `CRPIX`, TAN projection, and\n"
     "the complete SIP keyword set when distortion was fitted."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kWcsGetSet[] = {
    {"crval", &getter_entry<wcs_crval>, nullptr, nullptr, nullptr},
    {"crpix", &getter_entry<wcs_crpix>, nullptr, nullptr, nullptr},
    {"cd", &getter_entry<wcs_cd>, nullptr,
     "CD matrix in degrees per pixel: ((cd1_1, cd1_2), (cd2_1, cd2_2)).", nullptr},
    {"scale_arcsec_px", &getter_entry<wcs_scale>, nullptr, nullptr, nullptr},
    {"rotation_deg", &getter_entry<wcs_rotation>, nullptr,
     "Position angle of north in the image, degrees east of north.", nullptr},
    {"flipped", &getter_entry<wcs_flipped>, nullptr, "True when the image parity is mirrored.",
     nullptr},
    {"sip_order", &getter_entry<wcs_sip_order>, nullptr,
     "SIP distortion order, or `None` for a purely linear solution.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec& wcs_spec() {
  static const ClassSpec spec{"quorb.Wcs", kWcsDoc,
                              kWcsMethods, kWcsGetSet,
                              nullptr,     {{Py_tp_repr, reinterpret_cast<void*>(&wcs_repr)}}};
  return spec;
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
  return s.solution.wcs.pixel_to_world((static_cast<double>(s.width) - 1.0) * 0.5,
                                       (static_cast<double>(s.height) - 1.0) * 0.5);
}

PyResult<Ref> solution_wcs_get(PyObject* self) {
  return new_wcs(solution_wcs(self));
}
PyResult<Ref> solution_matched(PyObject* self) {
  return to_python(static_cast<unsigned long long>(solution_of(self).solution.matched_stars));
}
PyResult<Ref> solution_rms(PyObject* self) {
  return to_python(solution_of(self).solution.rms_arcsec);
}
PyResult<Ref> solution_center_get(PyObject* self) {
  const auto [ra, dec] = solution_center(self);
  return pair_to_python(ra, dec);
}
PyResult<Ref> solution_ra(PyObject* self) {
  return to_python(solution_center(self).first);
}
PyResult<Ref> solution_dec(PyObject* self) {
  return to_python(solution_center(self).second);
}
PyResult<Ref> solution_scale(PyObject* self) {
  return to_python(scale_arcsec_px(solution_wcs(self)));
}
PyResult<Ref> solution_rotation(PyObject* self) {
  return to_python(rotation_deg(solution_wcs(self)));
}
PyResult<Ref> solution_flipped(PyObject* self) {
  return to_python(flipped(solution_wcs(self)));
}

constexpr Signature kSolutionCardsSig{"fits_header_cards", {}, 0};
PyResult<Ref> solution_fits_header_cards(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_TRY(parse_args(kSolutionCardsSig, args, kwargs));
  return cards_dict(solution_wcs(self));
}

constexpr Signature kSolutionTextSig{"fits_header_text", {}, 0};
PyResult<Ref> solution_fits_header_text(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_TRY(parse_args(kSolutionTextSig, args, kwargs));
  return to_python(quorb::wcs::fits_header_text(solution_wcs(self).fits_header_cards()));
}

PyObject* solution_repr(PyObject* self) {
  return entry([&] {
    const auto& s = solution_of(self).solution;
    const auto [ra, dec] = solution_center(self);
    return to_python("Solution(ra=" + fixed(ra, 5) + ", dec=" + fixed(dec, 5, true) +
                     ", scale=" + fixed(scale_arcsec_px(s.wcs), 3) + "\"/px, matched=" +
                     std::to_string(s.matched_stars) + ", rms=" + fixed(s.rms_arcsec, 2) + "\")");
  });
}

PyMethodDef kSolutionMethods[] = {
    {"fits_header_cards", as_cfunction(&function_entry<solution_fits_header_cards>), kVarargs,
     "fits_header_cards($self)\n--\n\n"
     "FITS WCS keywords as a dict (1-indexed `CRPIX`, TAN projection)."},
    {"fits_header_text", as_cfunction(&function_entry<solution_fits_header_text>), kVarargs,
     "fits_header_text($self)\n--\n\n"
     "A minimal FITS header string (80-column cards ending with `END`)\n"
     "carrying the WCS keywords, including SIP keywords when distortion\n"
     "was fitted. Hand it to the header-injection interfaces of image-processing\n"
     "applications to attach the solution to an image."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSolutionGetSet[] = {
    {"wcs", &getter_entry<solution_wcs_get>, nullptr, nullptr, nullptr},
    {"matched_stars", &getter_entry<solution_matched>, nullptr,
     "Number of detected stars matched to catalog stars.", nullptr},
    {"rms_arcsec", &getter_entry<solution_rms>, nullptr, "RMS of match residuals, arcseconds.",
     nullptr},
    {"center", &getter_entry<solution_center_get>, nullptr,
     "Sky coordinates of the image center, `(ra_deg, dec_deg)`.", nullptr},
    {"ra", &getter_entry<solution_ra>, nullptr, nullptr, nullptr},
    {"dec", &getter_entry<solution_dec>, nullptr, nullptr, nullptr},
    {"scale_arcsec_px", &getter_entry<solution_scale>, nullptr, nullptr, nullptr},
    {"rotation_deg", &getter_entry<solution_rotation>, nullptr, nullptr, nullptr},
    {"flipped", &getter_entry<solution_flipped>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec& solution_spec() {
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

PyResult<Ref> star_list(const std::vector<DetectedStar>& stars) {
  QUORB_ASSIGN_OR_RETURN(Ref list, checked(PyList_New(0)));
  for (const DetectedStar& s : stars) {
    QUORB_ASSIGN_OR_RETURN(Ref item, new_star(s));
    if (PyList_Append(list.get(), item.get()) != 0) return raised();
  }
  return list;
}

PyResult<Ref> detect(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kDetectSig, args, kwargs));
  quorb::detect::DetectOptions o{};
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

  QUORB_TRY(ensure_numpy());
  PyObject* image = a.object(0);
  bool is_float = false;
  if (PyArray_Check(image) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(image)) == 2) {
    auto* arr = reinterpret_cast<PyArrayObject*>(image);
    is_float = PyArray_TYPE(arr) == NPY_FLOAT32 && PyArray_ISNOTSWAPPED(arr);
    if (!is_float && PyArray_TYPE(arr) != NPY_UINT8)
      return raise(PyExc_ValueError, "image must be a 2D numpy array of float32 or uint8");
  } else {
    return raise(PyExc_ValueError, "image must be a 2D numpy array of float32 or uint8");
  }
  const Ref held = Ref::borrow(image);  // keeps the samples alive while the lock is released
  auto* arr = reinterpret_cast<PyArrayObject*>(held.get());
  if (!PyArray_IS_C_CONTIGUOUS(arr) || PyArray_DATA(arr) == nullptr)
    return raise(PyExc_ValueError, "image array is not contiguous");
  if (o.tile_size == 0) return raise(PyExc_ValueError, "tile_size must be at least 1");
  // A threshold that is not a number would silently light no pixel at all.
  if (!std::isfinite(o.sigma)) return raise(PyExc_ValueError, "sigma must be finite");
  const auto height = static_cast<std::uint64_t>(PyArray_DIM(arr, 0));
  const auto width = static_cast<std::uint64_t>(PyArray_DIM(arr, 1));
  if (width == 0 || height == 0) return star_list({});
  // Pixel indices are 32-bit: larger images are refused rather than reported as starless.
  if (width > std::numeric_limits<std::uint32_t>::max() ||
      height > std::numeric_limits<std::uint32_t>::max() ||
      width * height > std::numeric_limits<std::uint32_t>::max())
    return raise(PyExc_ValueError, "image is too large: width * height must be below 2**32");
  const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
  const std::size_t n = static_cast<std::size_t>(PyArray_SIZE(arr));

  std::vector<DetectedStar> stars;
  if (is_float) {
    const std::span<const float> plane(static_cast<const float*>(PyArray_DATA(arr)), n);
    stars = without_gil([&] { return quorb::detect::detect_stars_luma(plane, w, h, o); });
  } else {
    const auto* bytes = static_cast<const std::uint8_t*>(PyArray_DATA(arr));
    auto raster = quorb_raster::RasterImage::create(w, h, quorb_raster::PixelType::kLuma8,
                                                    std::vector<std::uint8_t>(bytes, bytes + n));
    if (!raster) return raise(PyExc_ValueError, "image dimensions are inconsistent");
    stars = without_gil([&] { return quorb::detect::detect_stars(*raster, o); });
  }
  return star_list(stars);
}

PyMethodDef kDetectDef = function_def<detect>("detect", kDetectDoc);

}  // namespace

PyResult<std::vector<DetectedStar>> extract_stars(PyObject* stars) {
  QUORB_ASSIGN_OR_RETURN(Ref it, checked(PyObject_GetIter(stars)));
  std::vector<DetectedStar> out;
  while (PyObject* next = PyIter_Next(it.get())) {
    const Ref item = Ref::steal(next);
    QUORB_ASSIGN_OR_RETURN(std::optional<DetectedStar> star, star_item(item.get()));
    if (!star)
      return raise(PyExc_ValueError, "stars must be quorb.Star objects or (x, y, flux) tuples");
    out.push_back(*star);
  }
  if (PyErr_Occurred()) return raised();
  std::stable_sort(out.begin(), out.end(), [](const DetectedStar& a, const DetectedStar& b) {
    return quorb_base::total_less(b.flux, a.flux);
  });
  return out;
}

PyResult<Ref> new_star(const DetectedStar& star) {
  return wrap<StarBox>(StarBox{star});
}

PyResult<Ref> new_wcs(quorb::wcs::Wcs wcs) {
  return wrap<WcsBox>(WcsBox{std::move(wcs)});
}

PyResult<Ref> new_solution(quorb::solve::Solution solution, std::uint32_t width,
                           std::uint32_t height) {
  return wrap<SolutionBox>(SolutionBox{std::move(solution), width, height});
}

PyResult<void> add_star(PyObject* module) {
  return add_class(module, class_type<StarBox>(star_spec()));
}
PyResult<void> add_wcs(PyObject* module) {
  return add_class(module, class_type<WcsBox>(wcs_spec()));
}
PyResult<void> add_solution(PyObject* module) {
  return add_class(module, class_type<SolutionBox>(solution_spec()));
}
PyResult<void> add_detect(PyObject* module) {
  return add_function(module, &kDetectDef);
}

}  // namespace quorb_py::astrometry

namespace quorb_py::binding {

PyResult<quorb::wcs::Wcs> FromPy<quorb::wcs::Wcs>::convert(PyObject* o) {
  QUORB_ASSIGN_OR_RETURN(astrometry::WcsBox * box, extract<astrometry::WcsBox>(o, "Wcs"));
  return box->wcs;
}

}  // namespace quorb_py::binding
