// ParallaxVideo (a prepared and filmed video: its frames one at a time, through a callback, as
// an iterator or written out, and films of the same scene) and ParallaxFrames (its iterator).
#include "quorb_py/parallax_classes.hpp"

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorb_base/debug_text.hpp"
#include "quorb_base/expected.hpp"
#include "quorb_parallax/film.hpp"
#include "quorb_py/astrometry.hpp"
#include "quorb_py/binding/ndarray.hpp"
#include "quorb_py/parallax_callbacks.hpp"
#include "quorb_py/parallax_images.hpp"
#include "quorb_py/parallax_options.hpp"
#include "quorb_py/parallax_write.hpp"

namespace quorb_py::parallax {

using namespace binding;
namespace pl = quorb_parallax::pipeline;

namespace {

// Nothing of a filmed video changes, so it carries no borrow tracking.
struct VideoBox {
  // The filmed video that each ParallaxVideo method reads through film_of.
  pl::Parallax parallax;
};

// `video` keeps the ParallaxVideo object alive for as long as the iterator lives. `next` is the
// index of the frame the next __next__ call draws; it starts at 0 and grows by one for each call
// made before the end.
struct FramesBox {
  Ref video;
  std::uint64_t next = 0;
};

const pl::Parallax& film_of(PyObject* self) {
  return value_of<VideoBox>(self).parallax;
}

// --- frames as arrays ---------------------------------------------------------------------------

// A drawn frame in "rgb" (its bytes taken over), "rgba" or "bgra" (alpha 255).
PyResult<Ref> frame_array(quorb_parallax::Rgb8Image frame, const std::string& format) {
  // In "rgb" the drawn buffer becomes the array as it is, three channels, with no copy.
  if (format == "rgb")
    return adopt_buffer(std::move(frame.bytes), NPY_UINT8, frame.width, frame.height, 3);
  const bool rgba = format == "rgba";
  if (!rgba && format != "bgra")
    return raise(PyExc_ValueError, "format must be \"rgb\", \"rgba\" or \"bgra\"; got " +
                                       quorb_base::debug_quoted(format));
  // For 1920x1080 there are 2,073,600 pixels, so 6,220,800 input bytes and 8,294,400 output bytes.
  const std::size_t pixels = std::size_t{frame.width} * frame.height;
  if (frame.bytes.size() != pixels * 3)  // the shape error, with the buffer as it is
    return adopt_buffer(std::move(frame.bytes), NPY_UINT8, frame.width, frame.height, 4);
  std::vector<std::uint8_t> out(pixels * 4);
  // Only red and blue swap places; green sits at 1 and alpha at 3 in both formats. For example,
  // the input pixel (10, 20, 30) gives [10, 20, 30, 255] in "rgba" and [30, 20, 10, 255] in
  // "bgra".
  const std::size_t red = rgba ? 0 : 2, blue = rgba ? 2 : 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* in = &frame.bytes[i * 3];
    std::uint8_t* o = &out[i * 4];
    o[red] = in[0];
    o[1] = in[1];
    o[blue] = in[2];
    o[3] = 255;
  }
  return adopt_buffer(std::move(out), NPY_UINT8, frame.width, frame.height, 4);
}

// Frame `index` drawn with the lock released, then converted.
PyResult<Ref> drawn_array(const pl::Parallax& film, std::uint64_t index,
                          const std::string& format) {
  // Drawing runs with the lock released, so other Python threads keep running meanwhile. A drawing
  // failure goes through video_error; an unknown format is rejected only after the frame is drawn.
  auto drawn = without_gil([&] { return film.frame(index); });
  if (!drawn) return video_error(drawn.error());
  return frame_array(std::move(*drawn), format);
}

// The frames of a filmed video for the writer.
class FilmSource final : public quorb_parallax::encode::FrameSource {
 public:
  // Only a reference to the film is kept, so a FilmSource must not outlive the Parallax it reads.
  // In video_write the film belongs to `self`, which outlasts the call.
  explicit FilmSource(const pl::Parallax& film) : film_(film) {}
  std::uint64_t frame_count() const override { return film_.frame_count(); }
  // The options check keeps both sides at most 16384.
  std::uint32_t width() const override { return static_cast<std::uint32_t>(film_.shot.width); }
  std::uint32_t height() const override { return static_cast<std::uint32_t>(film_.shot.height); }
  std::expected<std::vector<std::uint8_t>, quorb_parallax::Error> frame(
      std::uint64_t index) const override {
    // A drawing failure passes through unchanged. On success only the drawn image's bytes reach
    // the writer, because width and height come from the shot.
    QUORB_ASSIGN_OR_RETURN(auto drawn, film_.frame(index));
    return std::move(drawn.bytes);
  }

