// Python star catalogs, blind index and plate solving: StarCatalog, BlindIndex, solve, solve_blind.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorb/blind/index.hpp"
#include "quorb/blind/search.hpp"
#include "quorb/catalog/memory_catalog.hpp"
#include "quorb/catalog/tiles.hpp"
#include "quorb/data_paths.hpp"
#include "quorb/solve/hinted.hpp"
#include "quorb_base/utf8.hpp"
#include "quorb_py/astrometry.hpp"
#include "quorb_py/binding/binding.hpp"
#include "quorb_py/exceptions.hpp"
#include "quorb_py/registration.hpp"

namespace quorb_py::catalogs {
namespace {

using namespace binding;
using quorb::catalog::CatalogStar;

// The exceptions for the engine errors of this group. A data file that cannot be located is
// FileNotFoundError, one that cannot be read OSError, and a field that cannot be solved
// SolveError.
std::unexpected<Raised> raise_error(const quorb::data_paths::DataPathError& e) {
  // Maps a data-path lookup failure to FileNotFoundError, because the requested catalog or index
  // could not be located, as opposed to found but unreadable.
  return raise(PyExc_FileNotFoundError, e.message());
}
// Puts the path in front of the engine message, converted with utf8_lossy so that a path that is
// not valid UTF-8 still gives a readable message, for example "/data/stars-x.bin: <message>".
std::unexpected<Raised> raise_error(const quorb_base::IoError& e,
                                    const std::filesystem::path& path) {
  return raise(PyExc_OSError, quorb_base::utf8_lossy(path.native()) + ": " + e.message());
}
enum class Stage { kOpen, kSolve };
// Picks the exception type by stage: a failure while opening becomes OSError, and a failure while
// solving becomes the module's solve error type. BlindIndex.open uses kOpen here, while
// StarCatalog.open reports read failures through the path-prefixed overload above.
std::unexpected<Raised> raise_error(const quorb::Error& e, Stage stage) {
  return raise(stage == Stage::kOpen ? PyExc_OSError : solve_error_type(), e.message());
}

// --- StarCatalog ------------------------------------------------------------------------------

// One engine catalog, fixed for the object's lifetime; read without a borrow.
struct CatalogBox {
  // Points to the const base class so that the same box can hold either a TileCatalog from open or
  // a MemoryCatalog from from_stars. Only const members of the catalog are ever called through it.
  std::unique_ptr<const quorb::catalog::StarCatalog> catalog;
};

// BlindIndex.open reuses this signature. The count of 1 matches the docstrings, where each
// signature's count equals the parameters placed before `*`.
constexpr Param kOpenParams[] = {{"path", kOptional}};
constexpr Signature kOpen{"open", kOpenParams, 1};
// A missing path (None or omitted) is passed on as nullopt, so resolve searches the standard
// locations for the star-catalog kind. The located path is then opened as a tile catalog and moved
// into a new box.
PyResult<Ref> catalog_open(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kOpen, args, kw));
  QUORB_ASSIGN_OR_RETURN(auto path, a.get<std::optional<std::filesystem::path>>(0, std::nullopt));
  auto located = quorb::data_paths::resolve(path, quorb::data_paths::kStarCatalog);
  if (!located) return raise_error(located.error());
  auto opened = quorb::catalog::tiles::TileCatalog::open(*located);
  if (!opened) return raise_error(opened.error(), *located);
  return wrap<CatalogBox>(
      CatalogBox{std::make_unique<quorb::catalog::tiles::TileCatalog>(std::move(*opened))});
}

