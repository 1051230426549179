// Python catalog download: fetch_catalogs.
#include "quorb_py/rows.hpp"

namespace quorb_py::download {

binding::PyResult<void> add_fetch_catalogs(PyObject*) {
  return {};
}

}  // namespace quorb_py::download