 private:
  const pl::Parallax& film_;
};

// --- keywords -----------------------------------------------------------------------------------

// The keywords of `kwargs` named in `names` and the others, as two new dicts (order kept).
PyResult<std::pair<Ref, Ref>> split_keywords(PyObject* kwargs,
                                             std::initializer_list<const char*> names) {
  // Both dicts are new, and kwargs itself is left untouched. A null kwargs gives two empty dicts.
  // Each key is tested against every name, and a key that is not a str always goes to `rest`. For
  // example, {progress: f, fps: 30} with names {progress, cancel} gives named {progress: f} and
  // rest {fps: 30}.
  QUORB_ASSIGN_OR_RETURN(Ref named, checked(PyDict_New()));
  QUORB_ASSIGN_OR_RETURN(Ref rest, checked(PyDict_New()));
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      bool listed = false;
      for (const char* name : names)
        listed =
            listed || (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0);
      // PyDict_Next hands out borrowed key and value; PyDict_SetItem takes its own references to
      // both.
      if (PyDict_SetItem(listed ? named.get() : rest.get(), key, value) != 0) return raised();
    }
  }
  return std::pair{std::move(named), std::move(rest)};
}

PyObject* given(const Args& a, std::size_t i) {
  // Returns null when an optional argument is absent or None, so callers treat an explicit None
  // the same as leaving it out.
  return a.has(i) && a.object(i) != Py_None ? a.object(i) : nullptr;
}

// The engine's reporter over the binding's (empty when no `progress` was given).
pl::Reporter engine_reporter(const Reporter& reporter) {
  // With no callable, a default-constructed reporter is handed to the engine in place of a
  // forwarding lambda.
  if (reporter.empty()) return {};
  // The lambda captures `reporter` by reference, so the binding's Reporter must outlive every use
  // of the result. In video_new and video_reconfigure both sit in the same block around the engine
  // call.
  return [&reporter](const pl::Event& e) { reporter(e); };
}

// --- ParallaxVideo ------------------------------------------------------------------------------

constexpr const char* kVideoDoc =
    "ParallaxVideo(starless, stars, wcs, *, progress=None, cancel=None, **options)\n--\n\n"
    "A prepared parallax video: the stars of a starless image and its stars\n"
    "placed at their Gaia distances, galaxies lifted onto the far field, the\n"
    "dust mapped, and a camera move fitted to the image.\n"
    "\n"
    "`starless` and `stars` are the stretched image split into its starless\n"
    "image and unscreened stars, each a path to a PNG, JPEG, TIFF, FITS or\n"
    "XISF, or a numpy array of shape (height, width, 3), float32 from 0 to 1\n"
    "or uint8;\n"
    "`wcs` is the image's plate solution (`quorb.solve_blind(...).wcs`).\n"
    "The other keyword arguments are the video's options, where a pair is a\n"
    "tuple or a list:\n"
    "`focus` (x, y), `distance_pc`, `distance_focus` (x, y),\n"
    "`unmatched_distance_pc`, `objects`,\n"
    "`object_distances`, `star_distances`, `gaia_max_mag`, `gaia_cache`,\n"
    "`online`, `max_stars`, `small_stars` (\"drop\", \"field\"), `keep_galaxies`,\n"
    "`dust`, `dust_opacity`, `start` (\"focus\", \"whole\"), `dolly`, `truck`,\n"
    "`truck_angle_deg`, `pan`, `zoom`, `zoom_end`, `rotate_deg` (first,\n"
    "last), `easing` (\"in_out\", \"linear\"), `quality` (\"standard\", \"high\"),\n"
    "`growth_limit`, `fade_from`, `tour` (stops, each a stop string such\n"
    "as \"X,Y dolly=0.8 rotate=-10 travel=6\n"
    "hold=1\" or \"whole ...\", or a dict of `focus`, `dolly`, `zoom`,\n"
    "`rotate_deg`, `pan`, `travel`, `hold`, `spin_deg`, `push` and `title`,\n"
    "as `plan_parallax_tour` gives them, with its `name`), `auto_tour`\n"
    "(True, a count, or a dict of `targets`, `hold` and `motion`: plan a\n"
    "tour of the catalogued objects and render it), `tour_glide`,\n"
    "`tour_titles`, `tour_loop`, `size` (\"720p\", \"1080p\", \"1440p\", \"4k\",\n"
    "each with \"-portrait\", \"WIDTHxHEIGHT\", or (width, height)), `seconds`,\n"
    "`fps`, `overlay`, `overlay_density`, `labels` ((x, y, text) or (x, y,\n"
    "radius, text) tuples), `label_color` (\"#RRGGBB\") and `watermark` (True,\n"
    "or the text). `progress` hears each step as a dict with a \"kind\" of\n"
    "\"note\" or \"warning\" and a \"message\". `cancel()` returning True, or\n"
    "Ctrl-C, stops preparing; a `progress` that raises stops it too, and its\n"
    "exception is raised.";

