// Test hooks of the parallax bindings: the keyword reader's records as dicts, the image
// arguments as arrays, and write over a synthetic frame source.
#include "quorb_py/selftest/parallax.hpp"

#include <chrono>
#include <thread>

#include "quorb_py/arrays.hpp"
#include "quorb_py/parallax_images.hpp"
#include "quorb_py/parallax_options.hpp"
#include "quorb_py/parallax_write.hpp"

namespace quorb_py::selftest {
namespace {

using namespace binding;
using quorb_parallax::pipeline::SceneOptions;
using quorb_parallax::pipeline::TourStop;
using quorb_parallax::pipeline::VideoOptions;

// An absent point becomes None, and a present one becomes a two-element tuple in (first, second)
// order.
PyResult<Ref> point(const std::optional<std::pair<double, double>>& p) {
  if (!p) return none();
  return tuple_of({to_python(p->first), to_python(p->second)});
}

// An absent path becomes None, and a present one becomes the str from path::string(), so Python
// can compare it with plain strings.
PyResult<Ref> path(const std::optional<std::filesystem::path>& p) {
  if (!p) return none();
  return to_python(p->string());
}

// Collects key/value pairs into one dict through chained set calls. The first failure of any kind
// latches ok_ to false: allocating the dict, a value whose conversion failed, or an insertion.
// Each later set then does nothing, and done() reports the failure once instead of returning a
// half-filled dict.
class DictBuilder {
 public:
  // PyDict_New can return null. d_ is then empty, and both set and done check it rather than
  // dereferencing it.
  DictBuilder() : d_(Ref::steal(PyDict_New())) {}
  // The value has already been converted before set runs. After an earlier failure it is still
  // built and then dropped, and only the first error decides the result.
  DictBuilder& set(const char* key, PyResult<Ref> value) {
    if (ok_ && d_ && value && PyDict_SetItemString(d_.get(), key, value->get()) == 0) return *this;
    ok_ = false;
    return *this;
  }
  // Returns raised() on any failure, relying on the error that the failed step left pending.
  PyResult<Ref> done() {
    if (!ok_ || !d_) return raised();
    return d_;
  }

