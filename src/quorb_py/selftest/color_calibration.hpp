// The colour-calibration engine steps the test module exposes to pytest.
#pragma once

#include "quorb_py/binding/binding.hpp"

namespace quorb_py::selftest {

/// Adds color_measure, color_refine_centroid, color_move, color_measure_fwhm and color_fit.
[[nodiscard]] binding::PyResult<void> add_color_calibration(PyObject* module);

}  // namespace quorb_py::selftest
