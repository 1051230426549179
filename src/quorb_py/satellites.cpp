// Python satellite classes: SatelliteCatalog (files, text, CelesTrak and the provider cascade),
// TrackSample, SatelliteTrack, TrackSearchResult, the time-argument reader and the error mapping.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quorb/data_paths.hpp"
#include "quorb_base/debug_text.hpp"
#include "quorb_base/float_format.hpp"
#include "quorb_base/os_error.hpp"
#include "quorb_base/text.hpp"
#include "quorb_base/utf8.hpp"
#include "quorb_py/astrometry.hpp"
#include "quorb_py/binding/binding.hpp"
#include "quorb_py/registration.hpp"
#include "quorb_satellites/resolver.hpp"
#include "quorb_satellites/search.hpp"

namespace quorb_py::satellites {
namespace {

using namespace binding;
namespace sat = quorb_satellites;
namespace fs = std::filesystem;
using quorb_base::format_fixed;

// The Python exception of a satellite error, chosen by its kind number.
std::unexpected<Raised> map_error(const sat::Error& e) {
  // Kind 4 becomes OSError, kinds 7 and above become RuntimeError, and every other kind becomes
  // ValueError; the error's own message is kept as the exception text.
  const int kind = e.number();
  PyObject* type = kind == 4 ? PyExc_OSError : kind >= 7 ? PyExc_RuntimeError : PyExc_ValueError;
  return raise(type, e.message());
}

// A time argument: Unix seconds, an RFC 3339 string or a timezone-aware datetime.
PyResult<sat::UtcTimestamp> parse_start(PyObject* o) {
  // The number path is tried first, so an int or float, or any object PyFloat_AsDouble can
  // convert, is read as Unix seconds. A str or a datetime fails here and falls through to the
  // later branches.
  const double seconds = PyFloat_AsDouble(o);
  if (!PyErr_Occurred()) {
    auto t = sat::UtcTimestamp::from_unix_seconds(seconds);
    if (!t) return map_error(t.error());
    return *t;
  }
  // The TypeError left by the failed float conversion must be cleared before the next test.
  // Otherwise a later Python call would run with an exception still pending.
  PyErr_Clear();
  // A str is parsed as RFC 3339 text. A malformed string reaches map_error rather than the
  // datetime branch, so the message comes from the timestamp parser.
  if (PyUnicode_Check(o)) {
    QUORB_ASSIGN_OR_RETURN(std::string text, FromPy<std::string>::convert(o));
    auto t = sat::UtcTimestamp::parse(text);
    if (!t) return map_error(t.error());
    return *t;
  }
  // The presence of a tzinfo attribute is what marks a datetime-like object here. An object with
  // neither a number value nor tzinfo gets the generic ValueError after the attribute lookup's
  // AttributeError is cleared.
  PyObject* tzinfo = PyObject_GetAttrString(o, "tzinfo");
  if (!tzinfo) {
    PyErr_Clear();
    return raise(PyExc_ValueError,
                 "expected Unix seconds, an RFC 3339 string, or a timezone-aware datetime");
  }
  // The new reference from PyObject_GetAttrString is adopted here, so it is released on every
  // return path below.
  const Ref tz = Ref::steal(tzinfo);
  // A datetime whose tzinfo is None has no fixed instant, so it is refused instead of being read
  // in local time.
  if (tz.get() == Py_None)
    return raise(PyExc_ValueError,
                 "naive datetime is ambiguous; pass a timezone-aware datetime, an RFC 3339 "
                 "string, or Unix seconds");
  // The datetime's own timestamp() gives the Unix seconds; the aware offset is already applied by
  // it.
  QUORB_ASSIGN_OR_RETURN(Ref stamp, checked(PyObject_CallMethod(o, "timestamp", nullptr)));
  const double value = PyFloat_AsDouble(stamp.get());
  // PyFloat_AsDouble signals failure only through the error indicator, so the pending Python error
  // is passed on as it is.
  if (PyErr_Occurred()) return raised();
  auto t = sat::UtcTimestamp::from_unix_seconds(value);
  if (!t) return map_error(t.error());
  return *t;
}

// --- TrackSample ---------------------------------------------------------------------------------

struct SampleBox {
  sat::TrackSample sample;
};

// Shared by samples and by segment ends: an absent point becomes None, and a present one becomes
// an (x, y) tuple of its two coordinates.
PyResult<Ref> pixel_to_python(const std::optional<sat::Point>& p) {
  if (!p) return none();
  return tuple_of({to_python(p->first), to_python(p->second)});
}

// Getter for TrackSample.pixel; it reads the optional pixel from the boxed sample on each access.
PyResult<Ref> sample_pixel(PyObject* self) {
  return pixel_to_python(value_of<SampleBox>(self).sample.pixel);
}

// The repr rounds time to 3 decimals, RA and Dec to 5 and elevation to 1. The extra true passed
// for Dec goes to format_fixed unchanged.
PyObject* sample_repr(PyObject* self) {
  return entry([&] {
    const sat::TrackSample& s = value_of<SampleBox>(self).sample;
    return to_python("TrackSample(t=" + format_fixed(s.time_unix, 3) + ", ra=" +
                     format_fixed(s.ra_deg, 5) + ", dec=" + format_fixed(s.dec_deg, 5, true) +
                     ", el=" + format_fixed(s.elevation_deg, 1) + "\xc2\xb0)");
  });
}

using TS = sat::TrackSample;
// The attribute table for TrackSample. The member_row entries read fields of the boxed sample
// directly, while pixel goes through a getter because it is optional and converts to a tuple or
// None.
PyGetSetDef kSampleGetSet[] = {
    member_row<&SampleBox::sample, &TS::time_unix>("time_unix", "UTC time as Unix seconds."),
    member_row<&SampleBox::sample, &TS::ra_deg>("ra_deg", ""),
    member_row<&SampleBox::sample, &TS::dec_deg>("dec_deg", ""),
    getter_row<sample_pixel>(
        "pixel",
        "0-indexed pixel position, or `None` below the elevation cutoff or on\n"
        "the far hemisphere of the projection."),
    member_row<&SampleBox::sample, &TS::elevation_deg>("elevation_deg", ""),
    member_row<&SampleBox::sample, &TS::range_km>("range_km", ""),
    member_row<&SampleBox::sample, &TS::sunlight_fraction>(
        "sunlight_fraction", "Fraction of the solar disk visible from the satellite, 0 to 1."),
    kGetSetEnd,
};

// The spec is a function-local static, so it is built once and the same object is handed to
// class_type on each call.
const ClassSpec& sample_spec() {
  static const ClassSpec spec{"quorb.TrackSample",
                              "One time-tagged topocentric prediction sample.",
                              nullptr,
                              kSampleGetSet,
                              nullptr,
                              {{Py_tp_repr, reinterpret_cast<void*>(&sample_repr)}}};
  return spec;
}

// --- SatelliteTrack ------------------------------------------------------------------------------

struct TrackBox {
  // Identity fields are flattened out of the engine's identity so each one is a plain attribute;
  // the IDs stay optional and surface as None when absent.
  std::optional<std::uint32_t> norad_id;
  std::optional<std::string> cospar_id;
  std::string name;
  // The label is worked out once at conversion by track_label and stored, rather than recomputed
  // by each repr.
  std::string label;
  double element_epoch_unix = 0;
  double element_age_s = 0;
  std::string source;
  double sample_interval_s = 0;
  std::vector<sat::TrackSample> samples;
  std::vector<sat::Segment> clipped_segments;
  sat::TrackSummary summary;
};

// Precedence is NORAD ID with name, then NORAD ID alone, then name, then COSPAR ID. For example,
// id 123 named "X" gives "X [123]", and id 123 with an empty name gives "NORAD 123".
std::string track_label(const sat::SatelliteIdentity& id) {
  if (id.norad_id && !id.name.empty()) return id.name + " [" + std::to_string(*id.norad_id) + "]";
  if (id.norad_id) return "NORAD " + std::to_string(*id.norad_id);
  if (!id.name.empty()) return id.name;
  if (id.cospar_id) return *id.cospar_id;
  return "unidentified satellite";
}

// The Python value of an engine track, with its label.
TrackBox track_to_py(sat::SatelliteTrack&& t) {
  // The track is taken by rvalue and its strings and vectors are moved out, so the engine result
  // is left emptied after conversion.
  TrackBox b;
  // The label must be built before the name and COSPAR ID are moved out on the following lines;
  // doing it afterwards would read moved-from values.
  b.label = track_label(t.identity);
  b.norad_id = t.identity.norad_id;
  b.cospar_id = std::move(t.identity.cospar_id);
  b.name = std::move(t.identity.name);
  b.element_epoch_unix = t.element_epoch_unix;
  b.element_age_s = t.element_age_s;
  b.source = std::move(t.source);
  b.sample_interval_s = t.sample_interval_s;
  b.samples = std::move(t.samples);
  b.clipped_segments = std::move(t.clipped_segments);
  b.summary = t.summary;
  return b;
}

// Each read of samples builds a new list of new TrackSample objects copied from the stored vector.
PyResult<Ref> track_samples(PyObject* self) {
  return list_of(value_of<TrackBox>(self).samples,
                 [](const sat::TrackSample& s) { return wrap<SampleBox>(SampleBox{s}); });
}

// Each clipped segment becomes a pair of pixel tuples, and either end becomes None when its point
// is absent.
PyResult<Ref> track_segments(PyObject* self) {
  return list_of(value_of<TrackBox>(self).clipped_segments, [](const sat::Segment& s) {
    return tuple_of({pixel_to_python(s.first), pixel_to_python(s.second)});
  });
}

// Clipped length is printed with 0 decimals and maximum elevation with 1; the sample count comes
// from the stored vector.
PyObject* track_repr(PyObject* self) {
  return entry([&] {
    const TrackBox& t = value_of<TrackBox>(self);
    return to_python("SatelliteTrack(" + t.label +
                     ", max_el=" + format_fixed(t.summary.max_elevation_deg, 1) + "\xc2\xb0, " +
                     std::to_string(t.samples.size()) + " samples, " +
                     format_fixed(t.summary.clipped_length_px, 0) + "px in image)");
  });
}

using Summary = sat::TrackSummary;
// Summary statistics are exposed as flat attributes of the track by reaching into the nested
// summary member, so Python sees no separate summary object.
PyGetSetDef kTrackGetSet[] = {
    member_row<&TrackBox::norad_id>("norad_id", ""),
    member_row<&TrackBox::cospar_id>("cospar_id", ""),
    member_row<&TrackBox::name>("name", ""),
    member_row<&TrackBox::label>("label",
                                 "Human-readable identity, e.g. `\"ISS (ZARYA) [25544]\"`."),
    member_row<&TrackBox::element_epoch_unix>("element_epoch_unix", ""),
    member_row<&TrackBox::element_age_s>(
        "element_age_s", "Signed seconds between element epoch and exposure midpoint."),
    member_row<&TrackBox::source>("source", ""),
    member_row<&TrackBox::sample_interval_s>("sample_interval_s", ""),
    getter_row<track_samples>("samples", ""),
    getter_row<track_segments>("clipped_segments",
                               "In-image path as `((x0, y0), (x1, y1))` segments."),
    member_row<&TrackBox::summary, &Summary::max_elevation_deg>("max_elevation_deg", ""),
    member_row<&TrackBox::summary, &Summary::max_sunlight_fraction>("max_sunlight_fraction", ""),
    member_row<&TrackBox::summary, &Summary::max_apparent_rate_arcsec_per_s>(
        "max_apparent_rate_arcsec_per_s", ""),
    member_row<&TrackBox::summary, &Summary::max_pixel_rate_px_per_s>("max_pixel_rate_px_per_s",
                                                                      ""),
    member_row<&TrackBox::summary, &Summary::clipped_length_px>("clipped_length_px", ""),
    kGetSetEnd,
};

const ClassSpec& track_spec() {
  static const ClassSpec spec{"quorb.SatelliteTrack",
                              "A predicted satellite crossing. This is a prediction from orbital\n"
                              "elements, never a pixel detection.",
                              nullptr,
                              kTrackGetSet,
                              nullptr,
                              {{Py_tp_repr, reinterpret_cast<void*>(&track_repr)}}};
  return spec;
}

// --- TrackSearchResult ---------------------------------------------------------------------------

struct ResultBox {
  // The tracks are kept already converted to TrackBox, so the string moves and labels are done
  // once per search rather than on each attribute read.
  std::vector<TrackBox> tracks;
  std::size_t elements_considered = 0;
  std::size_t propagation_failures = 0;
  std::size_t stale_elements = 0;
};

// Each read copies every stored TrackBox into a new SatelliteTrack object, which makes repeated
// access to tracks cost a full copy of all samples.
PyResult<Ref> result_tracks(PyObject* self) {
  return list_of(value_of<ResultBox>(self).tracks,
                 [](const TrackBox& t) { return wrap<TrackBox>(TrackBox(t)); });
}

// The repr shows the track count, the elements considered and the stale count; propagation
// failures are left to their attribute.
PyObject* result_repr(PyObject* self) {
  return entry([&] {
    const ResultBox& r = value_of<ResultBox>(self);
    return to_python("TrackSearchResult(" + std::to_string(r.tracks.size()) + " tracks, " +
                     std::to_string(r.elements_considered) + " considered, " +
                     std::to_string(r.stale_elements) + " stale)");
  });
}

PyGetSetDef kResultGetSet[] = {
    getter_row<result_tracks>("tracks", "Highest-elevation track first."),
    member_row<&ResultBox::elements_considered>("elements_considered", ""),
    member_row<&ResultBox::propagation_failures>("propagation_failures", ""),
    member_row<&ResultBox::stale_elements>(
        "stale_elements",
        "Records outside `max_element_age_s`, reported instead of silently\n"
        "extrapolated."),
    kGetSetEnd,
};

const ClassSpec& result_spec() {
  static const ClassSpec spec{"quorb.TrackSearchResult",
                              "Predicted tracks plus catalog accounting for one exposure.",
                              nullptr,
                              kResultGetSet,
                              nullptr,
                              {{Py_tp_repr, reinterpret_cast<void*>(&result_repr)}}};
  return spec;
}

// --- SatelliteCatalog
// -----------------------------------------------------------------------------

// Where a catalog made by fetch_celestrak or resolve came from.
struct CatalogMeta {
  // The meta block is filled only by provider_call; catalogs opened from files or parsed from text
  // carry none, which is why the matching getters return None.
  fs::path cache_path;
  std::optional<std::string> warning;
  std::string_view provider;
  std::string_view cache_state;
};

struct CatalogBox {
  sat::SatelliteCatalog catalog;
  std::optional<CatalogMeta> meta;
};

// The settings that point the providers at other servers (a mirror of one's own, or a local
// server in tests); plain http is spoken only for a base that is an http address.
constexpr const char* kCelesTrakVariable = "QUORB_CELESTRAK_URL";
constexpr const char* kMirrorVariable = "QUORB_SATELLITE_MIRROR_URL";
constexpr const char* kSatCheckerVariable = "QUORB_SATCHECKER_URL";
constexpr std::string_view kCelesTrakDefault = "https://celestrak.org";
constexpr std::string_view kMirrorDefault = "https://catalogs.quorb.org/satellites/v1";
constexpr std::string_view kSatCheckerDefault =
    "https://satchecker.cps.iau.org/tools/tles-at-epoch/";

// An environment variable that is set but empty counts as unset, so the fallback applies to it as
// well.
std::string setting(const char* variable, std::string_view fallback) {
  const char* v = std::getenv(variable);
  if (v && *v) return v;
  return std::string(fallback);
}

// A str or a path-like object whose path is a str; bytes are refused.
PyResult<fs::path> str_path(PyObject* o, const char* name) {
  // PyOS_FSPath accepts str, bytes or os.PathLike. A null result, meaning it failed, and a bytes
  // result are both turned into the same TypeError after any pending error is cleared.
  Ref path = Ref::steal(PyOS_FSPath(o));
  if (!path || !PyUnicode_Check(path.get())) {
    PyErr_Clear();
    return raise(PyExc_TypeError, std::string("argument '") + name +
                                      "': expected str or os.PathLike returning str, not '" +
                                      type_name(o) + "'");
  }
  // The str is encoded with the filesystem encoding, so the bytes handed to std::filesystem match
  // what Python's own file functions would use.
  QUORB_ASSIGN_OR_RETURN(Ref encoded, checked(PyUnicode_EncodeFSDefault(path.get())));
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Both the data pointer and the length are taken, so the length is known exactly rather than
  // found by scanning for a terminator.
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) != 0) return raised();
  const std::string raw(data, static_cast<std::size_t>(size));
  // A NUL byte would cut the name short when it is passed to the operating system, so such a path
  // is refused before any file is opened.
  if (raw.find('\0') != std::string::npos) return raise(PyExc_ValueError, "embedded null byte");
  return fs::path(raw);
}

