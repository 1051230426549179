// NumPy uint8, float64 and int32 conversion helpers.
#include "quorb_py/arrays_u8.hpp"

#include "quorb_py/binding/ndarray.hpp"

namespace quorb_py::arrays {

using binding::PyResult;
using binding::raise;
using binding::raised;
using binding::Ref;

PyResult<Ref> u8_array(std::uint64_t width, std::uint64_t height,
                       std::vector<std::uint8_t> samples) {
  // Channels 1 makes the shape (height, width). The vector's storage passes to the array with
  // ownership.
  return binding::adopt_buffer(std::move(samples), NPY_UINT8, width, height, 1);
}

PyResult<Ref> f64_array(std::uint64_t width, std::uint64_t height, std::vector<double> samples) {
  // Same as u8_array but for float64 samples: one channel, shape (height, width), storage taken
  // over.
  return binding::adopt_buffer(std::move(samples), NPY_FLOAT64, width, height, 1);
}

PyResult<Ref> i32_array(std::uint64_t rows, std::uint64_t columns,
                        std::span<const std::int32_t> samples) {
  // adopt_buffer takes width before height, so columns is passed first and rows second. A request
  // for 2 rows and 5 columns gives shape (2, 5). The span is borrowed, so it is copied first.
  return binding::adopt_buffer(std::vector<std::int32_t>(samples.begin(), samples.end()), NPY_INT32,
                               columns, rows, 1);
}

}  // namespace quorb_py::arrays

namespace quorb_py::binding {

PyResult<arrays::U8Array> FromPy<arrays::U8Array>::convert(PyObject* o) {
  // accept_array enforces the dtype; the returned reference moves into the wrapper, which keeps
  // the argument held.
  QUORB_ASSIGN_OR_RETURN(Ref r, accept_array(o, {NPY_UINT8, "uint8"}));
  return arrays::U8Array{std::move(r)};
}

PyResult<arrays::F64Array> FromPy<arrays::F64Array>::convert(PyObject* o) {
  QUORB_ASSIGN_OR_RETURN(Ref r, accept_array(o, {NPY_FLOAT64, "float64"}));
  return arrays::F64Array{std::move(r)};
}

PyResult<arrays::I32Array> FromPy<arrays::I32Array>::convert(PyObject* o) {
  // The int32 rule goes through the same accept_array path as the other dtypes.
  QUORB_ASSIGN_OR_RETURN(Ref r, accept_array(o, {NPY_INT32, "int32"}));
  return arrays::I32Array{std::move(r)};
}

}  // namespace quorb_py::binding