 private:
  // The dict under construction. It is null only if allocation failed.
  Ref d_;
  // Set to false by the first failed step and never set back to true.
  bool ok_ = true;
};

// One TourStop as a dict keyed by field name. Its focus goes through point(), so a stop without a
// focus reports None.
PyResult<Ref> stop_dict(const TourStop& s) {
  return DictBuilder()
      .set("focus", point(s.focus))
      .set("depth", to_python(s.depth))
      .set("title", to_python(s.title))
      .set("dolly", to_python(s.dolly))
      .set("zoom", to_python(s.zoom))
      .set("turn", to_python(s.turn))
      .set("pan", to_python(s.pan))
      .set("travel", to_python(s.travel))
      .set("hold", to_python(s.hold))
      .set("spin", to_python(s.spin))
      .set("push", to_python(s.push))
      .done();
}

// The scene options as a dict. Optional paths and points become None when absent, and the
// small_stars flag is reported as the string "drop" when true and "field" when false.
PyResult<Ref> scene_dict(const SceneOptions& s) {
  return DictBuilder()
      .set("distance_pc", to_python(s.distance_pc))
      .set("distance_focus", point(s.distance_focus))
      .set("unmatched_distance_pc", to_python(s.unmatched_distance_pc))
      .set("objects", path(s.objects))
      .set("object_distances", path(s.object_distances))
      .set("star_distances", path(s.star_distances))
      .set("gaia_cache", path(s.gaia_cache))
      .set("gaia_max_mag", to_python(s.gaia_max_mag))
      .set("online", to_python(s.online))
      .set("max_stars", to_python(s.max_stars))
      .set("small_stars", to_python(s.small_stars ? "drop" : "field"))
      .set("keep_galaxies", to_python(s.keep_galaxies))
      .set("dust", to_python(s.dust))
      .set("dust_opacity", to_python(s.dust_opacity))
      .done();
}

// The video options as a dict, with each enum turned into a string. Every start other than kFocus
// reads "whole", every easing other than kInOut reads "linear", and every quality other than
// kStandard reads "high".
PyResult<Ref> video_dict(const VideoOptions& o) {
  // Stays None unless an auto tour is set. A failure while building the nested dict is handed to
  // the outer builder through set, which then fails as a whole.
  PyResult<Ref> auto_tour = none();
  if (o.auto_tour)
    auto_tour = DictBuilder()
                    .set("targets", to_python(o.auto_tour->targets))
                    .set("hold", to_python(o.auto_tour->hold))
                    .set("motion", to_python(o.auto_tour->motion))
                    .done();
  // Width and height are widened to unsigned long long before conversion. rotate_deg becomes a
  // 2-tuple and label_color becomes a 3-tuple.
  return DictBuilder()
      .set("focus", point(o.focus))
      .set("start", to_python(o.start == VideoOptions::Start::kFocus ? "focus" : "whole"))
      .set("dolly", to_python(o.dolly))
      .set("truck", to_python(o.truck))
      .set("truck_angle_deg", to_python(o.truck_angle_deg))
      .set("pan", to_python(o.pan))
      .set("zoom", to_python(o.zoom))
      .set("zoom_end", to_python(o.zoom_end))
      .set("rotate_deg", tuple_of({to_python(o.rotate_deg[0]), to_python(o.rotate_deg[1])}))
      .set("easing", to_python(o.easing == VideoOptions::Easing::kInOut ? "in_out" : "linear"))
      .set("quality",
           to_python(o.quality == VideoOptions::Quality::kStandard ? "standard" : "high"))
      .set("growth_limit", to_python(o.growth_limit))
      .set("fade_from", to_python(o.fade_from))
      .set("tour", list_of(o.tour, stop_dict))
      .set("auto_tour", std::move(auto_tour))
      .set("tour_glide", to_python(o.tour_glide))
      .set("tour_titles", to_python(o.tour_titles))
      .set("tour_loop", to_python(o.tour_loop))
      .set("size", tuple_of({to_python(static_cast<unsigned long long>(o.width)),
                             to_python(static_cast<unsigned long long>(o.height))}))
      .set("seconds", to_python(o.move_seconds))
      .set("fps", to_python(o.fps))
      .set("overlay", to_python(o.overlay))
      .set("overlay_density", to_python(o.overlay_density))
      .set("labels", list_of(o.labels,
                             [](const quorb_parallax::pipeline::CustomLabel& l) {
                               // Each custom label becomes an (x, y, radius, text) tuple, in that
                               // order.
                               return tuple_of({to_python(l.x), to_python(l.y), to_python(l.radius),
                                                to_python(l.text)});
                             }))
      .set("label_color", tuple_of({to_python(o.label_color[0]), to_python(o.label_color[1]),
                                    to_python(o.label_color[2])}))
      .set("watermark", to_python(o.watermark))
      .done();
}

// parallax_options(**options) -> (scene dict, video dict)
PyResult<Ref> parallax_options(PyObject*, PyObject* args, PyObject* kwargs) {
  // Rejects any positional argument. A null or empty args tuple passes, and kwargs goes on to
  // parallax::options as given.
  if (args && PyTuple_Size(args) != 0)
    return raise(PyExc_TypeError, "parallax_options() takes keyword arguments only");
  // records pairs the scene options (first) with the video options (second).
  QUORB_ASSIGN_OR_RETURN(auto records, parallax::options(kwargs));
  return tuple_of({scene_dict(records.first), video_dict(records.second)});
}

// Both parameters are required and may be given by position or by keyword.
constexpr Param kImageParams[] = {{"value"}, {"name"}};
constexpr Signature kImageSig{"parallax_image", kImageParams, 2};

// parallax_image(value, name) -> float32 array (h, w, 3)
PyResult<Ref> parallax_image(PyObject*, PyObject* args, PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kImageSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(std::string name, a.get<std::string>(1));
  QUORB_ASSIGN_OR_RETURN(parallax::ImageArgument arg,
                         parallax::image_argument(a.object(0), name.c_str()));
  // pixels() runs with the lock released, so image_argument must already have taken everything it
  // needs from the Python value. arg is consumed by the move and must not be used afterwards.
  auto pixels = without_gil([&] { return std::move(arg).pixels(); });
  // A decoding failure's message becomes a ValueError.
  if (!pixels) return raise(PyExc_ValueError, pixels.error());
  // Hands the sample vector over to build a height × width × 3 float array.
  return arrays::float_array(pixels->width, pixels->height, 3, std::move(pixels->samples));
}

// Smooth frames whose bytes depend on the index, drawn after an optional pause.
class Pattern final : public quorb_parallax::encode::FrameSource {
 public:
  // Holds the frame count, size and per-frame delay. It reads nothing from Python, so frame() can
  // run without the lock.
  Pattern(std::uint64_t n, std::uint32_t w, std::uint32_t h, double delay)
      : n_(n), w_(w), h_(h), delay_(delay) {}
  std::uint64_t frame_count() const override { return n_; }
  std::uint32_t width() const override { return w_; }
  std::uint32_t height() const override { return h_; }
  // Sleeps delay_ seconds before each frame, and not at all when delay_ is zero or negative, so a
  // caller can make every frame slow. The index is not checked against frame_count().
  std::expected<std::vector<std::uint8_t>, quorb_parallax::Error> frame(
      std::uint64_t index) const override {
    if (delay_ > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay_));
    // The size is computed in size_t because the product can exceed 32 bits. For example, 40000 ×
    // 40000 × 3 = 4.8e9, which is above the uint32 limit.
    std::vector<std::uint8_t> bytes(std::size_t{w_} * h_ * 3);
    for (std::uint32_t y = 0; y < h_; ++y)
      for (std::uint32_t x = 0; x < w_; ++x) {
        // Pixels are packed row by row at three bytes each, so (x, y) starts at byte (y·w + x)·3.
        std::uint8_t* p = &bytes[(std::size_t{y} * w_ + x) * 3];
        // Red varies with column and frame. For x = 10 at index 3 it is (20 + 12) % 256 = 32.
        // Green depends only on the row: y = 100 gives 300 % 256 = 44. Blue depends only on the
        // frame: index 20 gives (100 + 160) % 256 = 4.
        p[0] = static_cast<std::uint8_t>((x * 2 + index * 4) % 256);
        p[1] = static_cast<std::uint8_t>((y * 3) % 256);
        p[2] = static_cast<std::uint8_t>((100 + index * 8) % 256);
      }
    return bytes;
  }

