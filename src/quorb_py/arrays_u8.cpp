// NumPy uint8, float64 and int32 conversion helpers.
#include "quorb_py/arrays_u8.hpp"

#include <memory>
#include <string>

#include "quorb_py/numpy.hpp"

namespace quorb_py::arrays {

using binding::PyResult;
using binding::raise;
using binding::raised;
using binding::Ref;

namespace {

template <typename T>
void free_owner(PyObject* capsule) {
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "quorb.array_buffer"));
}

PyResult<void> check_count(std::uint64_t a, std::uint64_t b, std::size_t samples) {
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(a, b, &total) || total > static_cast<std::uint64_t>(INT64_MAX))
    return raise(PyExc_RuntimeError, "ShapeError/Overflow: arithmetic overflow");
  if (total > samples)
    return raise(PyExc_RuntimeError, "ShapeError/OutOfBounds: out of bounds indexing");
  if (total < samples)
    return raise(PyExc_RuntimeError, "ShapeError/IncompatibleShape: incompatible shapes");
  return {};
}

// A C-ordered (height, width) array over the vector's buffer, owned through a capsule base.
template <typename T>
PyResult<Ref> adopt(std::vector<T> samples, int type_num, std::uint64_t width,
                    std::uint64_t height) {
  QUORB_TRY(ensure_numpy());
  QUORB_TRY(check_count(width, height, samples.size()));
  npy_intp dims[2] = {static_cast<npy_intp>(height), static_cast<npy_intp>(width)};
  auto owned = std::make_unique<std::vector<T>>(std::move(samples));
  void* data = owned->empty() ? nullptr : owned->data();
  Ref arr = Ref::steal(
      PyArray_New(&PyArray_Type, 2, dims, type_num, nullptr, data, 0, NPY_ARRAY_CARRAY, nullptr));
  if (!arr) return raised();
  if (!data) return arr;
  Ref capsule = Ref::steal(PyCapsule_New(owned.get(), "quorb.array_buffer", &free_owner<T>));
  if (!capsule) return raised();
  owned.release();
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), capsule.release()) != 0)
    return raised();
  return arr;
}

// Accepts a native-order array of the given type (or an equivalent one), else a TypeError.
PyResult<Ref> accept(PyObject* o, int type_num, const char* name) {
  QUORB_TRY(ensure_numpy());
  if (!PyArray_Check(o)) {
    return raise(PyExc_TypeError, std::string("expected a numpy.ndarray of ") + name + ", got '" +
                                      binding::type_name(o) + "'");
  }
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (!PyArray_EquivTypenums(PyArray_TYPE(a), type_num) || !PyArray_ISNOTSWAPPED(a)) {
    std::string dtype = "another type";
    if (PyArray_EquivTypenums(PyArray_TYPE(a), type_num)) {
      dtype = std::string("non-native byte order ") + name;
    } else if (Ref d = Ref::steal(PyObject_GetAttrString(o, "dtype"))) {
      dtype = binding::display(d.get());
    } else {
      PyErr_Clear();
    }
    return raise(PyExc_TypeError,
                 std::string("expected a numpy.ndarray of ") + name + ", got an array of " + dtype);
  }
  return Ref::borrow(o);
}

}  // namespace

ArrayFacts facts_of(const Ref& array) {
  auto* a = reinterpret_cast<PyArrayObject*>(array.get());
  ArrayFacts f;
  f.data = PyArray_DATA(a);
  f.ndim = PyArray_NDIM(a);
  const npy_intp* dims = PyArray_DIMS(a);
  for (int i = 0; i < f.ndim; ++i) f.dims.push_back(static_cast<std::int64_t>(dims[i]));
  f.c_contiguous = PyArray_IS_C_CONTIGUOUS(a);
  f.size = static_cast<std::uint64_t>(PyArray_SIZE(a));
  return f;
}

PyResult<Ref> u8_array(std::uint64_t width, std::uint64_t height,
                       std::vector<std::uint8_t> samples) {
  return adopt(std::move(samples), NPY_UINT8, width, height);
}

PyResult<Ref> f64_array(std::uint64_t width, std::uint64_t height, std::vector<double> samples) {
  return adopt(std::move(samples), NPY_FLOAT64, width, height);
}

PyResult<Ref> i32_array(std::uint64_t rows, std::uint64_t columns,
                        std::span<const std::int32_t> samples) {
  return adopt(std::vector<std::int32_t>(samples.begin(), samples.end()), NPY_INT32, columns, rows);
}

}  // namespace quorb_py::arrays

namespace quorb_py::binding {

PyResult<arrays::U8Array> FromPy<arrays::U8Array>::convert(PyObject* o) {
  QUORB_ASSIGN_OR_RETURN(Ref r, arrays::accept(o, NPY_UINT8, "uint8"));
  return arrays::U8Array{std::move(r)};
}

PyResult<arrays::F64Array> FromPy<arrays::F64Array>::convert(PyObject* o) {
  QUORB_ASSIGN_OR_RETURN(Ref r, arrays::accept(o, NPY_FLOAT64, "float64"));
  return arrays::F64Array{std::move(r)};
}

PyResult<arrays::I32Array> FromPy<arrays::I32Array>::convert(PyObject* o) {
  QUORB_ASSIGN_OR_RETURN(Ref r, arrays::accept(o, NPY_INT32, "int32"));
  return arrays::I32Array{std::move(r)};
}

}  // namespace quorb_py::binding
