// Python WCS class: Wcs, read from FITS keywords or built from a centre, scale and rotation.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorb_base/float_format.hpp"
#include "quorb_base/text.hpp"
#include "quorb_py/astrometry.hpp"
#include "quorb_py/registration.hpp"

namespace quorb_py::astrometry {
namespace {

using namespace binding;
using quorb_base::format_fixed;

// Holds the Wcs value that each Python Wcs object carries. new_wcs wraps one of these, wcs_of
// reads it back, and FromPy copies it out again.
struct WcsBox {
  quorb::wcs::Wcs wcs;
};

// Builds a two-element Python tuple of floats. The crval and crpix getters, the rows of cd,
// pixel_to_world, world_to_pixel and each footprint corner all hand back their pairs through it.
PyResult<Ref> pair_to_python(double a, double b) {
  return tuple_of({to_python(a), to_python(b)});
}

// --- Wcs ----------------------------------------------------------------------------------------

constexpr const char* kWcsDoc =
    "A TAN-projection WCS. `crpix` is 0-indexed; FITS keyword output converts\n"
    "to the 1-indexed FITS convention.";

// Returns a reference into the object's box, valid while self lives. Every getter and method reads
// through it and none writes, so a Python Wcs keeps the value it was created with.
const quorb::wcs::Wcs& wcs_of(PyObject* self) {
  return value_of<WcsBox>(self).wcs;
}

// Lookups over any subscriptable header. A failing lookup means "absent", except for errors that
// must reach the caller: then every later lookup is skipped and `failed` is set.
class HeaderLookups {
 public:
  // Keeps the header as a borrowed pointer and takes no reference, so the header object must
  // outlive these lookups. In wcs_from_header it is the parsed argument.
  explicit HeaderLookups(PyObject* header) : header_(header) {}

  // Once true, a Python error is still pending. The caller must return raised() instead of
  // trusting any result built from the lookups.
  [[nodiscard]] bool failed() const noexcept { return failed_; }

  // Only a str value counts. Any other type, such as a number under a text keyword, reads as
  // absent rather than being converted.
  std::optional<std::string> text(std::string_view key) {
    Ref v = item(key);
    if (!v || !PyUnicode_Check(v.get())) return std::nullopt;
    return utf8(v.get());
  }

  // Accepts anything PyFloat_AsDouble converts (float, int, objects with __float__) and falls back
  // to parsing a str. For example, the value " 12.5 " is trimmed to "12.5" and parsed.
  std::optional<double> number(std::string_view key) {
    Ref v = item(key);
    if (!v) return std::nullopt;
    const double d = PyFloat_AsDouble(v.get());
    // -1.0 is a legitimate value, so only -1.0 together with a pending error means the conversion
    // failed. A plain -1.0 is returned as is.
    if (!(d == -1.0 && PyErr_Occurred())) return d;
    // The conversion error is cleared before the string fallback is tried. If it must propagate
    // instead, the key reads as absent and failed_ stays set.
    if (!discard_error()) return std::nullopt;
    // A value that is neither convertible nor a str, such as a list, reads as absent.
    if (!PyUnicode_Check(v.get())) return std::nullopt;
    const auto s = utf8(v.get());
    if (!s) return std::nullopt;
    // A decimal number in the header syntax; surrounding white space is ignored.
    return quorb_base::parse_f64(quorb_base::trim_unicode_white_space(*s));
  }

 private:
  // header[key], or null when absent or failed.
  Ref item(std::string_view key) {
    // After a propagating error no further Python calls are made, so later lookups cannot
    // overwrite or clear the exception that must reach the caller.
    if (failed_) return {};
    Ref k =
        Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    if (!k) {
      discard_error();
      return {};
    }
    // PyObject_GetItem works on a dict and on any object with __getitem__, so header classes need
    // no special case.
    Ref v = Ref::steal(PyObject_GetItem(header_, k.get()));
    // A missing key raises, typically KeyError. That error goes through discard_error, so the key
    // usually reads as absent.
    if (!v) {
      discard_error();
      return {};
    }
    // A None value is treated exactly like a missing keyword.
    if (v.get() == Py_None) return {};
    return v;
  }

  std::optional<std::string> utf8(PyObject* str) {
    Py_ssize_t size = 0;
    Ref bytes = Ref::steal(PyUnicode_AsUTF8String(str));
    char* data = nullptr;
    // The std::string is built from the exact byte count, so embedded NUL characters are kept. An
    // encoding failure is handled like any other lookup error.
    if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) {
      discard_error();
      return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
  }

