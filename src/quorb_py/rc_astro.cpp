// Python external processing tools.
#include "quorb_py/rows.hpp"

namespace quorb_py::rc_astro {

binding::PyResult<void> register_module(PyObject*) {
  return {};
}

}  // namespace quorb_py::rc_astro
