// NumPy arrays in and out: the one acceptor of typed array arguments, the facts of an accepted
// array, and the adoption of C++ buffers as new arrays.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quorb_py/binding/binding.hpp"
#include "quorb_py/binding/numpy.hpp"

namespace quorb_py::binding {

/// What an array argument must be, and what to say when it is not.
struct ArrayRule {
  /// The NumPy type (NPY_FLOAT32, ...); equivalent types are accepted, in native byte order only.
  int type_num;
  /// Its NumPy name ("float32"), as the messages and the suggested `arr.astype(np.<name>)` say.
  const char* dtype;
  /// The number of dimensions required; 0 accepts any.
  int ndim = 0;
  /// TypeError text for another number of dimensions; "{}" stands for the number given.
  const char* ndim_message = nullptr;
};

/// `o` when it is an array the rule accepts. Otherwise TypeError "expected a numpy.ndarray of
/// <dtype>, got '<type>'" for a non-array; for an array of another dtype or byte order the
/// message names it and ends "; convert it with arr.astype(np.<dtype>)"; then the rule's
/// dimension message.
[[nodiscard]] PyResult<Ref> accept_array(PyObject* o, const ArrayRule& rule);

/// True when `o` is an array the rule accepts; sets no exception.
[[nodiscard]] bool array_matches(PyObject* o, const ArrayRule& rule);

/// The raw facts of an accepted array, read in place.
struct ArrayFacts {
  const void* data = nullptr;
  int ndim = 0;
  std::vector<std::int64_t> dims;
  bool c_contiguous = false;
  std::uint64_t size = 0;
};

/// The facts of `array`, which must be a NumPy array.
[[nodiscard]] ArrayFacts facts_of(const Ref& array);

/// Checks an outgoing (height, width[, channels]) shape against the sample count (RuntimeError
/// "ShapeError/...") and fills `dims` and `nd`; channels 1 gives a 2-D shape.
[[nodiscard]] PyResult<void> output_shape(std::uint64_t width, std::uint64_t height,
                                          std::uint64_t channels, std::size_t samples,
                                          npy_intp* dims, int* nd);

namespace detail {
template <typename Buffer>
void free_adopted(PyObject* capsule) {
  delete static_cast<Buffer*>(PyCapsule_GetPointer(capsule, "quorb.array_buffer"));
}
}  // namespace detail

/// A new C-ordered array of shape (height, width[, channels]) over the buffer's elements (a
/// std::vector or a quorb_base::LargeBuffer), without a copy; a capsule that owns the buffer is
/// the array's base.
template <typename Buffer>
PyResult<Ref> adopt_buffer(Buffer samples, int type_num, std::uint64_t width, std::uint64_t height,
                           std::uint64_t channels) {
  QUORB_TRY(ensure_numpy());
  npy_intp dims[3];
  int nd = 0;
  QUORB_TRY(output_shape(width, height, channels, samples.size(), dims, &nd));
  auto owned = std::make_unique<Buffer>(std::move(samples));
  void* data = owned->empty() ? nullptr : owned->data();
  Ref arr = Ref::steal(
      PyArray_New(&PyArray_Type, nd, dims, type_num, nullptr, data, 0, NPY_ARRAY_CARRAY, nullptr));
  if (!arr) return raised();
  if (!data) return arr;  // NumPy owns its own empty buffer
  Ref capsule =
      Ref::steal(PyCapsule_New(owned.get(), "quorb.array_buffer", &detail::free_adopted<Buffer>));
  if (!capsule) return raised();
  owned.release();
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr.get()), capsule.release()) != 0)
    return raised();
  return arr;
}

}  // namespace quorb_py::binding
