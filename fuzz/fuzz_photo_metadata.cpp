// Fuzz driver of the EXIF reader: the photo metadata of a whole file (JPEG, PNG, TIFF, WebP,
// HEIF), its JSON form, and the input parsed as a bare TIFF-structured EXIF block.
#include <span>

#include "fuzz_input.hpp"
#include "quorb/raster_exif.hpp"
#include "quorb/raster_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorb_fuzz::TempInput input(data, size, ".img");
  const quorb::raster::PhotoMetadata metadata = quorb::raster::read_photo_metadata(input.path());
  (void)quorb::raster::photo_metadata_json(metadata, 6000u, 4000u);
  (void)quorb::raster::exif::parse_tiff_block(std::span(data, size));
  return 0;
}