// A missing or None cache_dir gives an empty optional, which cache_directory later replaces with
// the per-user default.
PyResult<std::optional<fs::path>> cache_dir_arg(PyObject* o) {
  if (!o || o == Py_None) return std::optional<fs::path>();
  QUORB_ASSIGN_OR_RETURN(fs::path p, str_path(o, "cache_dir"));
  return std::optional<fs::path>(std::move(p));
}

// The default cache directory: the per-user cache base joined with quorb/satellites.
std::expected<fs::path, sat::Error> cache_directory(const std::optional<fs::path>& given) {
  // An explicit directory is used as given; no subdirectory is appended to it.
  if (given) return *given;
  auto base = quorb::data_paths::user_cache_dir();
  // With no per-user cache base available, the error is a satellite error, so it goes through
  // map_error like every other provider failure.
  if (!base) return std::unexpected(sat::Error::no_cache_directory());
  return *base / "quorb" / "satellites";
}

// Both text constructors share one parameter list; only the signature name differs, so argument
// errors name the method that was called.
constexpr Param kTextParams[] = {{"text"}, {"source", kOptional}};
constexpr Signature kTleSig{"from_tle_text", kTextParams, 2};
constexpr Signature kOmmSig{"from_omm_json", kTextParams, 2};

template <bool kTle>
PyResult<Ref> catalog_from_text(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kTle ? kTleSig : kOmmSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(std::string text, a.get<std::string>(0));
  // When source is omitted, the catalog's provenance defaults to the string "inline".
  QUORB_ASSIGN_OR_RETURN(std::string source, a.get<std::string>(1, "inline"));
  auto catalog = kTle ? sat::SatelliteCatalog::from_tle_text(std::move(text), std::move(source))
                      : sat::SatelliteCatalog::from_omm_json(std::move(text), std::move(source));
  if (!catalog) return map_error(catalog.error());
  return wrap<CatalogBox>(CatalogBox{std::move(*catalog), std::nullopt});
}