// Only these five names go through parse_args. Every other keyword is an option and goes to
// options() through split_keywords.
constexpr Param kVideoParams[] = {
    {"starless"}, {"stars"}, {"wcs"}, {"progress", kOptional}, {"cancel", kOptional}};
// The count matches the positional parameters of the docstring's signature: starless, stars and
// wcs come before the `*`.
constexpr Signature kVideoSig{"ParallaxVideo", kVideoParams, 3};

// A failed image read (raised as ValueError) or a pipeline error.
using Failure = std::variant<std::string, quorb_parallax::Error>;

// Options are converted and checked before the image arguments are taken, so a bad option fails
// before any array is copied. Files named by path are read only later, inside the lock-free block.
PyResult<Ref> video_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(
      auto split, split_keywords(kwargs, {"starless", "stars", "wcs", "progress", "cancel"}));
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kVideoSig, args, split.first.get()));
  QUORB_ASSIGN_OR_RETURN(quorb::wcs::Wcs wcs, a.get<quorb::wcs::Wcs>(2));
  PyObject* progress = given(a, 3);
  PyObject* cancel = given(a, 4);
  QUORB_ASSIGN_OR_RETURN(auto records, options(split.second.get()));
  const pl::SceneOptions& scene_options = records.first;
  const pl::VideoOptions& video_options = records.second;
  if (auto ok = scene_options.check(); !ok) return video_error(ok.error());
  if (auto ok = video_options.check(); !ok) return video_error(ok.error());
  QUORB_ASSIGN_OR_RETURN(ImageArgument starless, image_argument(a.object(0), "starless"));
  QUORB_ASSIGN_OR_RETURN(ImageArgument stars, image_argument(a.object(1), "stars"));

  FirstError error;
  // This starting failure only gives `made` a value; the lambda's result always replaces it before
  // it is read.
  std::expected<pl::Parallax, Failure> made = std::unexpected(Failure(std::string()));
  {
    // `cancel` is a borrowed pointer from the call's arguments. This extra reference keeps it
    // alive while the engine runs without the lock. The inner block ends before restore(), so the
    // Reporter has already dropped its callable under the lock by then.
    const Ref hold_cancel = Ref::borrow(cancel);
    const Reporter reporter(progress, error);
    const pl::Reporter report = engine_reporter(reporter);
    made = without_gil([&]() -> std::expected<pl::Parallax, Failure> {
      // A file image is read here, off the lock. A read failure is kept as text, so it becomes
      // ValueError rather than a pipeline error.
      auto starless_pixels = std::move(starless).pixels();
      if (!starless_pixels) return std::unexpected(Failure(std::move(starless_pixels.error())));
      auto stars_pixels = std::move(stars).pixels();
      if (!stars_pixels) return std::unexpected(Failure(std::move(stars_pixels.error())));
      const quorb_parallax::DisplayView starless_view{
          starless_pixels->width, starless_pixels->height, starless_pixels->samples};
      const quorb_parallax::DisplayView stars_view{stars_pixels->width, stars_pixels->height,
                                                   stars_pixels->samples};
      auto filmed =
          pl::Parallax::prepare(starless_view, stars_view, wcs, scene_options, video_options,
                                report, [&] { return stop_requested(cancel, error); });
      if (!filmed) return std::unexpected(Failure(filmed.error()));
      return std::move(*filmed);
    });
  }
  // A parked exception from `progress` or `cancel` is raised first. This holds even when the
  // engine also failed, for example because that exception stopped it.
  QUORB_TRY(error.restore());
  if (!made) {
    // The string alternative is an image read failure (ValueError). Any other failure is a
    // pipeline error mapped by video_error.
    if (const auto* text = std::get_if<std::string>(&made.error()))
      return raise(PyExc_ValueError, *text);
    return video_error(std::get<quorb_parallax::Error>(made.error()));
  }
  // The object is built as the requested `type`.
  return wrap_as<VideoBox>(type, VideoBox{std::move(*made)});
}

