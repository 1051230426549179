// The ParallaxVideo and ParallaxFrames classes of the parallax video group.
#pragma once

#include "quorb_py/binding/binding.hpp"

namespace quorb_py::parallax {

/// Sets `dict[key]` to `value`, passing on a failure to make the value.
[[nodiscard]] binding::PyResult<void> set_item(PyObject* dict, const char* key,
                                               binding::PyResult<binding::Ref> value);

/// Adds the class ParallaxVideo, then the class ParallaxFrames; stops at the first failure.
[[nodiscard]] binding::PyResult<void> add_video_classes(PyObject* module);

}  // namespace quorb_py::parallax