constexpr Param kOpenParams[] = {{"path"}};
constexpr Signature kOpenSig{"open", kOpenParams, 1};

PyResult<Ref> catalog_open(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kOpenSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(fs::path path, str_path(a.object(0), "path"));
  // The path is turned into lossy UTF-8 text for error messages and the catalog source, so a path
  // that is not UTF-8 still yields a printable label.
  const std::string label = quorb_base::utf8_lossy(path.native());
  std::string bytes;
  {
    // The stream is scoped in this block so the file is closed before parsing begins.
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    // Opening a directory can appear to succeed on some platforms, so it is checked separately and
    // reported as EISDIR; the error_code overload keeps the check from throwing.
    const bool directory = fs::is_directory(path, ec);
    if (!in || directory) {
      const int err = directory ? EISDIR : errno;
      return map_error(sat::Error::read(label, quorb_base::os_error_text(err)));
    }
    std::ostringstream all;
    all << in.rdbuf();
    // A bad stream after the copy means a read failure midway, which is reported as EIO because no
    // specific errno is taken from the stream.
    if (in.bad()) return map_error(sat::Error::read(label, quorb_base::os_error_text(EIO)));
    bytes = std::move(all).str();
  }
  // Both parsers receive only text that is valid UTF-8; invalid bytes are rejected here with the
  // file's label.
  if (!quorb_base::is_valid_utf8(bytes))
    return map_error(sat::Error::read(label, "stream did not contain valid UTF-8"));
  const std::string_view rest = quorb_base::trim_unicode_white_space_start(bytes);
  // The format is chosen by its first character after leading white space: '[' or '{' selects OMM
  // JSON, and anything else, including an empty file, goes to the TLE parser.
  const bool json = !rest.empty() && (rest.front() == '[' || rest.front() == '{');
  auto catalog = json ? sat::SatelliteCatalog::from_omm_json(std::move(bytes), label)
                      : sat::SatelliteCatalog::from_tle_text(std::move(bytes), label);
  if (!catalog) return map_error(catalog.error());
  return wrap<CatalogBox>(CatalogBox{std::move(*catalog), std::nullopt});
}

