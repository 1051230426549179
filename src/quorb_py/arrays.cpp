// NumPy image conversion helpers.
#include "quorb_py/arrays.hpp"

#include <cstring>
#include <limits>
#include <string>

#include "quorb_py/binding/ndarray.hpp"

namespace quorb_py::arrays {

using binding::PyResult;
using binding::raise;
using binding::raised;
using binding::Ref;

namespace {

// The conversion at the end of this file builds an F32Array only from what accept_array returned
// under the float32 rule, so the held object is read here as a NumPy array.
PyArrayObject* as_array(const F32Array& a) {
  return reinterpret_cast<PyArrayObject*>(a.array.get());
}

}  // namespace

PyResult<FloatImageView> float_image_view(const F32Array& array) {
  PyArrayObject* a = as_array(array);
  const int nd = PyArray_NDIM(a);
  const npy_intp* dims = PyArray_DIMS(a);
  std::uint64_t channels = 0;
  // Two dimensions mean one channel. Three dimensions are taken only when the last is 3: shape
  // (480, 640, 3) gives height 480, width 640, channels 3. Shapes such as (480, 640, 4) or a 1-D
  // array raise ValueError.
  if (nd == 2) {
    channels = 1;
  } else if (nd == 3 && dims[2] == 3) {
    channels = 3;
  } else {
    return raise(PyExc_ValueError,
                 "image arrays must have shape (height, width) or (height, width, 3)");
  }
  // The samples are read as one dense row-major run of floats. A strided view such as a[:, ::2] is
  // therefore refused rather than read at the wrong offsets.
  if (!PyArray_IS_C_CONTIGUOUS(a) || PyArray_DATA(a) == nullptr)
    return raise(PyExc_ValueError, "image arrays must be C-contiguous");
  const auto height = static_cast<std::uint64_t>(dims[0]);
  const auto width = static_cast<std::uint64_t>(dims[1]);
  // PyArray_SIZE is the product of all dimensions, so for (h, w, 3) the span covers h*w*3 floats.
  // Nothing is copied, so the span lives only as long as the array is held.
  const std::span<const float> samples(static_cast<const float*>(PyArray_DATA(a)),
                                       static_cast<std::size_t>(PyArray_SIZE(a)));
  // If ImageView::create fails, for example on a zero side, the error is stored in `view` rather
  // than raised. The call itself still succeeds, and each engine decides what to do.
  return FloatImageView{
      width, height, channels,
      quorb_base::ImageView<const float>::create(samples, width, height, channels)};
}

PyResult<quorb_raster::LinearImage> linear_image(F32Array array) {
  F32Array held = std::move(array);  // dropped when this function returns, on every path
  QUORB_ASSIGN_OR_RETURN(FloatImageView v, float_image_view(held));
  const std::span<const float> held_samples = v.samples();
  // The copy is taken while `held` still keeps the array alive. For a zero-side array samples() is
  // empty, and LinearImage::create judges the empty vector.
  std::vector<float> samples(held_samples.begin(), held_samples.end());
  auto image = quorb_raster::LinearImage::create(v.width, v.height, v.channels, std::move(samples));
  if (!image) return raise(PyExc_ValueError, image.error().message());
  return std::move(*image);
}

PyResult<Ref> float_array(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                          std::vector<float> samples) {
  return binding::adopt_buffer(std::move(samples), NPY_FLOAT32, width, height, channels);
}

PyResult<Ref> float_array(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                          quorb_base::LargeBuffer<float> samples) {
  return binding::adopt_buffer(std::move(samples), NPY_FLOAT32, width, height, channels);
}

PyResult<Ref> float_array(quorb_raster::LinearImage image) {
  const std::uint64_t w = image.width(), h = image.height(), c = image.channels();
  // w, h and c are read before the image is moved. The generic lambda then sends each storage
  // alternative to the float_array overload for its type, a vector or a LargeBuffer.
  return std::visit([&](auto samples) { return float_array(w, h, c, std::move(samples)); },
                    std::move(image).into_storage());
}

PyResult<Ref> u8_array(std::uint64_t width, std::uint64_t height,
                       quorb_base::LargeBuffer<std::uint8_t> samples) {
  // Channels is fixed at 1, so the result is the 2-D (height, width) array.
  return binding::adopt_buffer(std::move(samples), NPY_UINT8, width, height, 1);
}

PyResult<Ref> u32_array(std::span<const std::uint32_t> samples, std::uint64_t width,
                        std::uint64_t height, std::uint64_t channels) {
  // The span is only borrowed, so an owned vector copy is handed over instead.
  return binding::adopt_buffer(std::vector<std::uint32_t>(samples.begin(), samples.end()),
                               NPY_UINT32, width, height, channels);
}

}  // namespace quorb_py::arrays

namespace quorb_py::binding {

PyResult<arrays::F32Array> FromPy<arrays::F32Array>::convert(PyObject* o) {
  QUORB_ASSIGN_OR_RETURN(Ref r, accept_array(o, {NPY_FLOAT32, "float32"}));
  return arrays::F32Array{std::move(r)};
}

}  // namespace quorb_py::binding