constexpr Param kFrameParams[] = {{"index"}, {"format", kOptional}};
constexpr Signature kFrameSig{"frame", kFrameParams, 2};

PyResult<Ref> video_frame(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kFrameSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(std::uint64_t index, a.get<std::uint64_t>(0));
  QUORB_ASSIGN_OR_RETURN(std::string format, a.get<std::string>(1, "rgb"));
  const pl::Parallax& film = film_of(self);
  // For a 300-frame video, indexes 0 to 299 are drawn; index 300 raises "frame 300 is past the
  // video's 300 frames".
  const std::uint64_t n = film.frame_count();
  if (index >= n)
    return raise(PyExc_ValueError, "frame " + std::to_string(index) + " is past the video's " +
                                       std::to_string(n) + " frames");
  return drawn_array(film, index, format);
}

constexpr Param kRenderParams[] = {
    {"on_frame"}, {"format", kOptional}, {"progress", kOptional}, {"cancel", kOptional}};
constexpr Signature kRenderSig{"render", kRenderParams, 1};

// For each frame, in this order: check cancel, draw it, call on_frame(array, index), report frame
// i+1 of n, then raise any exception the reporter parked. Only the object False returned from
// on_frame stops early; None, 0 and other values carry on. For n = 3, `progress` hears done 1, 2
// and 3, each with total 3.
PyResult<Ref> video_render(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kRenderSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(std::string format, a.get<std::string>(1, "rgb"));
  const Ref on_frame = Ref::borrow(a.object(0));
  // A reference held for the whole loop, like on_frame's, since the stop check runs before every
  // frame.
  const Ref cancel = Ref::borrow(given(a, 3));
  FirstError error;
  const Reporter reporter(given(a, 2), error);
  const pl::Parallax& film = film_of(self);
  const std::uint64_t n = film.frame_count();
  for (std::uint64_t i = 0; i < n; ++i) {
    // A `cancel` that raised makes restore() raise its exception; a plain stop returns False.
    if (stop_requested(cancel.get(), error)) {
      QUORB_TRY(error.restore());
      return to_python(false);
    }
    QUORB_ASSIGN_OR_RETURN(Ref array, drawn_array(film, i, format));
    QUORB_ASSIGN_OR_RETURN(Ref index, to_python(static_cast<unsigned long long>(i)));
    // An exception raised by on_frame ends the render at once, before that frame is reported to
    // `progress`.
    QUORB_ASSIGN_OR_RETURN(Ref answer, checked(PyObject_CallFunctionObjArgs(
                                           on_frame.get(), array.get(), index.get(), nullptr)));
    reporter(Progress{Progress::Kind::kFrame, {}, i + 1, n});
    // A `progress` exception is raised only after its frame has already reached on_frame.
    QUORB_TRY(error.restore());
    if (answer.get() == Py_False) return to_python(false);
  }
  return to_python(true);
}