// Runs one provider call with the interpreter lock released; Ctrl-C ends a wait for the cache
// lock (the only wait that is not bounded by the HTTP time-outs).
template <typename Work>
PyResult<Ref> provider_call(const std::optional<fs::path>& given, Work&& work) {
  // Collects the first signal error raised while the lock is waited on without the interpreter
  // lock, so it can be raised once the lock is held again.
  FirstError signals;
  sat::cache::LockPolicy lock;
  // The cache lock wait calls this callback to ask whether to stop; it checks for pending signals
  // through stop_requested and records any error in signals.
  lock.interrupted = [&signals] { return stop_requested(nullptr, signals); };
  // The cache lookup, any download and any parsing all run without the interpreter lock, so other
  // Python threads keep running during network time-outs.
  auto load = without_gil([&]() -> std::expected<sat::resolver::OrbitalCatalogLoad, sat::Error> {
    QUORB_ASSIGN_OR_RETURN(fs::path dir, cache_directory(given));
    return work(dir, lock);
  });
  // A recorded signal error, such as KeyboardInterrupt, is raised before the load result is
  // checked, so an interrupt takes priority over the provider error it caused.
  QUORB_TRY(signals.restore());
  if (!load) return map_error(load.error());
  // The provider and cache-state enums are stored as their name strings, and these are the values
  // the provider and cache_state attributes return.
  CatalogMeta meta{std::move(load->cache_path), std::move(load->warning),
                   sat::resolver::provider_name(load->provider),
                   sat::cache::cache_state_name(load->cache_state)};
  return wrap<CatalogBox>(CatalogBox{std::move(load->catalog), std::move(meta)});
}

