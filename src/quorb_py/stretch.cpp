// Python stretch.
#include "quorb_py/rows.hpp"

namespace quorb_py::stretch {

binding::PyResult<void> register_module(PyObject*) {
  return {};
}

}  // namespace quorb_py::stretch