  // Clears a discardable error and returns true; keeps one that must propagate.
  bool discard_error() {
    // must_propagate decides which errors stay. If one does, it is left set for the caller and
    // every later lookup is skipped.
    if (must_propagate()) {
      failed_ = true;
      return false;
    }
    PyErr_Clear();
    return true;
  }

  PyObject* header_;
  // Sticky: nothing resets it once set.
  bool failed_ = false;
};

constexpr Param kHeaderParams[] = {{"header"}};
constexpr Signature kFromHeaderSig{"from_header", kHeaderParams, 1};
PyResult<Ref> wcs_from_header(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kFromHeaderSig, args, kwargs));
  // The two lambdas let from_fits_values pull each keyword on demand as a number or as text. Every
  // lookup runs through this one object, so a single failure stops all that follow.
  HeaderLookups lookups(a.object(0));
  const auto wcs =
      quorb::wcs::Wcs::from_fits_values([&](std::string_view k) { return lookups.number(k); },
                                        [&](std::string_view k) { return lookups.text(k); });
  // This check comes before the test of wcs. A pending Python error must be reported even if
  // from_fits_values still produced a result from keywords that read as absent.
  if (lookups.failed()) return raised();
  // Keywords that do not describe a solution give None, not an exception.
  if (!wcs) return none();
  return new_wcs(*wcs);
}

// A tuple of exactly two numbers.
PyResult<std::pair<double, double>> number_pair(PyObject* o, const char* name) {
  // Only a real tuple is accepted; a list such as [10.0, 20.0] raises TypeError. That error is
  // then passed to prefix_type_error with the argument's name.
  if (!PyTuple_Check(o)) {
    raise(PyExc_TypeError, "'" + type_name(o) + "' object cannot be converted to 'tuple'");
    prefix_type_error(name);
    return raised();
  }
  const Py_ssize_t n = PyTuple_Size(o);
  // For example, (1, 2, 3) raises ValueError "expected tuple of length 2, but got tuple of length
  // 3".
  if (n != 2)
    return raise(PyExc_ValueError,
                 "expected tuple of length 2, but got tuple of length " + std::to_string(n));
  // Each element is converted like a float argument. Failures are reported under the tuple's
  // argument name.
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
  // Arguments are checked in order, so a bad center is reported before a bad crpix or scale.
  QUORB_ASSIGN_OR_RETURN(auto center, number_pair(a.object(0), a.name(0)));
  QUORB_ASSIGN_OR_RETURN(auto crpix, number_pair(a.object(1), a.name(1)));
  QUORB_ASSIGN_OR_RETURN(double scale, a.get<double>(2));
  // The defaults apply when the argument is omitted: rotation 0.0 degrees and unflipped parity.
  QUORB_ASSIGN_OR_RETURN(double rotation, a.get<double>(3, 0.0));
  QUORB_ASSIGN_OR_RETURN(bool flip, a.get<bool>(4, false));
  return new_wcs(quorb::wcs::Wcs::from_center_scale_rotation(
      {center.first, center.second}, {crpix.first, crpix.second}, scale, rotation, flip));
}

PyResult<Ref> wcs_crval(PyObject* self) {
  return pair_to_python(wcs_of(self).crval[0], wcs_of(self).crval[1]);
}
PyResult<Ref> wcs_crpix(PyObject* self) {
  return pair_to_python(wcs_of(self).crpix[0], wcs_of(self).crpix[1]);
}
PyResult<Ref> wcs_cd(PyObject* self) {
  const auto& cd = wcs_of(self).cd;
  // Row-major nesting: the outer tuple holds the two rows of the CD matrix.
  return tuple_of({pair_to_python(cd[0][0], cd[0][1]), pair_to_python(cd[1][0], cd[1][1])});
}
// Quantity is a pointer to a const member function taking no arguments. One instantiation per
// derived quantity serves as its getter with no hand-written function.
template <auto Quantity>
PyResult<Ref> wcs_derived(PyObject* self) {
  return to_python((wcs_of(self).*Quantity)());
}
PyResult<Ref> wcs_sip_order(PyObject* self) {
  const auto& sip = wcs_of(self).sip;
  // No SIP part means a linear solution, reported as None.
  if (!sip) return none();
  return to_python(sip->order);
}