// Accepts a tuple, including tuple subclasses, of exactly three numbers, so a list such as [10.5,
// -5.0, 8.25] is rejected. The magnitude is narrowed to float, so (10.5, -5.0, 8.25) becomes
// CatalogStar{10.5, -5.0, 8.25f}.
PyResult<CatalogStar> catalog_item(PyObject* item) {
  if (!PyTuple_Check(item))
    return raise(PyExc_TypeError,
                 "'" + type_name(item) + "' object cannot be converted to 'PyTuple'");
  const Py_ssize_t n = PyTuple_Size(item);
  if (n != 3)
    return raise(PyExc_ValueError,
                 "expected tuple of length 3, but got tuple of length " + std::to_string(n));
  // PyTuple_GetItem returns borrowed references, so nothing is released here. The size check above
  // guarantees that indices 0 to 2 exist.
  QUORB_ASSIGN_OR_RETURN(double ra, FromPy<double>::convert(PyTuple_GetItem(item, 0)));
  QUORB_ASSIGN_OR_RETURN(double dec, FromPy<double>::convert(PyTuple_GetItem(item, 1)));
  QUORB_ASSIGN_OR_RETURN(double mag, FromPy<double>::convert(PyTuple_GetItem(item, 2)));
  return CatalogStar{ra, dec, static_cast<float>(mag)};
}

// A str is refused explicitly, because it passes PySequence_Check and would otherwise be iterated
// character by character.
PyResult<std::vector<CatalogStar>> catalog_stars(PyObject* stars) {
  if (PyUnicode_Check(stars)) return raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(stars))
    return raise(PyExc_TypeError,
                 "'" + type_name(stars) + "' object cannot be converted to 'Sequence'");
  QUORB_ASSIGN_OR_RETURN(Ref it, checked(PyObject_GetIter(stars)));
  std::vector<CatalogStar> out;
  // PyIter_Next returns a new reference, or null both at the end and on error. Ref::steal takes
  // ownership at once, so an early return from the macro on a bad item still releases that item.
  while (PyObject* next = PyIter_Next(it.get())) {
    const Ref item = Ref::steal(next);
    QUORB_ASSIGN_OR_RETURN(CatalogStar s, catalog_item(item.get()));
    out.push_back(s);
  }
  // Separates a normal end of iteration from an iterator that raised. Without this check, an
  // exception raised mid-iteration would be left pending while a partial list was returned.
  if (PyErr_Occurred()) return raised();
  return out;
}

constexpr Param kFromStarsParams[] = {{"stars"}};
constexpr Signature kFromStars{"from_stars", kFromStarsParams, 1};
// If conversion fails, the pending error is passed through prefix_type_error with the argument
// name "stars" and then re-raised unchanged otherwise.
PyResult<Ref> catalog_from_stars(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kFromStars, args, kw));
  auto stars = catalog_stars(a.object(0));
  if (!stars) {
    prefix_type_error("stars");
    return raised();
  }
  return wrap<CatalogBox>(
      CatalogBox{std::make_unique<quorb::catalog::MemoryCatalog>(std::move(*stars))});
}

constexpr Signature kStarCount{"star_count", {}, 0};
PyResult<Ref> catalog_star_count(PyObject* self, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kStarCount, args, kw));
  (void)a;
  // Widens the engine count to unsigned long long for to_python. Per the docstring, 0 is returned
  // when the catalog does not know its size.
  return to_python(
      static_cast<unsigned long long>(value_of<CatalogBox>(self).catalog->star_count()));
}

constexpr Param kConeParams[] = {{"ra"}, {"dec"}, {"radius_deg"}, {"limit", kOptional}};
constexpr Signature kCone{"cone_search", kConeParams, 4};
// The limit defaults to 100. The search runs with the GIL released and reads the catalog through a
// reference; the box never replaces its catalog, and the bound method keeps self alive for the
// call.
PyResult<Ref> catalog_cone_search(PyObject* self, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kCone, args, kw));
  QUORB_ASSIGN_OR_RETURN(double ra, a.get<double>(0));
  QUORB_ASSIGN_OR_RETURN(double dec, a.get<double>(1));
  QUORB_ASSIGN_OR_RETURN(double radius, a.get<double>(2));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t limit, a.get<std::uint64_t>(3, 100));
  const quorb::catalog::StarCatalog& cat = *value_of<CatalogBox>(self).catalog;
  const std::vector<CatalogStar> found =
      without_gil([&] { return cat.cone_search(ra, dec, radius, limit); });
  // Converts the results back with the GIL held, one (ra, dec, mag) tuple per star, keeping the
  // order that cone_search returned.
  return list_of(found, [](const CatalogStar& s) {
    return tuple_of({to_python(s.ra), to_python(s.dec), to_python(s.mag)});
  });
}

