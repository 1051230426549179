// Python stacking classes and functions.
#include "quorb_py/rows.hpp"

namespace quorb_py::stacking {

binding::PyResult<void> register_module(PyObject*) {
  return {};
}

}  // namespace quorb_py::stacking