constexpr Param kXY[] = {{"x"}, {"y"}};
constexpr Signature kPixelToWorldSig{"pixel_to_world", kXY, 2};
PyResult<Ref> wcs_pixel_to_world(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kPixelToWorldSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(double x, a.get<double>(0));
  QUORB_ASSIGN_OR_RETURN(double y, a.get<double>(1));
  // Unlike world_to_pixel, this mapping has no failure case: every pixel gives a sky position.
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
  // An empty result from world_to_pixel becomes None rather than an exception.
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
  // Corners are 0-indexed pixel positions in the order top-left, top-right, bottom-right,
  // bottom-left. For width 100 and height 50 they are (0,0), (99,0), (99,49), (0,49).
  const double corners[4][2] = {{0.0, 0.0}, {w - 1.0, 0.0}, {w - 1.0, h - 1.0}, {0.0, h - 1.0}};
  // Each corner is mapped to a (ra, dec) tuple, giving a list of four tuples in the order above.
  return list_of(corners, [&](const double(&c)[2]) {
    const auto [ra, dec] = wcs_of(self).pixel_to_world(c[0], c[1]);
    return pair_to_python(ra, dec);
  });
}

constexpr Signature kSipCoefficientsSig{"sip_coefficients", {}, 0};
PyResult<Ref> wcs_sip_coefficients(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Takes no arguments; parse_args is run only so that any extra argument is rejected.
  QUORB_TRY(parse_args(kSipCoefficientsSig, args, kwargs));
  const auto& sip = wcs_of(self).sip;
  if (!sip) return none();
  using quorb::wcs::Sip;
  // A and B use the forward term list and AP and BP the inverse one. The term at index i gives the
  // (p, q) exponents of the coefficient at the same index.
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
    // Taking the shorter length means a mismatch never reads past either vector; unmatched entries
    // are dropped.
    const std::size_t n = std::min(l.coefficients->size(), l.terms->size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto [p, q] = (*l.terms)[i];
      // For example, term (2, 0) with coefficient c becomes the entry (2, 0): c in that list's
      // dict.
      QUORB_ASSIGN_OR_RETURN(Ref key, tuple_of({to_python(p), to_python(q)}));
      QUORB_ASSIGN_OR_RETURN(Ref value, to_python((*l.coefficients)[i]));
      if (PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return raised();
    }
    // The outer dict gets the keys "A", "B", "AP" and "BP", each holding its inner dict.
    if (PyDict_SetItemString(out.get(), l.key, dict.get()) != 0) return raised();
  }
  return out;
}

constexpr Signature kWcsCardsSig{"fits_header_cards", {}, 0};
PyResult<Ref> wcs_fits_header_cards(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_TRY(parse_args(kWcsCardsSig, args, kwargs));
  return fits_cards_dict(wcs_of(self));
}

PyObject* wcs_repr(PyObject* self) {
  // The repr slot needs a raw PyObject*, so the body runs through entry. crval is printed with 5
  // decimals, the scale with 3 and the rotation with 2.
  return entry([&] {
    const auto& w = wcs_of(self);
    return to_python("Wcs(crval=(" + format_fixed(w.crval[0], 5) + ", " +
                     format_fixed(w.crval[1], 5, true) +
                     "), scale=" + format_fixed(w.scale_arcsec_px(), 3) +
                     "\"/px, rotation=" + format_fixed(w.rotation_deg(), 2) + "\u00b0)");
  });
}

