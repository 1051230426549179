// The output kind, the codec and the frame loop of ParallaxVideo.write.
#include "quorb_py/parallax_write.hpp"

#include "quorb_base/debug_text.hpp"
#include "quorb_base/text.hpp"
#include "quorb_py/parallax_callbacks.hpp"

namespace quorb_py::parallax {

using namespace binding;
namespace encode = quorb_parallax::encode;

namespace {

// Only output is required; every parameter after it may be omitted.
constexpr Param kWriteParams[] = {{"output"},
                                  {"encoder", kOptional},
                                  {"codec", kOptional},
                                  {"ffmpeg", kOptional},
                                  {"progress", kOptional},
                                  {"cancel", kOptional}};
// One parameter is accepted positionally; the rest must be passed by keyword.
constexpr Signature kWriteSig{"write", kWriteParams, 1};

}  // namespace

PyResult<Ref> write(const encode::FrameSource& source, std::uint32_t fps, PyObject* args,
                    PyObject* kwargs) {
  QUORB_ASSIGN_OR_RETURN(Args a, parse_args(kWriteSig, args, kwargs));
  QUORB_ASSIGN_OR_RETURN(std::filesystem::path output, a.get<std::filesystem::path>(0));
  QUORB_ASSIGN_OR_RETURN(std::string encoder, a.get<std::string>(1, "auto"));
  QUORB_ASSIGN_OR_RETURN(std::string codec, a.get<std::string>(2, "h264"));
  QUORB_ASSIGN_OR_RETURN(std::optional<std::filesystem::path> program,
                         a.get<std::optional<std::filesystem::path>>(3, std::nullopt));
  // A progress or cancel given as None is treated as absent.
  PyObject* progress = a.has(4) && a.object(4) != Py_None ? a.object(4) : nullptr;
  PyObject* cancel = a.has(5) && a.object(5) != Py_None ? a.object(5) : nullptr;

  const std::uint32_t width = source.width(), height = source.height();
  std::expected<std::unique_ptr<encode::FrameSink>, encode::Error> sink;
  // png writes a folder of frames and ignores codec and ffmpeg. auto and ffmpeg both encode a
  // video through the program that ffmpeg names, or through ffmpeg when it is None.
  if (encoder == "png") {
    sink = encode::open_frame_folder(output, width, height);
  } else if (encoder == "auto" || encoder == "ffmpeg") {
    const std::optional<encode::Codec> chosen = encode::parse_codec(codec);
    // The message shows the codec trimmed and lower-cased, so " VP9 " is reported as vp9.
    if (!chosen)
      return raise(PyExc_ValueError,
                   "the codec is h264 or hevc; got " +
                       quorb_base::to_ascii_lower(quorb_base::trim_unicode_white_space(codec)));
    sink = encode::open_video(output, width, height, fps, *chosen,
                              program ? program->string() : std::string("ffmpeg"));
  } else {
    return raise(PyExc_ValueError, "encoder must be \"auto\", \"ffmpeg\" or \"png\"; got " +
                                       quorb_base::debug_quoted(encoder));
  }
  // A failure to open the output raises RuntimeError before any frame is rendered.
  if (!sink) return raise(PyExc_RuntimeError, sink.error().message());

  FirstError error;
  std::expected<bool, quorb_parallax::Error> result;
  {
    // The callables are held (new references) for the call and released under the lock.
    const Ref hold_cancel = Ref::borrow(cancel);
    Reporter reporter(progress, error);
    encode::FrameProgress on_frame;
    // With no progress callable, no per-frame callback is installed at all.
    if (!reporter.empty())
      on_frame = [&](std::uint64_t done, std::uint64_t total) {
        reporter(Progress{Progress::Kind::kFrame, {}, done, total});
      };
    // The frame loop runs with the lock released; cancel is polled through stop_requested, which
    // records the first exception it meets in error.
    result = without_gil([&] {
      return encode::write_frames(source, std::move(*sink), on_frame,
                                  [&] { return stop_requested(cancel, error); });
    });
  }
  // A parked callback exception is raised first, so it wins over the engine error it caused.
  QUORB_TRY(error.restore());
  if (!result) return raise(PyExc_RuntimeError, result.error().message());
  return to_python(*result);
}

}  // namespace quorb_py::parallax