// One helper builds the CelesTrak source for both fetch_celestrak and resolve, so both honour the
// same base address setting, size limit and lock policy.
std::expected<sat::celestrak::CelesTrakSource, sat::Error> make_celestrak(
    const fs::path& dir, const sat::cache::LockPolicy& lock) {
  return sat::celestrak::CelesTrakSource::create(
      {dir, setting(kCelesTrakVariable, kCelesTrakDefault), sat::cache::kDefaultSizeLimit, lock});
}

constexpr Param kFetchParams[] = {{"cache_dir", kOptional}};
constexpr Signature kFetchSig{"fetch_celestrak", kFetchParams, 1};

PyResult<Ref> fetch_celestrak(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kFetchSig, args, kwargs));
  // The cache argument is checked while the interpreter lock is still held; only plain paths cross
  // into the work that runs without the lock.
  QUORB_ASSIGN_OR_RETURN(auto given, cache_dir_arg(a.object(0)));
  // Only the current active set is loaded; the time-based selection that resolve performs is not
  // used here.
  return provider_call(given,
                       [](const fs::path& dir, const sat::cache::LockPolicy& lock)
                           -> std::expected<sat::resolver::OrbitalCatalogLoad, sat::Error> {
                         QUORB_ASSIGN_OR_RETURN(auto source, make_celestrak(dir, lock));
                         QUORB_ASSIGN_OR_RETURN(auto load, source.load_active());
                         return sat::resolver::OrbitalCatalogLoad::from(std::move(load));
                       });
}

constexpr Param kResolveParams[] = {{"time"}, {"cache_dir", kOptional}};
constexpr Signature kResolveSig{"resolve", kResolveParams, 2};

