// The one rule for colour image arrays: the sample types and the (height, width, 3) shape that
// every binding taking an RGB image accepts, and the ValueError it raises otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorb_py/binding/binding.hpp"

namespace quorb_py::arrays {

/// The sample type of an accepted colour array.
enum class ColorSamples : std::uint8_t { kFloat32, kUint8 };

/// Which sample types a binding takes for its colour image.
enum class ColorTypes : std::uint8_t { kFloat32, kFloat32OrUint8 };

/// A colour image array that passed the rule, borrowed from the caller's argument.
struct ColorArray {
  PyObject* array = nullptr;
  ColorSamples samples = ColorSamples::kFloat32;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// `o` as a colour image: a NumPy array of native float32 (or uint8 where `types` allows it) of
/// shape (height, width, 3), each side below 2^32. None, with no exception set, when `o` is not
/// an array of an accepted type (the caller says what it takes instead); ValueError
/// "<subject> must have shape (height, width, 3)" for an accepted array of another shape.
[[nodiscard]] binding::PyResult<std::optional<ColorArray>> color_array(PyObject* o,
                                                                       std::string_view subject,
                                                                       ColorTypes types);

}  // namespace quorb_py::arrays
