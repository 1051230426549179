// Image arguments of the parallax classes: paths or float32 / uint8 arrays to RGB floats.
#include "quorb_py/parallax_images.hpp"

#include <cstring>

#include "quorb_image_io/raster.hpp"
#include "quorb_py/arrays_color.hpp"
#include "quorb_py/binding/ndarray.hpp"
#include "quorb_py/binding/numpy.hpp"

namespace quorb_py::parallax {
namespace {

using namespace binding;

// A str, or an object whose __fspath__ gives a str; none (no exception) for anything else.
PyResult<std::optional<std::filesystem::path>> as_text_path(PyObject* value) {
  // For anything other than a str, the type is checked for __fspath__ before PyOS_FSPath is
  // called. A path-like that gives bytes, or an object without __fspath__, yields no path and
  // falls through to the array check.
  if (!PyUnicode_Check(value)) {
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    if (!PyObject_HasAttrString(type.get(), "__fspath__"))
      return std::optional<std::filesystem::path>();
    QUORB_ASSIGN_OR_RETURN(Ref fs, checked(PyOS_FSPath(value)));
    if (!PyUnicode_Check(fs.get())) return std::optional<std::filesystem::path>();
  }
  // The original object, not the __fspath__ result, is what gets converted.
  QUORB_ASSIGN_OR_RETURN(auto path, FromPy<std::filesystem::path>::convert(value));
  return std::optional<std::filesystem::path>(std::move(path));
}

template <typename T>
RgbF32Raster copy_rgb(PyArrayObject* contiguous, std::uint32_t width, std::uint32_t height) {
  RgbF32Raster image;
  image.width = width;
  image.height = height;
  // Three samples per pixel; for example, a 4x2 image needs 24.
  const std::size_t n = std::size_t{width} * height * 3;
  image.samples.resize(n);
  const T* src = static_cast<const T*>(PyArray_DATA(contiguous));
  if constexpr (std::is_same_v<T, float>) {
    // float32 samples are copied as they are, with no range check. An empty image skips the
    // memcpy, so no data pointer is read.
    if (n) std::memcpy(image.samples.data(), src, n * sizeof(float));
  } else {
    // uint8 is scaled into [0, 1]: 255 gives 1.0, 128 gives about 0.502.
    for (std::size_t i = 0; i < n; ++i) image.samples[i] = static_cast<float>(src[i]) / 255.0F;
  }
  return image;
}

}  // namespace

PyResult<ImageArgument> image_argument(PyObject* value, const char* name) {
  QUORB_ASSIGN_OR_RETURN(std::optional<std::filesystem::path> path, as_text_path(value));
  if (path) return ImageArgument(std::move(*path));
  QUORB_ASSIGN_OR_RETURN(std::optional<arrays::ColorArray> color,
                         arrays::color_array(value, name, arrays::ColorTypes::kFloat32OrUint8));
  // No color array was found, so the error names the argument as the caller passed it in.
  if (!color)
    return raise(PyExc_ValueError,
                 std::string(name) + " must be a path or a numpy array of float32 or uint8");
  auto* array = reinterpret_cast<PyArrayObject*>(color->array);
  // A C-ordered view (the array itself when it already is one, else a logical-order copy).
  QUORB_ASSIGN_OR_RETURN(Ref contiguous,
                         checked(reinterpret_cast<PyObject*>(PyArray_GETCONTIGUOUS(array))));
  auto* c = reinterpret_cast<PyArrayObject*>(contiguous.get());
  // An array is copied into floats here, with the lock held. A path is kept as a path, to be read
  // later by pixels().
  return ImageArgument(color->samples == arrays::ColorSamples::kFloat32
                           ? copy_rgb<float>(c, color->width, color->height)
                           : copy_rgb<std::uint8_t>(c, color->width, color->height));
}

// Rvalue-qualified, so the raster is moved out. A path is opened only here; video_new calls this
// with the lock released.
std::expected<RgbF32Raster, std::string> ImageArgument::pixels() && {
  if (auto* image = std::get_if<RgbF32Raster>(&form_)) return std::move(*image);
  const auto& path = std::get<std::filesystem::path>(form_);
  auto read = quorb_image_io::read_rgb_f32(path);
  if (!read)
    return std::unexpected("failed to open " + path.string() + ": " + read.error().cause_message());
  return std::move(*read);
}

}  // namespace quorb_py::parallax
