// Python astrometry classes and star detection: Star, Wcs, Solution, detect.
#include "quorb_py/rows.hpp"

namespace quorb_py::astrometry {

binding::PyResult<void> add_star(PyObject*) {
  return {};
}
binding::PyResult<void> add_wcs(PyObject*) {
  return {};
}
binding::PyResult<void> add_solution(PyObject*) {
  return {};
}
binding::PyResult<void> add_detect(PyObject*) {
  return {};
}

}  // namespace quorb_py::astrometry
