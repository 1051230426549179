// Python deconvolution.
#include "quorb_py/rows.hpp"

namespace quorb_py::deconvolution {

binding::PyResult<void> register_module(PyObject*) {
  return {};
}

}  // namespace quorb_py::deconvolution