PyResult<Ref> video_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  const pl::Parallax& film = film_of(self);
  const FilmSource source(film);
  // The argument parsing is left to write, which is given the film's frames and its fps.
  return write(source, film.options.fps, args, kwargs);
}

constexpr Param kReconfigureParams[] = {{"progress", kOptional}, {"cancel", kOptional}};
constexpr Signature kReconfigureSig{"reconfigure", kReconfigureParams, 0};

// Takes the same options as the constructor, but all of them are keyword-only: the signature has
// no positional parameters.
PyResult<Ref> video_reconfigure(PyObject* self, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(auto split, split_keywords(kwargs, {"progress", "cancel"}));
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kReconfigureSig, args, split.first.get()));
  PyObject* progress = given(a, 0);
  PyObject* cancel = given(a, 1);
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  // This loop only refuses scene options. A scene option given as None is skipped here and is
  // still passed to options() with the rest.
  while (PyDict_Next(split.second.get(), &pos, &key, &value)) {
    if (value == Py_None) continue;
    QUORB_ASSIGN_OR_RETURN(std::string name, FromPy<std::string>::convert(key));
    if (is_scene_option(name))
      return raise(PyExc_ValueError,
                   name + " changes the prepared scene; make a new ParallaxVideo for it");
  }
  // Only the video half of the records is used. The scene is not rebuilt; it comes from
  // `film.prepared`.
  QUORB_ASSIGN_OR_RETURN(auto records, options(split.second.get()));
  const pl::VideoOptions& video_options = records.second;
  const pl::Parallax& film = film_of(self);

  FirstError error;
  // This starting failure only gives `made` a value; the lambda's result always replaces it before
  // it is read.
  std::expected<pl::Parallax, quorb_parallax::Error> made =
      std::unexpected(quorb_parallax::Error::stopped());
  {
    const Ref hold_cancel = Ref::borrow(cancel);
    const Reporter reporter(progress, error);
    const pl::Reporter report = engine_reporter(reporter);
    made = without_gil([&] {
      // Films again from this video's prepared scene, so `self` stays as it was.
      return pl::Parallax::film(film.prepared, video_options, report,
                                [&] { return stop_requested(cancel, error); });
    });
  }
  // As in video_new, a parked `progress` or `cancel` exception is raised before the engine's own
  // failure.
  QUORB_TRY(error.restore());
  if (!made) return video_error(made.error());
  return wrap<VideoBox>(VideoBox{std::move(*made)});
}

// A Python 2-tuple of two floats; an error in either conversion propagates.
PyResult<Ref> pair_of(double first, double second) {
  return tuple_of({to_python(first), to_python(second)});
}

PyResult<Ref> stop_fit_dict(const quorb_parallax::render::StopFit& s) {
  QUORB_ASSIGN_OR_RETURN(Ref d, checked(PyDict_New()));
  QUORB_TRY(set_item(d.get(), "zoom", pair_of(s.zoom.first, s.zoom.second)));
  QUORB_TRY(set_item(d.get(), "pan", pair_of(s.pan.first, s.pan.second)));
  return d;
}

// Each pair becomes a 2-tuple. `stops` becomes a list, with one zoom/pan dict per stop.
PyResult<Ref> fit_dict(const quorb_parallax::render::FitRecord& fit) {
  QUORB_ASSIGN_OR_RETURN(Ref d, checked(PyDict_New()));
  QUORB_TRY(set_item(d.get(), "zoom", pair_of(fit.zoom.first, fit.zoom.second)));
  QUORB_TRY(set_item(d.get(), "pan", pair_of(fit.pan.first, fit.pan.second)));
  QUORB_TRY(set_item(d.get(), "lead", pair_of(fit.lead.first, fit.lead.second)));
  QUORB_TRY(set_item(d.get(), "truck", pair_of(fit.truck.first, fit.truck.second)));
  QUORB_TRY(set_item(d.get(), "stops", list_of(fit.stops, stop_fit_dict)));
  QUORB_TRY(set_item(d.get(), "inside", to_python(fit.inside)));
  return d;
}

