// The keyword options of the parallax video classes: Python values to scene and video options.
#pragma once

#include <utility>

#include "quorb_parallax/scene_options.hpp"
#include "quorb_parallax/video_options.hpp"
#include "quorb_py/binding/binding.hpp"

namespace quorb_py::parallax {

/// The credit line `watermark=True` draws.
inline constexpr const char* kCreditLine = "made with quorb \xC2\xB7 quorb.org";

/// The scene and video options a keyword dictionary gives (null: none given), from fixed
/// defaults; the first refused keyword raises. Lock held.
[[nodiscard]] binding::PyResult<
    std::pair<quorb_parallax::pipeline::SceneOptions, quorb_parallax::pipeline::VideoOptions>>
options(PyObject* keywords);

/// One pair of reals from a Python sequence of length two.
[[nodiscard]] binding::PyResult<std::pair<double, double>> pair(PyObject* value);

/// True when `name` is one of the keywords that shape the prepared scene.
[[nodiscard]] bool is_scene_option(std::string_view name) noexcept;

}  // namespace quorb_py::parallax
