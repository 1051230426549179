// Raster pictures: PNG, JPEG and TIFF files decoded upright by their EXIF orientation, and any
// picture or astronomy image read as one RGB float raster.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "quorb_image_io/image_file.hpp"
#include "quorb_raster/raster.hpp"

namespace quorb_image_io {

/// A picture as decoded, after its EXIF orientation was applied.
struct DecodedRaster {
  static constexpr std::string_view coordinate_convention =
      "zero-based pixel centers in the EXIF-oriented image";

  quorb_raster::RasterImage image;
  std::uint32_t width = 0;  ///< after orientation, as `image`
  std::uint32_t height = 0;
  std::uint32_t stored_width = 0;  ///< as stored in the file
  std::uint32_t stored_height = 0;
  std::uint8_t exif_orientation = 1;  ///< the code applied, 1 when the file records none
};

/// Decodes a PNG, JPEG or TIFF picture (kind from its content, else its extension). A path
/// whose extension names FITS or XISF is refused without being opened.
[[nodiscard]] std::expected<DecodedRaster, Error> open_raster(const std::filesystem::path& path);

/// Reads a picture, or a FITS or XISF image by its extension, as RGB floats: integer picture
/// samples scaled to 0..1, gray widened to RGB, alpha dropped, planes interleaved.
[[nodiscard]] std::expected<quorb_raster::RgbF32Raster, Error> read_rgb_f32(
    const std::filesystem::path& path);

}  // namespace quorb_image_io