// Two static constructors and five instance methods, closed by kMethodsEnd. Each docstring starts
// with a signature line followed by "--".
PyMethodDef kWcsMethods[] = {
    static_method_def<wcs_from_header>(
        "from_header",
        "from_header(header)\n--\n\n"
        "Read a TAN or TAN-SIP solution from FITS WCS keywords, such as an\n"
        "astropy header or a plain dict; None when the keywords do not\n"
        "describe one."),
    static_method_def<wcs_from_center_scale_rotation>(
        "from_center_scale_rotation",
        "from_center_scale_rotation(center, crpix, scale_arcsec_px, rotation_deg=0.0, "
        "flipped=False)\n--\n\n"
        "Construct from a field center, 0-indexed reference pixel, pixel scale\n"
        "in arcsec/px, rotation in degrees east of north, and parity."),
    function_def<wcs_pixel_to_world>("pixel_to_world",
                                     "pixel_to_world($self, x, y)\n--\n\n"
                                     "Map a 0-indexed pixel coordinate to `(ra_deg, dec_deg)`."),
    function_def<wcs_world_to_pixel>(
        "world_to_pixel",
        "world_to_pixel($self, ra, dec)\n--\n\n"
        "Map `(ra_deg, dec_deg)` to a 0-indexed pixel coordinate, or `None`\n"
        "when the position is on the far hemisphere."),
    function_def<wcs_footprint>(
        "footprint",
        "footprint($self, width, height)\n--\n\n"
        "The sky positions of the four image corners for `(width, height)`."),
    function_def<wcs_sip_coefficients>(
        "sip_coefficients",
        "sip_coefficients($self)\n--\n\n"
        "SIP coefficients as `{\"A\": {(p, q): value, ...}, \"B\": ..., \"AP\": ...,\n"
        "\"BP\": ...}`, or `None` for a purely linear solution."),
    function_def<wcs_fits_header_cards>(
        "fits_header_cards",
        "fits_header_cards($self)\n--\n\n"
        "FITS WCS keywords as a dict: 1-indexed `CRPIX`, TAN projection, and\n"
        "the complete SIP keyword set when distortion was fitted."),
    kMethodsEnd,
};

// Getters only: with no setters, Python code cannot change a Wcs after it is built.
PyGetSetDef kWcsGetSet[] = {
    getter_row<wcs_crval>("crval"),
    getter_row<wcs_crpix>("crpix"),
    getter_row<wcs_cd>("cd", "CD matrix in degrees per pixel: ((cd1_1, cd1_2), (cd2_1, cd2_2))."),
    getter_row<wcs_derived<&quorb::wcs::Wcs::scale_arcsec_px>>("scale_arcsec_px"),
    getter_row<wcs_derived<&quorb::wcs::Wcs::rotation_deg>>(
        "rotation_deg", "Position angle of north in the image, degrees east of north."),
    getter_row<wcs_derived<&quorb::wcs::Wcs::flipped>>("flipped",
                                                       "True when the image parity is mirrored."),
    getter_row<wcs_sip_order>("sip_order",
                              "SIP distortion order, or `None` for a purely linear solution."),
    kGetSetEnd,
};

const ClassSpec& wcs_spec() {
  // Built once, on the first call, as a function-local static. The repr slot is attached here
  // alongside the method and getter tables.
  static const ClassSpec spec{"quorb.Wcs", kWcsDoc,
                              kWcsMethods, kWcsGetSet,
                              nullptr,     {{Py_tp_repr, reinterpret_cast<void*>(&wcs_repr)}}};
  return spec;
}

}  // namespace

// Each card's value is a variant; std::visit converts whichever alternative it holds. Because the
// dict is keyed by keyword, a later card with the same keyword replaces an earlier one.
PyResult<Ref> fits_cards_dict(const quorb::wcs::Wcs& w) {
  QUORB_ASSIGN_OR_RETURN(Ref dict, checked(PyDict_New()));
  for (const auto& card : w.fits_header_cards()) {
    PyResult<Ref> value = std::visit([](const auto& v) { return to_python(v); }, card.value);
    if (!value) return raised();
    if (PyDict_SetItemString(dict.get(), card.keyword.c_str(), value->get()) != 0) return raised();
  }
  return dict;
}

PyResult<Ref> new_wcs(quorb::wcs::Wcs wcs) {
  // The Wcs is taken by value and moved into a new box, which becomes the Python object's state.
  return wrap<WcsBox>(WcsBox{std::move(wcs)});
}

PyResult<void> add_wcs(PyObject* module) {
  // Builds the class from wcs_spec and adds it to the module. Any failure is returned to the
  // caller.
  return add_class(module, class_type<WcsBox>(wcs_spec()));
}

}  // namespace quorb_py::astrometry

namespace quorb_py::binding {

PyResult<quorb::wcs::Wcs> FromPy<quorb::wcs::Wcs>::convert(PyObject* o) {
  // Returns a copy of the boxed Wcs, so the C++ value is independent of the Python object after
  // conversion.
  QUORB_ASSIGN_OR_RETURN(astrometry::WcsBox * box, extract<astrometry::WcsBox>(o, "Wcs"));
  return box->wcs;
}

}  // namespace quorb_py::binding
