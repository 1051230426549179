// Python catalog download: fetch_catalogs.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorb_download/catalog.hpp"
#include "quorb_download/manifest.hpp"
#include "quorb_py/binding/binding.hpp"
#include "quorb_py/binding/callback.hpp"
#include "quorb_py/binding/gil.hpp"
#include "quorb_py/registration.hpp"

namespace quorb_py::download {
namespace {

namespace fs = std::filesystem;
namespace dl = quorb_download;
using binding::Args;
using binding::checked;
using binding::kOptional;
using binding::Param;
using binding::parse_args;
using binding::PyResult;
using binding::raise;
using binding::Ref;
using binding::Signature;
using dl::manifest::CatalogDataset;
using dl::manifest::CatalogSet;

// The setting that names the bundle location (the built-in address is a placeholder that
// serves no bundle); plain http is spoken only when this names an http address.
constexpr const char* kBaseAddressVariable = "QUORB_CATALOG_BASE_URL";

// The "fetch_catalogs(...)\n--\n\n" head is what Python turns into the function's
// __text_signature__.
constexpr const char* kFetchCatalogsDoc =
    "fetch_catalogs(datasets=None, *, cache_dir=None)\n--\n\n"
    "Download and cache published quorb catalogs, returning a dict of dataset\n"
    "file name to verified local path. `datasets` lists file names such as\n"
    "`\"stars-lite-tycho2.bin\"`; the default is the lightweight solver set plus\n"
    "the object, Solar System, and transient annotation data.\n"
    "Pass `datasets=\"all\"` for the complete standard bundle. The optional,\n"
    "much larger `\"stars-deep-gaia20.bin\"` catalog must be named explicitly.\n"
    "Files are SHA-256 verified and cached; repeated calls are cheap.\n"
    "`QUORB_CATALOG_BASE_URL` must point at a catalog bundle location: the\n"
    "built-in address is a placeholder that serves none.";

// One message covers every malformed datasets value: a wrong type, an unencodable str, an
// unreadable sequence or a non-str item.
constexpr const char* kDatasetsMessage =
    "datasets must be \"all\", a dataset file name, or a list of file names";

constexpr Param kParams[] = {{"datasets", kOptional}, {"cache_dir", kOptional}};
// Only datasets may be given by position; cache_dir is keyword-only.
constexpr Signature kSig{"fetch_catalogs", kParams, 1};

// Relies on each CatalogDataset value equalling its file name's index in kDatasetFileNames. An
// unknown name raises ValueError listing every known name, joined by ", ".
PyResult<CatalogDataset> dataset_by_file_name(const std::string& name) {
  for (std::size_t i = 0; i < dl::manifest::kDatasetFileNames.size(); ++i)
    if (dl::manifest::kDatasetFileNames[i] == name) return static_cast<CatalogDataset>(i);
  std::string known;
  for (std::string_view n : dl::manifest::kDatasetFileNames) {
    if (!known.empty()) known += ", ";
    known += n;
  }
  return raise(PyExc_ValueError,
               "unknown dataset " + dl::manifest::quote_text(name) + "; known datasets: " + known);
}

// The UTF-8 text of a str, none when it cannot be encoded (the error is cleared).
std::optional<std::string> utf8_of(PyObject* str) {
  Ref bytes = Ref::steal(PyUnicode_AsUTF8String(str));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// None gives four named datasets, a single str gives "all" or one dataset, and a sequence gives
// its listed datasets.
PyResult<CatalogSet> requested_set(PyObject* datasets) {
  CatalogSet set = CatalogSet::named();
  if (!datasets || datasets == Py_None) {
    for (CatalogDataset d : {CatalogDataset::kObjects, CatalogDataset::kMinorBodies,
                             CatalogDataset::kTransients, CatalogDataset::kStarsLiteTycho2})
      set = CatalogSet::with(std::move(set), d);
    return set;
  }
  if (PyUnicode_Check(datasets)) {
    const std::optional<std::string> name = utf8_of(datasets);
    if (!name) return raise(PyExc_ValueError, kDatasetsMessage);
    // "all" is recognized only as a lone str; inside a list it goes through dataset_by_file_name
    // like any other name.
    if (*name == "all") return CatalogSet::all();
    QUORB_ASSIGN_OR_RETURN(CatalogDataset d, dataset_by_file_name(*name));
    return CatalogSet::with(std::move(set), d);
  }
  // A sequence of str, converted whole before any name is looked up.
  if (!PySequence_Check(datasets) || PyDict_Check(datasets))
    return raise(PyExc_ValueError, kDatasetsMessage);
  const Py_ssize_t count = PySequence_Size(datasets);
  // A sequence that reports no length has its error replaced by the generic datasets message.
  if (count < 0) {
    PyErr_Clear();
    return raise(PyExc_ValueError, kDatasetsMessage);
  }
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // A failed item fetch and a non-str item get the same ValueError; the original error is
    // cleared first.
    Ref item = Ref::steal(PySequence_GetItem(datasets, i));
    std::optional<std::string> name;
    if (item && PyUnicode_Check(item.get())) name = utf8_of(item.get());
    if (!name) {
      PyErr_Clear();
      return raise(PyExc_ValueError, kDatasetsMessage);
    }
    names.push_back(std::move(*name));
  }
  // An empty list is refused with its own message rather than fetching nothing.
  if (names.empty()) return raise(PyExc_ValueError, "datasets list is empty");
  // Lookups happen only after every item has converted, so a non-str item is reported even when an
  // earlier name is unknown.
  for (const std::string& name : names) {
    QUORB_ASSIGN_OR_RETURN(CatalogDataset d, dataset_by_file_name(name));
    set = CatalogSet::with(std::move(set), d);
  }
  return set;
}

// None, a str, or an os.PathLike whose path is a str; bytes paths are refused.
PyResult<std::optional<fs::path>> cache_root_argument(PyObject* o) {
  // PyOS_FSPath yields str or bytes, or fails for other types. Both a bytes result and a failure
  // give one TypeError naming the type: that of the bytes result, or that of the original object
  // on failure. e.g. b"/tmp" ends in "not 'bytes'".
  if (!o || o == Py_None) return std::optional<fs::path>();
  Ref path = Ref::steal(PyOS_FSPath(o));
  if (!path || !PyUnicode_Check(path.get())) {
    const std::string type = binding::type_name(path ? path.get() : o);
    PyErr_Clear();
    return raise(PyExc_TypeError,
                 "argument 'cache_dir': expected str or os.PathLike returning "
                 "str, not '" +
                     type + "'");
  }
  // Encoded with the filesystem encoding, so the path bytes match what Python's own os functions
  // would use.
  QUORB_ASSIGN_OR_RETURN(Ref encoded, checked(PyUnicode_EncodeFSDefault(path.get())));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) != 0) return binding::raised();
  return std::optional<fs::path>(fs::path(std::string(data, static_cast<std::size_t>(size))));
}