// The constructors open and from_stars are static methods, and the others take self. kMethodsEnd
// terminates the table, which CPython scans until it reaches that entry.
PyMethodDef kCatalogMethods[] = {
    static_method_def<catalog_open>(
        "open",
        "open(path=None)\n--\n\n"
        "Open a memory-mapped quorb star tile catalog (`stars-*.bin`).\n"
        "`path` may be a catalog file, a directory holding catalogs (the deepest\n"
        "star catalog inside is picked), or omitted to search the standard\n"
        "locations: `QUORB_STAR_DATA`, files next to the program, and the per-user\n"
        "data directories that the data setup step fills."),
    static_method_def<catalog_from_stars>(
        "from_stars",
        "from_stars(stars)\n--\n\n"
        "Build an in-memory catalog from `(ra_deg, dec_deg, mag)` tuples.\n"
        "Intended for tests and synthetic fields, not full-sky solving."),
    function_def<catalog_star_count>(
        "star_count", "star_count($self)\n--\n\nTotal stars in the catalog (0 when unknown)."),
    function_def<catalog_cone_search>(
        "cone_search",
        "cone_search($self, ra, dec, radius_deg, limit=100)\n--\n\n"
        "Stars within `radius_deg` of `(ra, dec)`, brightest first, as\n"
        "`(ra_deg, dec_deg, mag)` tuples."),
    kMethodsEnd,
};

// A function-local static, built on the first call and shared by every later class registration.
const ClassSpec& catalog_spec() {
  static const ClassSpec spec{"quorb.StarCatalog",
                              "A star catalog used as the reference for plate solving.",
                              kCatalogMethods, nullptr, nullptr};
  return spec;
}

// --- BlindIndex -------------------------------------------------------------------------------

// One engine index, fixed for the object's lifetime; read without a borrow.
struct BlindIndexBox {
  // Held by value and moved in from the result of open, so the index lives exactly as long as the
  // Python object.
  quorb::blind::BlindIndex index;
};

// Same flow as StarCatalog.open, but resolves the blind-index kind. An open failure is reported
// through Stage::kOpen as OSError, without the path prefix.
PyResult<Ref> blind_index_open(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kOpen, args, kw));
  QUORB_ASSIGN_OR_RETURN(auto path, a.get<std::optional<std::filesystem::path>>(0, std::nullopt));
  auto located = quorb::data_paths::resolve(path, quorb::data_paths::kBlindIndex);
  if (!located) return raise_error(located.error());
  auto opened = quorb::blind::BlindIndex::open(*located);
  if (!opened) return raise_error(opened.error(), Stage::kOpen);
  return wrap<BlindIndexBox>(BlindIndexBox{std::move(*opened)});
}

constexpr Signature kPatternCount{"pattern_count", {}, 0};
PyResult<Ref> blind_index_pattern_count(PyObject* self, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kPatternCount, args, kw));
  (void)a;
  // Widened to unsigned long long for to_python, as star_count does.
  return to_python(
      static_cast<unsigned long long>(value_of<BlindIndexBox>(self).index.pattern_count()));
}