// A new dict is built on every access, so changes a caller makes to it never reach the video.
PyResult<Ref> video_summary(PyObject* self) {
  const auto& s = film_of(self).summary;
  QUORB_ASSIGN_OR_RETURN(Ref d, checked(PyDict_New()));
  auto count = [](std::uint64_t v) { return to_python(static_cast<unsigned long long>(v)); };
  QUORB_TRY(set_item(d.get(), "detected_stars", count(s.detected_stars)));
  QUORB_TRY(set_item(d.get(), "gaia_stars", count(s.gaia_stars)));
  QUORB_TRY(set_item(d.get(), "hipparcos_stars", count(s.hipparcos_stars)));
  QUORB_TRY(set_item(d.get(), "gaia_matches", count(s.gaia_matches)));
  QUORB_TRY(set_item(d.get(), "with_distance", count(s.with_distance)));
  QUORB_TRY(set_item(d.get(), "background_distance_pc", to_python(s.background_distance_pc)));
  QUORB_TRY(set_item(d.get(), "background_basis", to_python(s.background_basis)));
  QUORB_TRY(
      set_item(d.get(), "background_focus", pair_of(s.background_focus[0], s.background_focus[1])));
  QUORB_TRY(set_item(d.get(), "unmatched_distance_pc", to_python(s.unmatched_distance_pc)));
  QUORB_TRY(set_item(d.get(), "flying_stars", count(s.flying_stars)));
  QUORB_TRY(
      set_item(d.get(), "galaxies_lifted",
               list_of(s.galaxies_lifted, [](const std::string& n) { return to_python(n); })));
  // An absent dust transmission becomes None rather than a pair.
  QUORB_TRY(set_item(d.get(), "dust_transmission",
                     s.dust_transmission
                         ? pair_of(s.dust_transmission->first, s.dust_transmission->second)
                         : none()));
  QUORB_TRY(set_item(d.get(), "labelled_objects", count(s.labelled_objects)));
  QUORB_TRY(set_item(d.get(), "fit", fit_dict(s.fit)));
  return d;
}

PyResult<Ref> video_size(PyObject* self) {
  const auto& shot = film_of(self).shot;
  return tuple_of({to_python(static_cast<unsigned long long>(shot.width)),
                   to_python(static_cast<unsigned long long>(shot.height))});
}

PyResult<Ref> video_fps(PyObject* self) {
  return to_python(film_of(self).options.fps);
}

PyResult<Ref> video_frame_count(PyObject* self) {
  return to_python(static_cast<unsigned long long>(film_of(self).frame_count()));
}

// len() needs a Py_ssize_t, so counts beyond PY_SSIZE_T_MAX are clamped. On a 64-bit build, 2^63
// frames would report 2^63 - 1. The frame_count getter gives the exact value.
Py_ssize_t video_len(PyObject* self) noexcept {
  const std::uint64_t n = film_of(self).frame_count();
  return n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) ? PY_SSIZE_T_MAX
                                                        : static_cast<Py_ssize_t>(n);
}

// Declared here because video_iter needs the iterator's class before its spec is defined below.
const ClassSpec& frames_spec();

// Each iter() call makes a new iterator starting at frame 0, holding its own reference to the
// video. Two loops over one video therefore do not share a position.
PyObject* video_iter(PyObject* self) noexcept {
  return entry([&]() -> PyResult<Ref> {
    QUORB_ASSIGN_OR_RETURN(PyTypeObject * type, class_type<FramesBox>(frames_spec()));
    return wrap_as<FramesBox>(type, FramesBox{Ref::borrow(self), 0});
  });
}

constexpr const char* kRenderDoc =
    "render($self, on_frame, *, format=\"rgb\", progress=None, cancel=None)\n--\n\n"
    "Hand every frame in order to `on_frame(array, index)`, the hook for\n"
    "any encoder. Returns True when every frame was delivered and False\n"
    "when `on_frame` returned False or `cancel()` returned True; Ctrl-C\n"
    "raises KeyboardInterrupt. `progress` hears each frame drawn.";

constexpr const char* kReconfigureDoc =
    "reconfigure($self, *, progress=None, cancel=None, **options)\n--\n\n"
    "A new video of the same prepared scene, filmed with `options`: the\n"
    "camera, tour, output and labels, as the constructor takes them.\n"
    "Options left out take their defaults, not this video's. Nothing of\n"
    "the scene is prepared again, and options that would change it (the\n"
    "distances and their sources, `distance_focus`, star placement,\n"
    "galaxies or dust) are refused. This video is left as it was; both\n"
    "may draw frames at once, and the scene lives as long as either.\n"
    "`cancel()` returning True, or Ctrl-C, stops it.";