// The configured bundle location; none when the setting is absent or empty.
std::optional<std::string> configured_base_address() {
  // An empty value counts as unset, so the built-in default address is used.
  const char* v = std::getenv(kBaseAddressVariable);
  if (v && *v) return std::string(v);
  return std::nullopt;
}

// The failure's text; without a configured location, a failure to get the manifest from the
// built-in placeholder says what to set.
std::string failure_text(const dl::Error& e, bool configured) {
  using Kind = dl::Error::Kind;
  const Kind k = e.kind();
  const bool manifest_step = k == Kind::kFetch || k == Kind::kHttpStatus ||
                             k == Kind::kManifestJson || k == Kind::kInvalidManifest;
  // Only manifest-stage failures (fetch, HTTP status, manifest JSON, invalid manifest) get the
  // hint about the variable, and only when it is unset; every other failure keeps its plain
  // message.
  if (configured || !manifest_step) return e.message();
  return e.message() + "; " + kBaseAddressVariable +
         " must point at a catalog bundle location (the built-in address is a placeholder)";
}

PyResult<Ref> fetch_catalogs(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSig, args, kwargs));
  // cache_dir is checked before datasets, so a bad cache_dir is reported even when datasets is
  // also bad.
  QUORB_ASSIGN_OR_RETURN(std::optional<fs::path> cache_dir, cache_root_argument(a.object(1)));
  QUORB_ASSIGN_OR_RETURN(CatalogSet set, requested_set(a.object(0)));

  const std::optional<std::string> configured = configured_base_address();
  dl::catalog::ManagerOptions options;
  options.base_address = configured.value_or(std::string(dl::catalog::kDefaultBaseAddress));
  options.client.allow_http = options.base_address.starts_with("http://");
  // Ctrl-C while waiting for another process's lock ends the wait (raised below).
  binding::FirstError signals;
  // The callback captures signals by reference, so signals must outlive the GIL-free block; a
  // signal error is stored there rather than raised on the worker side.
  options.interrupted = [&signals] { return binding::stop_requested(nullptr, signals); };
  auto bundle = binding::without_gil([&]() -> std::expected<dl::catalog::CatalogBundle, dl::Error> {
    // options is moved into the manager, so it must not be used after this point.
    QUORB_ASSIGN_OR_RETURN(options.cache_root, dl::catalog::resolve_cache_root(cache_dir));
    QUORB_ASSIGN_OR_RETURN(auto manager, dl::catalog::CatalogManager::create(std::move(options)));
    return manager.ensure(set);
  });
  // A stored signal error is re-raised before the download result is checked, so a Ctrl-C takes
  // precedence over the failure it caused.
  QUORB_TRY(signals.restore());
  if (!bundle)
    return raise(PyExc_RuntimeError, failure_text(bundle.error(), configured.has_value()));

  // Maps each dataset file name to a path object for its verified local file.
  QUORB_ASSIGN_OR_RETURN(Ref out, checked(PyDict_New()));
  for (const auto& [name, artifact] : bundle->artifacts) {
    QUORB_ASSIGN_OR_RETURN(Ref key, binding::to_python(name));
    QUORB_ASSIGN_OR_RETURN(Ref value, binding::path_object(artifact.path));
    // PyDict_SetItem does not steal references; the key and value Refs release their own.
    if (PyDict_SetItem(out.get(), key.get(), value.get()) != 0) return binding::raised();
  }
  return out;
}

// A single definition rather than a table, added directly by register_download.
PyMethodDef kFetchCatalogsDef =
    binding::function_def<fetch_catalogs>("fetch_catalogs", kFetchCatalogsDoc);

}  // namespace

binding::PyResult<void> register_download(PyObject* module) {
  return binding::add_function(module, &kFetchCatalogsDef);
}

}  // namespace quorb_py::download
