// ParallaxVideo.write's body: a video file through ffmpeg or a folder of PNG frames.
#pragma once

#include "quorb_parallax/encode/write.hpp"
#include "quorb_py/binding/binding.hpp"

namespace quorb_py::parallax {

/// The text signature and docstring of `write`.
inline constexpr const char* kWriteDoc =
    "write($self, output, *, encoder=\"auto\", codec=\"h264\", ffmpeg=None, progress=None, "
    "cancel=None)\n--\n\n"
    "Write the video to `output`: an MP4 through ffmpeg (\"auto\",\n"
    "\"ffmpeg\") in `codec` \"h264\" or \"hevc\", or numbered PNG frames in the\n"
    "`output` directory (\"png\").\n"
    "Returns True when written and False when `cancel()` returned True; Ctrl-C\n"
    "raises KeyboardInterrupt.";

/// Writes every frame of `source` as `args` and `kwargs` ask (output, encoder, codec, ffmpeg,
/// progress, cancel); True when written, False when `cancel()` said stop. Lock held on entry
/// and exit, released for the frame loop.
[[nodiscard]] binding::PyResult<binding::Ref> write(
    const quorb_parallax::encode::FrameSource& source, std::uint32_t fps, PyObject* args,
    PyObject* kwargs);

}  // namespace quorb_py::parallax
