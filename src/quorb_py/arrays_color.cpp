// The colour image array rule.
#include "quorb_py/arrays_color.hpp"

#include <string>

#include "quorb_py/binding/ndarray.hpp"

namespace quorb_py::arrays {

binding::PyResult<std::optional<ColorArray>> color_array(PyObject* o, std::string_view subject,
                                                         ColorTypes types) {
  // NumPy is ensured before any array check below touches the NumPy API; a failure there
  // propagates as an exception.
  QUORB_TRY(binding::ensure_numpy());
  ColorArray color{o, ColorSamples::kFloat32, 0, 0};
  // float32 is always taken, but uint8 only under kFloat32OrUint8. Any other object returns an
  // empty optional with no exception set.
  if (!binding::array_matches(o, {NPY_FLOAT32, "float32"})) {
    if (types != ColorTypes::kFloat32OrUint8 || !binding::array_matches(o, {NPY_UINT8, "uint8"}))
      return std::optional<ColorArray>();
    color.samples = ColorSamples::kUint8;
  }
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  const npy_intp* dims = PyArray_DIMS(a);
  // The UINT32_MAX bounds keep the casts below lossless: shape (100, 200, 3) gives height 100 and
  // width 200.
  if (PyArray_NDIM(a) != 3 || dims[2] != 3 || dims[0] > npy_intp{UINT32_MAX} ||
      dims[1] > npy_intp{UINT32_MAX})
    return binding::raise(PyExc_ValueError,
                          std::string(subject) + " must have shape (height, width, 3)");
  color.height = static_cast<std::uint32_t>(dims[0]);
  color.width = static_cast<std::uint32_t>(dims[1]);
  return std::optional<ColorArray>(color);
}

}  // namespace quorb_py::arrays
