// The image arguments of the parallax classes: a file path, remembered, or a NumPy array of
// shape (height, width, 3), copied at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "quorb_py/binding/binding.hpp"
#include "quorb_raster/raster.hpp"

namespace quorb_py::parallax {

using quorb_raster::RgbF32Raster;

/// A starless or stars argument: a path not yet opened, or an image copied from an array.
class ImageArgument {
 public:
  explicit ImageArgument(std::filesystem::path path) : form_(std::move(path)) {}
  explicit ImageArgument(RgbF32Raster image) : form_(std::move(image)) {}

  /// The float image: the copied array, or the file read (no Python object is touched). The
  /// failure is the "failed to open {}: {}" text, raised as ValueError by the caller.
  [[nodiscard]] std::expected<RgbF32Raster, std::string> pixels() &&;

 private:
  std::variant<std::filesystem::path, RgbF32Raster> form_;
};

/// Classifies `value` (a path, or a float32 or uint8 array of shape (h, w, 3)) and copies an
/// array's samples in logical order; ValueError naming `name` otherwise. Lock held.
[[nodiscard]] binding::PyResult<ImageArgument> image_argument(PyObject* value, const char* name);

}  // namespace quorb_py::parallax
