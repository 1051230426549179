// Python star measurement and tilt analysis.
#include "quorb_py/rows.hpp"

namespace quorb_py::stars {

binding::PyResult<void> register_module(PyObject*) {
  return {};
}

}  // namespace quorb_py::stars
