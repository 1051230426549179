// Typed array acceptance and outgoing shape checks.
#include "quorb_py/internal/ndarray.hpp"

#include <limits>
#include <string>

namespace quorb_py::internal {

using binding::PyResult;
using binding::raise;
using binding::Ref;

// The function accepts o only as a numpy array whose dtype is equivalent to type_num in native
// byte order, and returns a borrowed reference. Otherwise it raises TypeError naming the expected
// dtype and what was given.
PyResult<Ref> accept_array(PyObject* o, int type_num, const char* name) {
  QUORB_TRY(ensure_numpy());
  const std::string expected = std::string("expected a numpy.ndarray of ") + name;
  if (!PyArray_Check(o))
    return raise(PyExc_TypeError, expected + ", got '" + binding::type_name(o) + "'");
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  // Comparing for equivalence rather than an exact match lets distinct type numbers with the same
  // layout pass.
  const bool same_type = PyArray_EquivTypenums(PyArray_TYPE(a), type_num);
  if (same_type && PyArray_ISNOTSWAPPED(a)) return Ref::borrow(o);
  std::string dtype = "another type";
  if (same_type) {
    dtype = std::string("non-native byte order ") + name;
  } else if (Ref d = Ref::steal(PyObject_GetAttrString(o, "dtype"))) {
    dtype = binding::display(d.get());
  } else {
    PyErr_Clear();
  }
  return raise(PyExc_TypeError, expected + ", got an array of " + dtype);
}

// These failures mean a fault in the calling binding, which always builds the samples to fit.
PyResult<void> output_shape(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                            std::size_t samples, npy_intp* dims, int* nd) {
  // The axes are ordered height, width, channels, so with one channel only the first two are used
  // and the result is 2-D.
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
    // The product also has to fit int64 so that it can become npy_intp dimensions.
    if (__builtin_mul_overflow(nonzero, axes[i], &nonzero) ||
        nonzero > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      overflow = true;
  }
  if (overflow) return raise(PyExc_RuntimeError, "ShapeError/Overflow: arithmetic overflow");
  // Any zero axis makes the total 0; for example, height 2, width 0 and channels 1 gives 0, so
  // samples must be 0. Height 2, width 3 and channels 1 gives 6.
  const std::uint64_t total = any_zero ? 0 : nonzero;
  if (total > samples)
    return raise(PyExc_RuntimeError, "ShapeError/OutOfBounds: out of bounds indexing");
  if (total < samples)
    return raise(PyExc_RuntimeError, "ShapeError/IncompatibleShape: incompatible shapes");
  for (int i = 0; i < *nd; ++i) dims[i] = static_cast<npy_intp>(axes[i]);
  return {};
}

}  // namespace quorb_py::internal
