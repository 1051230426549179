// Python image-processing functions.
#include "quorb_py/rows.hpp"

namespace quorb_py::imgproc {

binding::PyResult<void> register_module(PyObject*) {
  return {};
}

}  // namespace quorb_py::imgproc