PyMethodDef kBlindIndexMethods[] = {
    static_method_def<blind_index_open>(
        "open",
        "open(path=None)\n--\n\n"
        "Open a prebuilt blind pattern index (`*.idx`).\n"
        "`path` may be an index file, a directory holding one, or omitted to search\n"
        "the standard locations: `QUORB_BLIND_INDEX`, files next to the program, and\n"
        "the per-user data directories that the data setup step fills."),
    function_def<blind_index_pattern_count>("pattern_count", "pattern_count($self)\n--\n\n"),
    kMethodsEnd,
};

const ClassSpec& blind_index_spec() {
  static const ClassSpec spec{
      "quorb.BlindIndex", "A memory-mapped whole-sky blind-solving pattern index (`blind-*.idx`).",
      kBlindIndexMethods, nullptr, nullptr};
  return spec;
}

// --- solve ------------------------------------------------------------------------------------

// Images are at most 2**32 - 1 pixels (the detector's pixel indices are 32-bit), so a larger
// width x height describes no image that could have been measured.
PyResult<void> check_image_size(std::uint32_t width, std::uint32_t height) {
  // The product is formed in 64 bits so it cannot wrap. For example, 65535 x 65536 = 4294901760
  // passes, while 65536 x 65536 = 2**32 exceeds 4294967295 and is rejected.
  if (std::uint64_t{width} * height > std::numeric_limits<std::uint32_t>::max())
    return raise(PyExc_ValueError, "image is too large: width * height must be below 2**32");
  return {};
}

// Only the first four parameters may be given by position. ra, dec and scale_arcsec_px are
// required keywords, and the last three are optional keywords.
constexpr Param kSolveParams[] = {{"stars"},
                                  {"catalog"},
                                  {"width"},
                                  {"height"},
                                  {"ra"},
                                  {"dec"},
                                  {"scale_arcsec_px"},
                                  {"radius_deg", kOptional},
                                  {"scale_tolerance", kOptional},
                                  {"sip_order", kOptional}};
constexpr Signature kSolve{"solve", kSolveParams, 4};

PyResult<Ref> solve(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSolve, args, kw));
  QUORB_ASSIGN_OR_RETURN(CatalogBox * box, extract_arg<CatalogBox>(a, 1, "StarCatalog"));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t width, a.get<std::uint32_t>(2));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t height, a.get<std::uint32_t>(3));
  quorb::solve::SolveHint hint;
  QUORB_ASSIGN_OR_RETURN(hint.ra, a.get<double>(4));
  QUORB_ASSIGN_OR_RETURN(hint.dec, a.get<double>(5));
  QUORB_ASSIGN_OR_RETURN(hint.scale_arcsec_px, a.get<double>(6));
  QUORB_ASSIGN_OR_RETURN(hint.radius_deg, a.get<double>(7, 2.0));
  QUORB_ASSIGN_OR_RETURN(hint.scale_tolerance, a.get<double>(8, 0.2));
  QUORB_ASSIGN_OR_RETURN(hint.sip_order, a.get<std::uint8_t>(9, 0));
  if (hint.sip_order > 5) return raise(PyExc_ValueError, "sip_order must be between 0 and 5");
  QUORB_TRY(check_image_size(width, height));
  QUORB_ASSIGN_OR_RETURN(auto stars, astrometry::extract_stars(a.object(0)));
  const quorb::catalog::StarCatalog& cat = *box->catalog;
  // Runs with the GIL released. The lambda captures stars, the catalog reference and the hint by
  // reference, and all of them outlive the call.
  auto result = without_gil([&] { return quorb::solve::solve(stars, cat, hint, width, height); });
  if (!result) return raise_error(result.error(), Stage::kSolve);
  // new_solution also receives the image size, alongside the engine result.
  return astrometry::new_solution(std::move(*result), width, height);
}

PyMethodDef kSolveDef = function_def<solve>(
    "solve",
    "solve(stars, catalog, width, height, *, ra, dec, scale_arcsec_px, radius_deg=2.0, "
    "scale_tolerance=0.2, sip_order=0)\n--\n\n"
    "Plate solve with an approximate position and pixel-scale hint.");