PyResult<Ref> resolve(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kResolveSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(auto given, cache_dir_arg(a.object(1)));
  // The time is parsed before the interpreter lock is released, because parse_start calls Python
  // APIs; the lambda captures only the resulting timestamp.
  QUORB_ASSIGN_OR_RETURN(sat::UtcTimestamp t, parse_start(a.object(0)));
  return provider_call(
      given,
      [t](const fs::path& dir, const sat::cache::LockPolicy& lock)
          -> std::expected<sat::resolver::OrbitalCatalogLoad, sat::Error> {
        QUORB_ASSIGN_OR_RETURN(auto celestrak, make_celestrak(dir, lock));
        // Each provider shares the same cache directory and lock policy, so all three write their
        // files beneath one directory.
        QUORB_ASSIGN_OR_RETURN(auto mirror, sat::mirror::QuorbMirrorSource::create(
                                                {dir, setting(kMirrorVariable, kMirrorDefault),
                                                 43'200, sat::cache::kDefaultSizeLimit, lock}));
        QUORB_ASSIGN_OR_RETURN(auto satchecker,
                               sat::history::SatCheckerSource::create(
                                   {dir, setting(kSatCheckerVariable, kSatCheckerDefault), 43'200,
                                    sat::cache::kDefaultSizeLimit, lock}));
        // The combined source owns the three providers, and load_at picks among them from the
        // requested time.
        const sat::resolver::OrbitalCatalogSource source{std::move(celestrak), std::move(mirror),
                                                         std::move(satchecker)};
        return source.load_at(t);
      });
}

PyResult<Ref> catalog_source(PyObject* self) {
  return to_python(value_of<CatalogBox>(self).catalog.source);
}

// None is returned when the engine did not record a retrieval time for this catalog.
PyResult<Ref> catalog_retrieved_at(PyObject* self) {
  const auto& t = value_of<CatalogBox>(self).catalog.retrieved_at_unix;
  if (!t) return none();
  return to_python(*t);
}

// Like the other meta getters, this returns None for catalogs that did not come from a provider.
PyResult<Ref> catalog_provider(PyObject* self) {
  const auto& m = value_of<CatalogBox>(self).meta;
  if (!m) return none();
  return to_python(std::string(m->provider));
}

PyResult<Ref> catalog_cache_state(PyObject* self) {
  const auto& m = value_of<CatalogBox>(self).meta;
  if (!m) return none();
  return to_python(std::string(m->cache_state));
}

PyResult<Ref> catalog_cache_path(PyObject* self) {
  const auto& m = value_of<CatalogBox>(self).meta;
  if (!m) return none();
  return path_object(m->cache_path);
}

// None is returned both when the catalog has no meta and when the load produced no warning.
PyResult<Ref> catalog_warning(PyObject* self) {
  const auto& m = value_of<CatalogBox>(self).meta;
  if (!m || !m->warning) return none();
  return to_python(*m->warning);
}

// Backs Python's len(), which counts the parsed element records.
Py_ssize_t catalog_len(PyObject* self) {
  return static_cast<Py_ssize_t>(value_of<CatalogBox>(self).catalog.records.size());
}

// The same function serves as both repr and str. The source is quoted by debug_quoted so that
// unusual characters in a path or URL stay visible.
PyObject* catalog_repr(PyObject* self) noexcept {
  return entry([&]() -> PyResult<Ref> {
    const auto& c = value_of<CatalogBox>(self).catalog;
    return to_python("SatelliteCatalog(" + std::to_string(c.records.size()) +
                     " records, source=" + quorb_base::debug_quoted(c.source) + ")");
  });
}

constexpr Param kSearchParams[] = {
    {"wcs"},
    {"width"},
    {"height"},
    {"start"},
    {"duration_s"},
    {"latitude", kOptional},
    {"longitude", kOptional},
    {"altitude_m", kOptional},
    {"observer_itrf", kOptional},
    {"sample_interval_s", kOptional},
    {"coarse_interval_s", kOptional},
    {"min_elevation_deg", kOptional},
    {"max_element_age_s", kOptional},
};
constexpr Signature kSearchSig{"tracks_in_footprint", kSearchParams, 3};

// A tuple of exactly three floats.
PyResult<std::optional<sat::Vec3>> itrf_arg(const Args& a, std::size_t i) {
  // None or an omitted argument gives an engaged result holding an empty optional, built in place;
  // this is not an error.
  PyObject* o = a.object(i);
  if (!o || o == Py_None) return PyResult<std::optional<sat::Vec3>>(std::in_place);
  // Only a real tuple is accepted here; a list of three numbers is refused with TypeError.
  if (!PyTuple_Check(o))
    return raise(PyExc_TypeError, std::string("argument '") + a.name(i) + "': '" + type_name(o) +
                                      "' object cannot be converted to 'PyTuple'");
  const Py_ssize_t n = PyTuple_Size(o);
  if (n != 3)
    return raise(PyExc_ValueError, std::string("argument '") + a.name(i) +
                                       "': expected tuple of length 3, but got tuple of length " +
                                       std::to_string(n));
  sat::Vec3 v{};
  // Each element is converted on its own and the conversion error names the argument, so a
  // non-number in position k fails with the argument's name.
  for (Py_ssize_t k = 0; k < 3; ++k) {
    QUORB_ASSIGN_OR_RETURN(v[static_cast<std::size_t>(k)],
                           convert_arg<double>(PyTuple_GetItem(o, k), a.name(i)));
  }
  return std::optional<sat::Vec3>(v);
}

// Everything that touches Python objects happens first, so the search itself can run without the
// interpreter lock.
PyResult<Ref> tracks_in_footprint(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kSearchSig, args, kwargs));
  // The shared borrow of this catalog is kept in scope until return, covering the search that runs
  // without the interpreter lock.
  QUORB_ASSIGN_OR_RETURN(auto borrow, instance_of<CatalogBox>(self).borrow.shared());
  QUORB_ASSIGN_OR_RETURN(quorb::wcs::Wcs wcs, a.get<quorb::wcs::Wcs>(0));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t width, a.get<std::uint32_t>(1));
  QUORB_ASSIGN_OR_RETURN(std::uint32_t height, a.get<std::uint32_t>(2));
  QUORB_ASSIGN_OR_RETURN(double duration, a.get<double>(4));
  QUORB_ASSIGN_OR_RETURN(auto latitude, a.get<std::optional<double>>(5, std::nullopt));
  QUORB_ASSIGN_OR_RETURN(auto longitude, a.get<std::optional<double>>(6, std::nullopt));
  // Altitude defaults to 0.0 and is used only on the latitude and longitude path; it is ignored
  // when observer_itrf is given.
  QUORB_ASSIGN_OR_RETURN(double altitude, a.get<double>(7, 0.0));
  QUORB_ASSIGN_OR_RETURN(auto itrf, itrf_arg(a, 8));
  sat::TrackOptions options;
  QUORB_ASSIGN_OR_RETURN(options.sample_interval_s, a.get<double>(9, 1.0));
  QUORB_ASSIGN_OR_RETURN(options.coarse_interval_s, a.get<double>(10, 10.0));
  QUORB_ASSIGN_OR_RETURN(options.min_elevation_deg, a.get<double>(11, 0.0));
  // When max_element_age_s is omitted, the option is filled with 604800.0; an explicit None leaves
  // it empty.
  QUORB_ASSIGN_OR_RETURN(options.max_element_age_s,
                         a.get<std::optional<double>>(12, std::optional<double>(604800.0)));

  std::optional<sat::ObserverLocation> observer;
  // Exactly two combinations are valid. For example, latitude alone with no longitude and no ITRF
  // tuple matches none of the first three tests and gets the mixture error.
  if (latitude && longitude && !itrf) {
    auto o = sat::ObserverLocation::geodetic(*latitude, *longitude, altitude);
    if (!o) return map_error(o.error());
    observer = *o;
  } else if (!latitude && !longitude && itrf) {
    auto o = sat::ObserverLocation::itrf((*itrf)[0], (*itrf)[1], (*itrf)[2]);
    if (!o) return map_error(o.error());
    observer = *o;
  } else if (!latitude && !longitude && !itrf) {
    return raise(PyExc_ValueError,
                 "an observer location is required: pass latitude and longitude, or "
                 "observer_itrf=(x, y, z) meters");
  } else {
    return raise(PyExc_ValueError,
                 "pass either latitude and longitude together, or observer_itrf, not a mixture");
  }
  // The start time is read only after the observer is settled, so an observer error is reported
  // before a bad time.
  QUORB_ASSIGN_OR_RETURN(sat::UtcTimestamp start, parse_start(a.object(3)));
  // The exposure is validated from the start and duration by the engine; its error kind picks the
  // Python exception through map_error.
  auto exposure = sat::SingleExposure::create(start, duration);
  if (!exposure) return map_error(exposure.error());

  const sat::SatelliteCatalog& catalog = value_of<CatalogBox>(self).catalog;
  // The catalog, WCS, exposure and observer are all C++ values by this point, so no Python object
  // is touched while the interpreter lock is released.
  auto result = without_gil([&] {
    return sat::tracks_in_footprint(catalog, wcs, width, height, *exposure, *observer, options);
  });
  if (!result) return map_error(result.error());
  // The engine's counters are copied, and the tracks are then moved into boxes one at a time after
  // reserving space for all of them.
  ResultBox box;
  box.elements_considered = result->elements_considered;
  box.propagation_failures = result->propagation_failures;
  box.stale_elements = result->stale_elements;
  box.tracks.reserve(result->tracks.size());
  for (sat::SatelliteTrack& t : result->tracks) box.tracks.push_back(track_to_py(std::move(t)));
  return wrap<ResultBox>(std::move(box));
}

