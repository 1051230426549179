// The part of reading an image shared by the sequential and the parallel reader.
#pragma once

#include <expected>

#include "quorb_fits/error.hpp"
#include "quorb_fits/hdu.hpp"
#include "quorb_fits/image.hpp"
#include "quorb_fits/image_spec.hpp"
#include "quorb_fits/input_file.hpp"

namespace quorb_fits::internal {

/// The rest of FitsImage::read_from once the image is located and its geometry checked: the
/// data unit decoded from the file (standing at its first byte) or from the tile-compressed
/// table.
[[nodiscard]] std::expected<FitsImage, FitsError> read_located(InputFile& file,
                                                               LocatedImage located,
                                                               const ImageSpec& spec);

}  // namespace quorb_fits::internal
