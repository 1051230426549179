// Python colour composition functions.
#include "quorb_py/rows.hpp"

namespace quorb_py::color {

binding::PyResult<void> register_module(PyObject*) {
  return {};
}

}  // namespace quorb_py::color