// The text before "--" is the signature that Python's inspect module reads; the rest is the
// docstring proper.
constexpr const char* kSearchDoc =
    "tracks_in_footprint($self, wcs, width, height, *, start, duration_s, latitude=None, "
    "longitude=None, altitude_m=0.0, observer_itrf=None, sample_interval_s=1.0, "
    "coarse_interval_s=10.0, min_elevation_deg=0.0, max_element_age_s=...)\n--\n\n"
    "Predict which satellites crossed the solved image while the shutter\n"
    "was open. `start` is the exposure start as Unix seconds, an RFC 3339\n"
    "string, or a timezone-aware datetime; the exposure must be one\n"
    "continuous shutter-open interval (never a stack's total integration).\n"
    "Give the observer as `latitude`/`longitude` (degrees, east-positive)\n"
    "with optional `altitude_m`, or as an ITRF `observer_itrf=(x, y, z)`\n"
    "in meters. `max_element_age_s=None` permits unlimited extrapolation.";

// The search is registered as an ordinary method, so self is the catalog instance; entry turns the
// PyResult into a new reference or a null return with a Python error set.
PyObject* search_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  return entry([&] { return tracks_in_footprint(self, args, kwargs); });
}

// Every method except tracks_in_footprint is static, so each acts as an alternative constructor
// that returns a new SatelliteCatalog.
PyMethodDef kCatalogMethods[] = {
    static_method_def<catalog_open>(
        "open",
        "open(path)\n--\n\n"
        "Open a local element file: CCSDS OMM JSON or two-/three-line TLE."),
    static_method_def<catalog_from_text<false>>(
        "from_omm_json",
        "from_omm_json(text, source='inline')\n--\n\n"
        "Parse OMM JSON text (an array or a single object)."),
    static_method_def<catalog_from_text<true>>("from_tle_text",
                                               "from_tle_text(text, source='inline')\n--\n\n"
                                               "Parse two- or three-line TLE text."),
    static_method_def<fetch_celestrak>(
        "fetch_celestrak",
        "fetch_celestrak(cache_dir=None)\n--\n\n"
        "Download (or reuse a cached copy of) CelesTrak's current\n"
        "active-satellite OMM set. The cache refreshes at most every two hours\n"
        "and falls back to the newest previously validated snapshot when a\n"
        "refresh fails; CelesTrak rate-limits repeated downloads, so keep\n"
        "reusing one cache directory. Inspect `cache_state` and `warning`\n"
        "afterwards. Not suitable for historical images; open a file of\n"
        "epoch-appropriate elements instead."),
    static_method_def<resolve>(
        "resolve",
        "resolve(time, cache_dir=None)\n--\n\n"
        "Resolve the epoch-appropriate catalog for an image time, cascading\n"
        "across providers so callers do not orchestrate them: recent times use\n"
        "CelesTrak's current active set; older times use the Quorb satellite\n"
        "mirror, falling back to IAU SatChecker. `time` is Unix seconds, an\n"
        "RFC 3339 string, or a timezone-aware datetime \u2014 pass the exposure\n"
        "midpoint. For a recent time this may refresh CelesTrak, which\n"
        "rate-limits repeated downloads, so reuse one cache directory. Inspect\n"
        "`provider`, `cache_state`, and `warning` afterwards."),
    PyMethodDef{"tracks_in_footprint", as_cfunction(&search_entry), METH_VARARGS | METH_KEYWORDS,
                kSearchDoc},
    kMethodsEnd,
};

