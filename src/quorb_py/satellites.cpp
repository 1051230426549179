// Python satellite prediction classes.
#include "quorb_py/rows.hpp"

namespace quorb_py::satellites {

binding::PyResult<void> add_satellite_catalog(PyObject*) {
  return {};
}
binding::PyResult<void> add_satellite_track(PyObject*) {
  return {};
}
binding::PyResult<void> add_track_sample(PyObject*) {
  return {};
}
binding::PyResult<void> add_track_search_result(PyObject*) {
  return {};
}

}  // namespace quorb_py::satellites
