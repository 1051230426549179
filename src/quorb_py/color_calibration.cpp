// Python colour calibration.
#include "quorb_py/rows.hpp"

namespace quorb_py::color_calibration {

binding::PyResult<void> register_module(PyObject*) {
  return {};
}

}  // namespace quorb_py::color_calibration
