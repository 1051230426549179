// The ParallaxVideo and ParallaxFrames classes of the parallax video group.
#pragma once

#include "quorb_py/binding/binding.hpp"

namespace quorb_py::parallax {

/// Adds the class ParallaxVideo, then the class ParallaxFrames; stops at the first failure.
[[nodiscard]] binding::PyResult<void> add_video_classes(PyObject* module);

}  // namespace quorb_py::parallax
