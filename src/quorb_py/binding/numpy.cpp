// The one translation unit that imports NumPy's array interface.
#define QUORB_NUMPY_IMPORTING
#include "quorb_py/binding/numpy.hpp"

namespace quorb_py::binding {

PyResult<void> ensure_numpy() {
  if (PyArray_ImportNumPyAPI() < 0) return raised();
  return {};
}

}  // namespace quorb_py::binding