// Each method's text gives its Python signature line before "--", as the doc of each method.
PyMethodDef kVideoMethods[] = {
    function_def<video_frame>("frame",
                              "frame($self, index, format=\"rgb\")\n--\n\n"
                              "Frame `index` as a (height, width, channels) uint8 array, in\n"
                              "`format` \"rgb\", \"rgba\" or \"bgra\"."),
    function_def<video_render>("render", kRenderDoc),
    function_def<video_write>("write", kWriteDoc),
    function_def<video_reconfigure>("reconfigure", kReconfigureDoc),
    kMethodsEnd,
};

PyGetSetDef kVideoGetSet[] = {
    getter_row<video_summary>("summary", "What preparing the video found, as a dict."),
    getter_row<video_size>("size", "(width, height) of a frame."),
    getter_row<video_fps>("fps"),
    getter_row<video_frame_count>("frame_count", "The number of frames."),
    kGetSetEnd,
};

// The spec is built once, on first use. Py_sq_length makes len(video) call video_len, and
// Py_tp_iter makes iter(video) call video_iter.
const ClassSpec& video_spec() {
  static const ClassSpec spec{"quorb.ParallaxVideo",
                              kVideoDoc,
                              kVideoMethods,
                              kVideoGetSet,
                              &new_entry<video_new>,
                              {{Py_sq_length, reinterpret_cast<void*>(&video_len)},
                               {Py_tp_iter, reinterpret_cast<void*>(&video_iter)}}};
  return spec;
}

// --- ParallaxFrames -----------------------------------------------------------------------------

PyObject* frames_iter(PyObject* self) noexcept {
  // The iterator is its own iterator, returned with a new reference once the shared borrow is
  // obtained. A failed borrow is returned as the error.
  return entry([&]() -> PyResult<Ref> {
    QUORB_ASSIGN_OR_RETURN(auto borrow, instance_of<FramesBox>(self).borrow.shared());
    return Ref::borrow(self);
  });
}

// The next frame, or null without an exception once every frame was handed out.
PyObject* frames_next(PyObject* self) noexcept {
  // The function is noexcept, so a C++ exception from drawing is turned into a Python exception
  // here rather than escaping.
  try {
    PyResult<Ref> r = [&]() -> PyResult<Ref> {
      QUORB_ASSIGN_OR_RETURN(auto borrow, instance_of<FramesBox>(self).borrow.exclusive());
      FramesBox& frames = value_of<FramesBox>(self);
      const pl::Parallax& film = film_of(frames.video.get());
      // An empty Ref releases to null with no exception set, which ends a Python for loop.
      if (frames.next >= film.frame_count()) return Ref();
      // The index moves on before drawing, so a frame whose drawing fails is not retried; the next
      // call goes on to the following frame.
      const std::uint64_t index = frames.next++;
      return drawn_array(film, index, "rgb");
    }();
    // On an error the exception is already set, so null is returned as is.
    return r ? r->release() : nullptr;
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

// No methods, getters or constructor are given; iterators of this class are made only by
// video_iter.
const ClassSpec& frames_spec() {
  static const ClassSpec spec{"quorb.ParallaxFrames",
                              "The frames of a [`PyParallaxVideo`], in order, as RGB numpy arrays.",
                              nullptr,
                              nullptr,
                              nullptr,
                              {{Py_tp_iter, reinterpret_cast<void*>(&frames_iter)},
                               {Py_tp_iternext, reinterpret_cast<void*>(&frames_next)}}};
  return spec;
}

}  // namespace

// The classes are added in the order ParallaxVideo, then ParallaxFrames.
PyResult<void> add_video_classes(PyObject* module) {
  QUORB_TRY(add_class(module, class_type<VideoBox>(video_spec())));
  return add_class(module, class_type<FramesBox>(frames_spec()));
}

}  // namespace quorb_py::parallax
