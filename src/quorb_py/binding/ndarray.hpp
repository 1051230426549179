// NumPy plumbing shared by the array helpers: accepting typed arrays and adopting C++ buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quorb_py/binding/binding.hpp"
#include "quorb_py/numpy.hpp"

namespace quorb_py::internal {

/// `o` when it is a NumPy array of `type_num` (or an equivalent type) in native byte order,
/// else TypeError "expected a numpy.ndarray of <name>, got ..."; for an array of another dtype
/// or byte order the message names it and ends "; convert it with arr.astype(np.<name>)".
[[nodiscard]] binding::PyResult<binding::Ref> accept_array(PyObject* o, int type_num,
                                                           const char* name);

/// Checks an outgoing (height, width[, channels]) shape against the sample count (RuntimeError
/// "ShapeError/...") and fills `dims` and `nd`; channels 1 gives a 2-D shape.
[[nodiscard]] binding::PyResult<void> output_shape(std::uint64_t width, std::uint64_t height,
                                                   std::uint64_t channels, std::size_t samples,
                                                   npy_intp* dims, int* nd);

template <typename Buffer>
void free_adopted(PyObject* capsule) {
  delete static_cast<Buffer*>(PyCapsule_GetPointer(capsule, "quorb.array_buffer"));
}

/// A new C-ordered array of shape (height, width[, channels]) over the buffer's elements (a
/// std::vector or a quorb_base::LargeBuffer), without a copy; a capsule that owns the buffer is
/// the array's base.
template <typename Buffer>
binding::PyResult<binding::Ref> adopt_buffer(Buffer samples, int type_num, std::uint64_t width,
                                             std::uint64_t height, std::uint64_t channels) {
  using binding::Ref;
  QUORB_TRY(ensure_numpy());
  npy_intp dims[3];
  int nd = 0;
  QUORB_TRY(output_shape(width, height, channels, samples.size(), dims, &nd));
  auto owned = std::make_unique<Buffer>(std::move(samples));
  void* data = owned->empty() ? nullptr : owned->data();
  Ref arr = Ref::steal(
      PyArray_New(&PyArray_Type, nd, dims, type_num, nullptr, data, 0, NPY_ARRAY_CARRAY, nullptr));
  if (!arr) return binding::raised();
  if (!data) return arr;  // NumPy owns its own empty buffer
  Ref capsule = Ref::steal(PyCapsule_New(owned.get(), "quorb.array_buffer", &free_adopted<Buffer>));
  if (!capsule) return binding::raised();
  owned.release();
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), capsule.release()) != 0)
    return binding::raised();
  return arr;
}

/// adopt_buffer for a vector.
template <typename T>
binding::PyResult<binding::Ref> adopt_vector(std::vector<T> samples, int type_num,
                                             std::uint64_t width, std::uint64_t height,
                                             std::uint64_t channels) {
  return adopt_buffer(std::move(samples), type_num, width, height, channels);
}

}  // namespace quorb_py::internal
