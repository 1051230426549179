// The parallax binding pieces the test module exposes to pytest before the video classes.
#pragma once

#include "quorb_py/binding/binding.hpp"

namespace quorb_py::selftest {

/// Adds parallax_options, parallax_image and parallax_write.
[[nodiscard]] binding::PyResult<void> add_parallax(PyObject* module);

}  // namespace quorb_py::selftest
