// Python star catalogs, blind index and plate solving: StarCatalog, BlindIndex, solve, solve_blind.
#include "quorb_py/rows.hpp"

namespace quorb_py::catalogs {

binding::PyResult<void> add_star_catalog(PyObject*) {
  return {};
}
binding::PyResult<void> add_blind_index(PyObject*) {
  return {};
}
binding::PyResult<void> add_solve(PyObject*) {
  return {};
}
binding::PyResult<void> add_solve_blind(PyObject*) {
  return {};
}

}  // namespace quorb_py::catalogs