// --- solve_blind ------------------------------------------------------------------------------

constexpr Param kSolveBlindParams[] = {{"stars"},
                                       {"catalog"},
                                       {"index"},
                                       {"width"},
                                       {"height"},
                                       {"min_scale_arcsec_px", kOptional},
                                       {"max_scale_arcsec_px", kOptional},
                                       {"sip_order", kOptional}};
constexpr Signature kSolveBlind{"solve_blind", kSolveBlindParams, 5};

// Follows the same order as solve, but checks a scale window (0.1 to 20.0 arcsec per pixel by
// default) instead of a position hint. sip_order is passed straight to the engine rather than
// stored in the options.
PyResult<Ref> solve_blind(PyObject*, PyObject* args, PyObject* kw) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSolveBlind, args, kw));
  QUORB_ASSIGN_OR_RETURN(CatalogBox * box, extract_arg<CatalogBox>(a, 1, "StarCatalog"));
  QUORB_ASSIGN_OR_RETURN(BlindIndexBox * index, extract_arg<BlindIndexBox>(a, 2, "BlindIndex"));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t width, a.get<std::uint32_t>(3));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t height, a.get<std::uint32_t>(4));
  quorb::blind::BlindOptions options;
  QUORB_ASSIGN_OR_RETURN(options.min_scale_arcsec_px, a.get<double>(5, 0.1));
  QUORB_ASSIGN_OR_RETURN(options.max_scale_arcsec_px, a.get<double>(6, 20.0));
  QUORB_ASSIGN_OR_RETURN(std::uint8_t sip_order, a.get<std::uint8_t>(7, 0));
  if (sip_order > 5) return raise(PyExc_ValueError, "sip_order must be between 0 and 5");
  QUORB_TRY(check_image_size(width, height));
  // Comparisons with a bound that is not a number pass every scale: the window would vanish.
  if (!std::isfinite(options.min_scale_arcsec_px))
    return raise(PyExc_ValueError, "min_scale_arcsec_px must be finite");
  if (!std::isfinite(options.max_scale_arcsec_px))
    return raise(PyExc_ValueError, "max_scale_arcsec_px must be finite");
  // Star extraction happens only after every scalar check has passed, as in solve.
  QUORB_ASSIGN_OR_RETURN(auto stars, astrometry::extract_stars(a.object(0)));
  const quorb::catalog::StarCatalog& cat = *box->catalog;
  const quorb::blind::BlindIndex& idx = index->index;
  // Both the catalog and the index are read by reference while the GIL is released; the engine
  // receives them as const references.
  auto result = without_gil([&] {
    return quorb::blind::solve_blind(stars, cat, idx, options, width, height, sip_order);
  });
  if (!result) return raise_error(result.error(), Stage::kSolve);
  return astrometry::new_solution(std::move(*result), width, height);
}

PyMethodDef kSolveBlindDef = function_def<solve_blind>(
    "solve_blind",
    "solve_blind(stars, catalog, index, width, height, *, min_scale_arcsec_px=0.1, "
    "max_scale_arcsec_px=20.0, sip_order=0)\n--\n\n"
    "Plate solve with no position hint using a whole-sky pattern index.");

}  // namespace

// Each of these registration hooks adds one class or one function to the module and returns the
// add step's result unchanged.
binding::PyResult<void> add_star_catalog(PyObject* module) {
  return add_class(module, class_type<CatalogBox>(catalog_spec()));
}
binding::PyResult<void> add_blind_index(PyObject* module) {
  return add_class(module, class_type<BlindIndexBox>(blind_index_spec()));
}
binding::PyResult<void> add_solve(PyObject* module) {
  return add_function(module, &kSolveDef);
}
binding::PyResult<void> add_solve_blind(PyObject* module) {
  return add_function(module, &kSolveBlindDef);
}

}  // namespace quorb_py::catalogs
