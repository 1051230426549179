// Python calibration matching.
#include "quorb_py/rows.hpp"

namespace quorb_py::calibration {

binding::PyResult<void> register_module(PyObject*) {
  return {};
}

}  // namespace quorb_py::calibration
