// Python background model: BackgroundModel and fit_background.
#include "quorb_py/rows.hpp"

namespace quorb_py::background {

binding::PyResult<void> add_background_model(PyObject*) {
  return {};
}
binding::PyResult<void> add_fit_background(PyObject*) {
  return {};
}

}  // namespace quorb_py::background