// The provider, cache_state, cache_path and warning attributes read the optional meta block and
// return None for catalogs built from files or text.
PyGetSetDef kCatalogGetSet[] = {
    getter_row<catalog_source>(
        "source", "Element source provenance (file path, URL, or caller-supplied name)."),
    getter_row<catalog_retrieved_at>(
        "retrieved_at_unix", "When the element set was retrieved, as Unix seconds, if known."),
    getter_row<catalog_provider>(
        "provider",
        "Provider that served the elements after `resolve` or `fetch_celestrak`:\n"
        "`\"celestrak-active\"`, `\"quorb-mirror\"`, or `\"iau-satchecker\"`; `None`\n"
        "for file- or text-backed catalogs."),
    getter_row<catalog_cache_state>(
        "cache_state",
        "`\"fresh\"`, `\"downloaded\"`, `\"stale-fallback\"`, or `\"cache-only\"` after\n"
        "`resolve`/`fetch_celestrak`; `None` for file- or text-backed catalogs."),
    getter_row<catalog_cache_path>("cache_path", ""),
    getter_row<catalog_warning>("warning",
                                "Non-fatal problem from the last refresh (e.g. the reason a stale\n"
                                "fallback was used)."),
    kGetSetEnd,
};

// Besides its methods and attributes, the class fills the sequence length slot and the repr and
// str slots; the last two share one function.
const ClassSpec& catalog_spec() {
  static const ClassSpec spec{
      "quorb.SatelliteCatalog",
      "Parsed OMM or TLE satellite orbital elements with source provenance.",
      kCatalogMethods,
      kCatalogGetSet,
      nullptr,
      {{Py_sq_length, reinterpret_cast<void*>(&catalog_len)},
       {Py_tp_repr, reinterpret_cast<void*>(&catalog_repr)},
       {Py_tp_str, reinterpret_cast<void*>(&catalog_repr)}}};
  return spec;
}

}  // namespace

// The four classes are added one after another; QUORB_TRY returns the first failure at once, and
// the later classes are not added.
PyResult<void> register_satellites(PyObject* module) {
  QUORB_TRY(add_class(module, class_type<CatalogBox>(catalog_spec())));
  QUORB_TRY(add_class(module, class_type<TrackBox>(track_spec())));
  QUORB_TRY(add_class(module, class_type<SampleBox>(sample_spec())));
  QUORB_TRY(add_class(module, class_type<ResultBox>(result_spec())));
  return {};
}

}  // namespace quorb_py::satellites
