// Python parallax video.
#include "quorb_py/rows.hpp"

namespace quorb_py::parallax {

binding::PyResult<void> register_module(PyObject*) {
  return {};
}

}  // namespace quorb_py::parallax