 private:
  // Number of frames reported by frame_count().
  std::uint64_t n_;
  std::uint32_t w_, h_;
  // Seconds slept before each frame is drawn.
  double delay_;
};

// parallax_write(width, height, frames, fps, delay, output, **write keywords)
PyResult<Ref> parallax_write(PyObject*, PyObject* args, PyObject* kwargs) {
  // Requires at least five positional items. Everything from index 5 onward, possibly nothing, is
  // forwarded as a tuple together with the keywords.
  if (!args || PyTuple_Size(args) < 5)
    return raise(PyExc_TypeError, "parallax_write(width, height, frames, fps, delay, output, ...)");
  // PyTuple_GetItem returns borrowed references. The length check above guarantees that indices 0
  // to 4 exist.
  QUORB_ASSIGN_OR_RETURN(auto w, FromPy<std::uint32_t>::convert(PyTuple_GetItem(args, 0)));
  QUORB_ASSIGN_OR_RETURN(auto h, FromPy<std::uint32_t>::convert(PyTuple_GetItem(args, 1)));
  QUORB_ASSIGN_OR_RETURN(auto n, FromPy<std::uint64_t>::convert(PyTuple_GetItem(args, 2)));
  QUORB_ASSIGN_OR_RETURN(auto fps, FromPy<std::uint32_t>::convert(PyTuple_GetItem(args, 3)));
  QUORB_ASSIGN_OR_RETURN(auto delay, FromPy<double>::convert(PyTuple_GetItem(args, 4)));
  // PyTuple_GetSlice returns a new reference, and checked turns a null result into a failure.
  QUORB_ASSIGN_OR_RETURN(Ref rest, checked(PyTuple_GetSlice(args, 5, PyTuple_Size(args))));
  // The source lives on this stack frame, so parallax::write may use it only until it returns.
  const Pattern source(n, w, h, delay);
  return parallax::write(source, fps, rest.get(), kwargs);
}

// parallax_pattern_frame(width, height, index) -> the synthetic frame as bytes
PyResult<Ref> parallax_pattern_frame(PyObject*, PyObject* args, PyObject*) {
  QUORB_ASSIGN_OR_RETURN(auto w, FromPy<std::uint32_t>::convert(PyTuple_GetItem(args, 0)));
  QUORB_ASSIGN_OR_RETURN(auto h, FromPy<std::uint32_t>::convert(PyTuple_GetItem(args, 1)));
  QUORB_ASSIGN_OR_RETURN(auto i, FromPy<std::uint64_t>::convert(PyTuple_GetItem(args, 2)));
  // A frame count of index + 1 makes the index in range, and a delay of 0 skips the sleep.
  // Pattern::frame has no error path, so the result is dereferenced directly.
  auto bytes = Pattern(i + 1, w, h, 0).frame(i);
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                           static_cast<Py_ssize_t>(bytes->size())));
}

// Has no null sentinel because add_function registers the entries one at a time. kCounterMethods,
// by contrast, is a type's method table and ends with a sentinel.
PyMethodDef kParallaxFunctions[] = {
    function_def<parallax_options>("parallax_options", "parallax_options(**options)\n--\n\n"),
    function_def<parallax_image>("parallax_image", "parallax_image(value, name)\n--\n\n"),
    function_def<parallax_write>("parallax_write",
                                 "parallax_write(width, height, frames, fps, delay, output, "
                                 "**write_keywords)\n--\n\n"),
    function_def<parallax_pattern_frame>("parallax_pattern_frame",
                                         "parallax_pattern_frame(width, height, index)\n--\n\n"),
};

}  // namespace

// Registers each entry in order and stops at the first failure. Entries added before that failure
// stay on the module.
PyResult<void> add_parallax(PyObject* module) {
  for (PyMethodDef& def : kParallaxFunctions) QUORB_TRY(add_function(module, &def));
  return {};
}

}  // namespace quorb_py::selftest
