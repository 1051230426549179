// Python photo metadata: read_photo_metadata.
#include "quorb_py/rows.hpp"

namespace quorb_py::photo_metadata {

binding::PyResult<void> add_read_photo_metadata(PyObject*) {
  return {};
}

}  // namespace quorb_py::photo_metadata
