// Typed array acceptance, array facts and outgoing shape checks.
#include "quorb_py/binding/ndarray.hpp"

#include <limits>
#include <string>

namespace quorb_py::binding {
namespace {

// A text attribute of `o` (dtype.name, dtype.str); empty when it cannot be read.
std::string text_attr(PyObject* o, const char* attr) {
  // Any lookup failure is cleared, so a message can still be built from what is readable.
  Ref v = Ref::steal(PyObject_GetAttrString(o, attr));
  if (!v) {
    PyErr_Clear();
    return {};
  }
  return display(v.get());
}

// What the array's dtype is, as a caller would recognise it: "float64", or for a non-native
// byte order (an astropy FITS array is big-endian) "big-endian float32 ('>f4', non-native byte
// order)".
std::string describe_dtype(PyArrayObject* a) {
  Ref d = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(a), "dtype"));
  // Without a readable dtype the message still completes, with "another type".
  if (!d) {
    PyErr_Clear();
    return "another type";
  }
  // In native order only the plain dtype text is needed, e.g. "float64"; codes beginning with '='
  // or '|' get no order word.
  if (PyArray_ISNOTSWAPPED(a)) return display(d.get());
  const std::string code = text_attr(d.get(), "str");
  const char* order = code.starts_with('>')   ? "big-endian "
                      : code.starts_with('<') ? "little-endian "
                                              : "";
  return order + text_attr(d.get(), "name") + " ('" + code + "', non-native byte order)";
}

bool dtype_matches(PyArrayObject* a, int type_num) {
  // An equivalent type number alone is not enough: a byte-swapped array is refused even when its
  // type matches.
  return PyArray_EquivTypenums(PyArray_TYPE(a), type_num) && PyArray_ISNOTSWAPPED(a);
}

}  // namespace

// Checks run in a fixed order, each with its own message: NumPy available, is an ndarray, dtype
// and byte order, then dimensions. On success the same object is returned as a new reference, not
// a copy; contiguity is left to the caller through `facts_of`.
PyResult<Ref> accept_array(PyObject* o, const ArrayRule& rule) {
  QUORB_TRY(ensure_numpy());
  const std::string expected = std::string("expected a numpy.ndarray of ") + rule.dtype;
  if (!PyArray_Check(o)) return raise(PyExc_TypeError, expected + ", got '" + type_name(o) + "'");
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (!dtype_matches(a, rule.type_num))
    return raise(PyExc_TypeError, expected + ", got an array of " + describe_dtype(a) +
                                      "; convert it with arr.astype(np." + rule.dtype + ")");
  if (rule.ndim != 0 && PyArray_NDIM(a) != rule.ndim) {
    std::string message = rule.ndim_message ? rule.ndim_message : "";
    // Only the first "{}" is replaced: "expected 2 dimensions, got {}" with a 3-D array reads
    // "expected 2 dimensions, got 3". A null message gives a TypeError with empty text.
    if (const auto at = message.find("{}"); at != std::string::npos)
      message.replace(at, 2, std::to_string(PyArray_NDIM(a)));
    return raise(PyExc_TypeError, message);
  }
  return Ref::borrow(o);
}

bool array_matches(PyObject* o, const ArrayRule& rule) {
  // The same tests as `accept_array`, but a failed NumPy import is cleared and reported as no
  // match.
  if (!ensure_numpy()) {
    PyErr_Clear();
    return false;
  }
  if (!PyArray_Check(o)) return false;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  return dtype_matches(a, rule.type_num) && (rule.ndim == 0 || PyArray_NDIM(a) == rule.ndim);
}

ArrayFacts facts_of(const Ref& array) {
  // No type check here: the caller must pass an array that `accept_array` accepted. `data` points
  // into the array, so it is only valid while `array` is held.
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

// These failures mean a fault in the calling binding, which always builds the samples to fit.
PyResult<void> output_shape(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                            std::size_t samples, npy_intp* dims, int* nd) {
  // Axes run height, width, channels; with channels 1 only the first two are used, while channels
  // 0 keeps three axes, one of them zero.
  const std::uint64_t axes[3] = {height, width, channels};
  *nd = channels == 1 ? 2 : 3;
  // Only nonzero axes are multiplied, so (0, 2^40, 2^40) still reports overflow instead of an
  // empty shape.
  std::uint64_t nonzero = 1;
  bool overflow = false;
  bool any_zero = false;
  for (int i = 0; i < *nd; ++i) {
    if (axes[i] == 0) {
      any_zero = true;
      continue;
    }
    // The product must also fit in int64, because npy_intp dimensions are signed.
    if (__builtin_mul_overflow(nonzero, axes[i], &nonzero) ||
        nonzero > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      overflow = true;
  }
  if (overflow) return raise(PyExc_RuntimeError, "ShapeError/Overflow: arithmetic overflow");
  // Width 4, height 3, channels 1 gives nd 2 and total 12; it passes only when samples is 12, and
  // dims becomes {3, 4}. Any zero axis makes the total 0, which matches only an empty buffer.
  const std::uint64_t total = any_zero ? 0 : nonzero;
  if (total > samples)
    return raise(PyExc_RuntimeError, "ShapeError/OutOfBounds: out of bounds indexing");
  if (total < samples)
    return raise(PyExc_RuntimeError, "ShapeError/IncompatibleShape: incompatible shapes");
  // `dims` is written only after every check has passed.
  for (int i = 0; i < *nd; ++i) dims[i] = static_cast<npy_intp>(axes[i]);
  return {};
}

}  // namespace quorb_py::binding
