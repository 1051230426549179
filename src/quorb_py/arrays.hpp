// NumPy image arrays in and out: the shared rules for every binding that takes or returns images.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "quorb_base/image_view.hpp"
#include "quorb_base/large_buffer.hpp"
#include "quorb_py/binding/binding.hpp"
#include "quorb_raster/linear_image.hpp"

namespace quorb_py::arrays {

/// An argument that is a NumPy array of native float32 (any number of dimensions).
/// Conversion refuses anything else with a TypeError naming the argument.
struct F32Array {
  binding::Ref array;
};

/// An image argument borrowed from its array, valid while the binding holds the array: its
/// shape and its samples as the view engines take (channels interleaved). An array with a zero
/// side has a shape but no view; `view` then holds the reason, which engines that refuse such
/// an image give in their own words.
struct FloatImageView {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;
  std::expected<quorb_base::ImageView<const float>, quorb_base::ImageViewError> view;

  /// Every sample; none for an array with a zero side.
  [[nodiscard]] std::span<const float> samples() const noexcept {
    return view ? view->samples() : std::span<const float>();
  }
};

/// Shape (h, w) or (h, w, 3), C-contiguous; copies nothing. ValueError otherwise.
[[nodiscard]] binding::PyResult<FloatImageView> float_image_view(const F32Array& array);

/// Copies the samples into a new LinearImage and drops the array (on failure too).
[[nodiscard]] binding::PyResult<quorb_raster::LinearImage> linear_image(F32Array array);

/// A new float32 array of shape (h, w) or (h, w, c) that takes over `samples` without copying.
[[nodiscard]] binding::PyResult<binding::Ref> float_array(std::uint64_t width, std::uint64_t height,
                                                          std::uint64_t channels,
                                                          std::vector<float> samples);

/// The same over a large buffer (huge-page backed), taken over without copying.
[[nodiscard]] binding::PyResult<binding::Ref> float_array(std::uint64_t width, std::uint64_t height,
                                                          std::uint64_t channels,
                                                          quorb_base::LargeBuffer<float> samples);
/// The same over an image's own samples, taken over without copying.
[[nodiscard]] binding::PyResult<binding::Ref> float_array(quorb_raster::LinearImage image);
/// A new uint8 array of shape (height, width) that takes over a large buffer without copying.
[[nodiscard]] binding::PyResult<binding::Ref> u8_array(
    std::uint64_t width, std::uint64_t height, quorb_base::LargeBuffer<std::uint8_t> samples);

/// A new uint32 array with a copy of `samples`.
[[nodiscard]] binding::PyResult<binding::Ref> u32_array(std::span<const std::uint32_t> samples,
                                                        std::uint64_t width, std::uint64_t height,
                                                        std::uint64_t channels);

}  // namespace quorb_py::arrays

template <>
struct quorb_py::binding::FromPy<quorb_py::arrays::F32Array> {
  static PyResult<quorb_py::arrays::F32Array> convert(PyObject* o);
};
