// NumPy image conversion helpers.
#include "quorb_py/arrays.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "quorb_py/numpy.hpp"

namespace quorb_py::arrays {

using binding::PyResult;
using binding::raise;
using binding::raised;
using binding::Ref;

namespace {

PyArrayObject* as_array(const F32Array& a) {
  return reinterpret_cast<PyArrayObject*>(a.array.get());
}

// Shape checks of outgoing arrays; these failures are faults of the calling binding.
PyResult<void> check_shape(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                           std::size_t samples, npy_intp* dims, int* nd) {
  const std::uint64_t axes[3] = {height, width, channels};
  *nd = channels == 1 ? 2 : 3;
  std::uint64_t nonzero = 1;
  bool overflow = false;
  bool any_zero = false;
  for (int i = 0; i < *nd; ++i) {
    if (axes[i] == 0) {
      any_zero = true;
      continue;
    }
    if (__builtin_mul_overflow(nonzero, axes[i], &nonzero) ||
        nonzero > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      overflow = true;
  }
  if (overflow) return raise(PyExc_RuntimeError, "ShapeError/Overflow: arithmetic overflow");
  const std::uint64_t total = any_zero ? 0 : nonzero;
  if (total > samples)
    return raise(PyExc_RuntimeError, "ShapeError/OutOfBounds: out of bounds indexing");
  if (total < samples)
    return raise(PyExc_RuntimeError, "ShapeError/IncompatibleShape: incompatible shapes");
  for (int i = 0; i < *nd; ++i) dims[i] = static_cast<npy_intp>(axes[i]);
  return {};
}

template <typename T>
void free_owner(PyObject* capsule) {
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "quorb.array_buffer"));
}

// A C-ordered array over the vector's buffer; a capsule owning the vector is its base.
template <typename T>
PyResult<Ref> adopt(std::vector<T> samples, int type_num, npy_intp* dims, int nd) {
  QUORB_TRY(ensure_numpy());
  auto owned = std::make_unique<std::vector<T>>(std::move(samples));
  void* data = owned->empty() ? nullptr : owned->data();
  Ref arr = Ref::steal(
      PyArray_New(&PyArray_Type, nd, dims, type_num, nullptr, data, 0, NPY_ARRAY_CARRAY, nullptr));
  if (!arr) return raised();
  if (!data) return arr;  // NumPy owns its own empty buffer
  Ref capsule = Ref::steal(PyCapsule_New(owned.get(), "quorb.array_buffer", &free_owner<T>));
  if (!capsule) return raised();
  owned.release();
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), capsule.release()) != 0)
    return raised();
  return arr;
}

}  // namespace

PyResult<FloatImageView> float_image_view(const F32Array& array) {
  PyArrayObject* a = as_array(array);
  const int nd = PyArray_NDIM(a);
  const npy_intp* dims = PyArray_DIMS(a);
  std::uint64_t channels = 0;
  if (nd == 2) {
    channels = 1;
  } else if (nd == 3 && dims[2] == 3) {
    channels = 3;
  } else {
    return raise(PyExc_ValueError,
                 "image arrays must have shape (height, width) or (height, width, 3)");
  }
  if (!PyArray_IS_C_CONTIGUOUS(a) || PyArray_DATA(a) == nullptr)
    return raise(PyExc_ValueError, "image arrays must be C-contiguous");
  FloatImageView v;
  v.height = static_cast<std::uint64_t>(dims[0]);
  v.width = static_cast<std::uint64_t>(dims[1]);
  v.channels = channels;
  v.len = static_cast<std::uint64_t>(PyArray_SIZE(a));
  v.data = std::span<const float>(static_cast<const float*>(PyArray_DATA(a)), v.len);
  return v;
}

PyResult<quorb_stacking::image::LinearImage> linear_image(F32Array array) {
  F32Array held = std::move(array);  // dropped when this function returns, on every path
  QUORB_ASSIGN_OR_RETURN(FloatImageView v, float_image_view(held));
  std::vector<float> samples(v.data.begin(), v.data.end());
  auto image =
      quorb_stacking::image::LinearImage::create(v.width, v.height, v.channels, std::move(samples));
  if (!image) return raise(PyExc_ValueError, image.error().message());
  return std::move(*image);
}

PyResult<Ref> float_array(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                          std::vector<float> samples) {
  npy_intp dims[3];
  int nd = 0;
  QUORB_TRY(check_shape(width, height, channels, samples.size(), dims, &nd));
  return adopt(std::move(samples), NPY_FLOAT32, dims, nd);
}

PyResult<Ref> u32_array(std::span<const std::uint32_t> samples, std::uint64_t width,
                        std::uint64_t height, std::uint64_t channels) {
  npy_intp dims[3];
  int nd = 0;
  QUORB_TRY(check_shape(width, height, channels, samples.size(), dims, &nd));
  return adopt(std::vector<std::uint32_t>(samples.begin(), samples.end()), NPY_UINT32, dims, nd);
}

}  // namespace quorb_py::arrays

namespace quorb_py::binding {

PyResult<arrays::F32Array> FromPy<arrays::F32Array>::convert(PyObject* o) {
  QUORB_TRY(ensure_numpy());
  if (!PyArray_Check(o))
    return raise(PyExc_TypeError,
                 "expected a numpy.ndarray of float32, got '" + type_name(o) + "'");
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_TYPE(a) != NPY_FLOAT32 || !PyArray_ISNOTSWAPPED(a)) {
    Ref dtype = Ref::steal(PyObject_GetAttrString(o, "dtype"));
    std::string name = dtype ? display(dtype.get()) : "another type";
    if (!dtype) PyErr_Clear();
    if (PyArray_TYPE(a) == NPY_FLOAT32) name = "non-native byte order float32";
    return raise(PyExc_TypeError, "expected a numpy.ndarray of float32, got an array of " + name);
  }
  return arrays::F32Array{Ref::borrow(o)};
}

}  // namespace quorb_py::binding
